#include "backend/primitives/sysroot/sysroot.h"

#include <gtest/gtest.h>

#include "quil/build_config.h"

namespace quil::sysroot {
namespace {

TEST(SysrootTest, FixedPathsLiveUnderTheRoot) {
  std::string root = QUIL_SYSTEM_ROOT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  EXPECT_EQ(Path("/usr/bin/pmset"), root + "/usr/bin/pmset");
  EXPECT_EQ(Path("/private/var/db/QuilKeepAwake"), root + "/private/var/db/QuilKeepAwake");
}

}  // namespace
}  // namespace quil::sysroot
