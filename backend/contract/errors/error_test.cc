#include "backend/contract/errors/error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

class PathError final : public ErrorNode {
 public:
  explicit PathError(std::string path) : path_(std::move(path)), text_("bad path " + path_) {}
  const std::string& Text() const override { return text_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;
};

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(ErrorTest, WrapAndJoinTextsKeepEveryMemberReachable) {
  const Error shared = Error::New("lid-state-changed");
  const Error other = Error::New("lid-state-changed");
  Error wrapped = Error::Wrap("rename temp a to b", Error::Wrap("sync", shared));
  EXPECT_EQ(wrapped.Text(), "rename temp a to b: sync: lid-state-changed");
  EXPECT_TRUE(Is(wrapped, shared));
  // Same text, different value: identity, not text, decides.
  EXPECT_FALSE(Is(wrapped, other));

  Error joined = Error::Join({Error::New("first"), Error(), wrapped, other});
  EXPECT_EQ(joined.Text(), "first\nrename temp a to b: sync: lid-state-changed\nlid-state-changed");
  EXPECT_TRUE(Is(joined, shared));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_EQ(joined.Causes().size(), 3u);

  Error copy = joined;
  EXPECT_TRUE(copy == joined);
}

TEST(ErrorTest, TypedErrorFoundThroughWrapsAndJoins) {
  Error typed(std::make_shared<PathError>("/x"));
  Error chain = Error::Join({Error::New("a"), Error::Wrap("save", Error::Wrap("write", typed))});
  const PathError* found = As<PathError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path(), "/x");
  EXPECT_EQ(As<PathError>(Error::New("bad path /x")), nullptr);
}

}  // namespace
}  // namespace quil
