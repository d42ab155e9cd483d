/*
 * Checks the joining against both the root this build was configured with and explicit roots, so
 * the expectations hold in a sandbox build too.
 */
#include "backend/primitives/sysroot/sysroot.h"

#include <gtest/gtest.h>

#include "quil/system_root.h"

namespace quil::sysroot {
namespace {

TEST(SysrootTest, FixedPathsLiveUnderTheRoot) {
  std::string root = QUIL_SYSTEM_ROOT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  EXPECT_EQ(Path("/usr/bin/pmset"), root + "/usr/bin/pmset");
  EXPECT_EQ(Path("/var/lib/quil-keepawake"), root + "/var/lib/quil-keepawake");

  // The bare "/" is the edge case: under "/tmp/box/" it gives "/tmp/box/".
  for (const char* fixed : {"/var/lib/quil-keepawake/lease.json", "/var/empty", "/usr/bin/docker",
                            "/var/run/com.mirdle.quil.keepawake", "/"}) {
    EXPECT_EQ(Under("/", fixed), fixed) << fixed;
    EXPECT_EQ(Under("", fixed), fixed) << fixed;
    EXPECT_EQ(Under("/tmp/box/", fixed), std::string("/tmp/box") + fixed) << fixed;
  }
}

}  // namespace
}  // namespace quil::sysroot
