/*
 * Tests the refusal of non-data files on two levels: Refuse with made-up stat records, which
 * reaches types that are awkward to create, and OpenFile on real paths. Both compare the full
 * error text and look for the shared error inside it.
 */
#include "backend/primitives/datafile/datafile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/primitives/fsretry/fsretry.h"
#include "tests/scratch_dir.h"

namespace quil::datafile {
namespace {

using ::quil::testing::ScratchDir;

TEST(DataFileTest, RefusesEveryTypeButDataWithItsRendering) {
  struct Case {
    mode_t type;
    const char* rendering;  // empty: passes
  };
  const Case cases[] = {
      {S_IFREG, ""},
      {S_IFLNK, ""},
      {S_IFDIR, "d---------"},
      {S_IFIFO, "p---------"},
      {S_IFSOCK, "S---------"},
      {S_IFBLK, "D---------"},
      {S_IFCHR, "Dc---------"},
  };
  for (const Case& c : cases) {
    struct stat info {};
    // Permission bits are set on purpose: the rendering must still show nine dashes.
    info.st_mode = c.type | 0755;
    Error err = Refuse(info, "/x/y");
    if (c.rendering[0] == '\0') {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), std::string("/x/y: not a file of data (") + c.rendering + ")");
    // The shared error has to stay reachable through a further layer of wrapping.
    EXPECT_TRUE(Is(Error::Wrap("outer", err), ErrNotDataFile()));
  }
}

TEST(DataFileTest, OpenFileRefusesDirectoryAndDeviceButOpensData) {
  ScratchDir dir;
  Result<int> opened = OpenFile(dir.path(), O_RDONLY, 0);
  EXPECT_EQ(opened.err().Text(), dir.path() + ": not a file of data (d---------)");
  EXPECT_TRUE(Is(opened.err(), ErrNotDataFile()));

  opened = OpenFile("/dev/null", O_RDWR, 0);
  EXPECT_EQ(opened.err().Text(), "/dev/null: not a file of data (Dc---------)");

  opened = OpenFile(dir.Join("data"), O_RDWR | O_CREAT, 0600);
  ASSERT_FALSE(opened.err()) << opened.err().Text();
  // The caller never asked for close-on-exec; OpenFile adds it.
  EXPECT_NE(::fcntl(opened.value(), F_GETFD) & FD_CLOEXEC, 0);
  ::close(opened.value());

  // A failed open keeps its errno and is worded differently from a refusal.
  opened = OpenFile(dir.Join("missing"), O_RDONLY, 0);
  EXPECT_EQ(opened.err().Text(), "open " + dir.Join("missing") + ": no such file or directory");
  EXPECT_EQ(fsretry::ErrnoOf(opened.err()), ENOENT);
}

}  // namespace
}  // namespace quil::datafile
