/*
 * Checks the access-list test on real files and directories: base entries pass, while a named
 * group or a default list does not.
 */
#include "backend/linux/acl/private_acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <unistd.h>

#include "tests/scratch_dir.h"

namespace {

using ::quil::testing::ScratchDir;
using ::quil::testing::WriteAll;

bool SetList(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) return false;
  int rc = acl_set_file(path.c_str(), type, acl);
  acl_free(acl);
  return rc == 0;
}

// Returns 1 for private and 0 for not private. A path that can't be opened gives -1, so it can't
// pass for either answer.
int AnswerFor(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int answer = quil::acl::Private(fd) ? 1 : 0;
  close(fd);
  return answer;
}

TEST(PrivateACLTest, OnlyEntriesBeyondThePermissionBitsCount) {
  ScratchDir dir;
  const std::string file = dir.Join("file");
  const std::string sub = dir.Join("sub");
  ASSERT_TRUE(WriteAll(file, "x", 0640));
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(AnswerFor(file), 1);
  EXPECT_EQ(AnswerFor(sub), 1);
  // A descriptor that can't be examined counts as not private.
  EXPECT_FALSE(quil::acl::Private(-1));

  if (!SetList(file, ACL_TYPE_ACCESS, "u::rw-,g::r--,o::---")) {
    GTEST_SKIP() << "no access-control lists on /tmp";
  }
  EXPECT_EQ(AnswerFor(file), 1);  // the base entries only mirror the permission bits
  ASSERT_TRUE(SetList(file, ACL_TYPE_ACCESS, "u::rw-,g::r--,o::---,g:65534:r--,m::r--"));
  EXPECT_EQ(AnswerFor(file), 0);
  ASSERT_TRUE(SetList(sub, ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---"));
  // This default list names no extra user or group, yet its mere presence on a directory is enough
  // to refuse it.
  EXPECT_EQ(AnswerFor(sub), 0);
}

}  // namespace
