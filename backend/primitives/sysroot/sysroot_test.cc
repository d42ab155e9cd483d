#include "backend/primitives/sysroot/sysroot.h"

#include <gtest/gtest.h>

#include "quil/system_root.h"

namespace quil::sysroot {
namespace {

TEST(SysrootTest, FixedPathsLiveUnderTheRootAtTheirLinuxHome) {
  std::string root = QUIL_SYSTEM_ROOT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  EXPECT_EQ(Path("/usr/bin/pmset"), root + "/usr/bin/pmset");
  EXPECT_EQ(Path("/private/var/db/QuilKeepAwake"), root + "/var/lib/quil-keepawake");

  const std::pair<const char*, const char*> cases[] = {
      {"/private/var/db/QuilKeepAwake/lease.json", "/var/lib/quil-keepawake/lease.json"},
      {"/private/var/db/QuilKeepAwakeX", "/private/var/db/QuilKeepAwakeX"},
      {"/private/var/empty", "/var/empty"},
      {"/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/bin/docker"},
      {"/var/run/com.mirdle.quil.keepawake", "/var/run/com.mirdle.quil.keepawake"},
      {"/", "/"},
  };
  for (const auto& [macos, home] : cases) {
    EXPECT_EQ(Local(macos), home) << macos;
    EXPECT_EQ(Under("/", macos), home) << macos;
    EXPECT_EQ(Under("", macos), home) << macos;
    EXPECT_EQ(Under("/tmp/box/", macos), std::string("/tmp/box") + home) << macos;
  }
}

}  // namespace
}  // namespace quil::sysroot
