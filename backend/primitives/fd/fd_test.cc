#include "backend/primitives/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace quil {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesOnceWhateverWayItLeaves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_TRUE(Open(raw));
  }
  EXPECT_FALSE(Open(raw));

  // A released descriptor is the caller's: the owner leaves it open.
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd owner(raw);
    EXPECT_EQ(owner.release(), raw);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(Open(raw));

  // Taking another descriptor closes the one held.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    Fd owner(raw);
    owner.reset(other);
    EXPECT_FALSE(Open(raw));
    EXPECT_TRUE(Open(other));
  }
  EXPECT_FALSE(Open(other));
}

}  // namespace
}  // namespace quil
