/*
 * Checks how private files are opened, created and hardened by looking at what is left on disk:
 * permission bits, content and the exact error text. The fixture is built anew for each test and
 * holds the scratch directory that its paths live in. Refusals of a pipe, a directory or a link
 * are paired with a second look at the mode, because a failed open must also leave the permissions
 * as they were.
 */
#include "backend/primitives/secretfile/secretfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::secretfile {
namespace {

using ::quil::testing::ModeOf;
using ::quil::testing::ReadAll;
using ::quil::testing::ScopedUmask;
using ::quil::testing::ScratchDir;
using ::quil::testing::WriteAll;

class SecretFileTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(SecretFileTest, MissingFileIsCreatedUnderTheCreationMask) {
  struct Case {
    mode_t mask;
    int mode;
  };
  // Creation asks for 0600 and the mask only takes bits away: 022 touches none of them, while 0277
  // clears 0200 and leaves 0400.
  for (const Case c : {Case{022, 0600}, Case{0277, 0400}}) {
    // Without owner write the read-write open needs root's privilege to pass.
    if (c.mode == 0400 && ::geteuid() != 0) continue;
    ScopedUmask mask(c.mask);
    // The mask in the name (18 and 191 in decimal) gives each case its own path, so the second
    // does not meet the first one's file.
    const std::string path = dir_.Join("new-" + std::to_string(c.mask));
    Result<int> opened = OpenReadWrite(path);
    ASSERT_FALSE(opened.err()) << opened.err().Text();
    ::close(opened.value());
    EXPECT_EQ(ModeOf(path), c.mode);
  }
}

TEST_F(SecretFileTest, ExistingFileIsMadePrivateAndKept) {
  const std::string path = dir_.Join("shared");
  ASSERT_TRUE(WriteAll(path, "content", 0644));
  EXPECT_FALSE(Must(IsPrivate(path)));
  Result<int> opened = OpenReadWrite(path);
  ASSERT_FALSE(opened.err()) << opened.err().Text();
  ::close(opened.value());
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ReadAll(path), "content");
  EXPECT_TRUE(Must(IsPrivate(path)));
  // The file exists by now, so exclusive creation has to fail rather than open it.
  EXPECT_EQ(Create(path).err().Text(), "open " + path + ": file exists");
}

TEST_F(SecretFileTest, NamedPipeIsRefusedWithoutBlocking) {
  const std::string path = dir_.Join("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  Result<int> opened = OpenReadWrite(path);
  EXPECT_TRUE(Is(opened.err(), datafile::ErrNotDataFile()));
  EXPECT_EQ(opened.err().Text(), path + ": not a file of data (p---------)");
  EXPECT_EQ(ModeOf(path), 0644);  // only regular files are hardened
}

TEST_F(SecretFileTest, DirectoryFailsAtTheReadWriteOpen) {
  const std::string path = dir_.Join("dir");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Result<int> opened = OpenReadWrite(path);
  // Unlike the pipe above, a directory is reported with the open's own error, not as
  // ErrNotDataFile.
  EXPECT_EQ(opened.err().Text(), "open " + path + ": is a directory");
  EXPECT_EQ(ModeOf(path), 0755);
}

// A link at the path would let the permission change and the open land on its target.
TEST_F(SecretFileTest, SymbolicLinkIsNeitherFollowedNorChanged) {
  const std::string target = dir_.Join("target");
  const std::string link = dir_.Join("link");
  ASSERT_TRUE(WriteAll(target, "keep", 0644));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Result<int> opened = OpenReadWrite(link);
  // ELOOP is what open reports for a link it was told not to follow.
  EXPECT_EQ(fsretry::ErrnoOf(opened.err()), ELOOP) << opened.err().Text();
  EXPECT_EQ(ModeOf(target), 0644);
  EXPECT_NE(Harden(link).Text(), "");
  // Looked at again because Harden changes modes by a route of its own.
  EXPECT_EQ(ModeOf(target), 0644);
}

}  // namespace
}  // namespace quil::secretfile
