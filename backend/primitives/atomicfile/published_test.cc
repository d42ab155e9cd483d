/*
 * Checks the exact text of a PublishedError and that it and its cause are found through a wrap
 * inside a join.
 */
#include "backend/primitives/atomicfile/published.h"

#include <gtest/gtest.h>

namespace quil::atomicfile {
namespace {

TEST(PublishedErrorTest, TextAndDiscoveryThroughWraps) {
  Error cause = Error::New("input/output error");
  Error pub = NewPublishedError("/j/lease.json", cause);
  EXPECT_EQ(pub.Text(),
            "file published, durability unconfirmed for /j/lease.json: input/output error");
  Error wrapped = Error::Join({Error::New("x"), Error::Wrap("save journal", pub)});
  EXPECT_TRUE(IsPublished(wrapped));
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_EQ(As<PublishedError>(wrapped)->Path, "/j/lease.json");
  // The same text in a plain error does not count: the type decides.
  EXPECT_FALSE(IsPublished(Error::New(pub.Text())));
}

}  // namespace
}  // namespace quil::atomicfile
