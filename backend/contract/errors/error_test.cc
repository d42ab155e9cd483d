/*
 * Exercises the error values and the Result type built on them. The first tests look at Error
 * alone: what an empty one means, how wrapping and joining build the text, and how Is and As find
 * a cause below several layers. The later ones run small helper functions through both forms of
 * QUIL_TRY and check that the first failure comes back unchanged. The death test fixes the order
 * callers must keep: err() is looked at before value().
 */
#include "backend/contract/errors/error.h"

#include <gtest/gtest.h>

#include <string>

namespace quil {
namespace {

class PathError final : public ErrorNode {
 public:
  explicit PathError(std::string path) : path_(std::move(path)), text_("bad path " + path_) {}
  const std::string& Text() const override { return text_; }
  const std::string& path() const { return path_; }

 private:
  // Stays above text_: members are initialized in declaration order, and text_ is built from
  // path_, the parameter having been moved from by then.
  std::string path_;
  std::string text_;
};

TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(Is(none, Error()));
  // Joining nothing but empty errors gives an empty error, so a caller can join results without
  // testing them first.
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

  // The empty member is dropped: four arguments leave three causes, and the text has no blank
  // line.
  Error joined = Error::Join({Error::New("first"), Error(), wrapped, other});
  EXPECT_EQ(joined.Text(), "first\nrename temp a to b: sync: lid-state-changed\nlid-state-changed");
  EXPECT_TRUE(Is(joined, shared));
  EXPECT_TRUE(Is(joined, other));
  // Counts direct members only; the causes inside wrapped are not added.
  EXPECT_EQ(joined.Causes().size(), 3u);

  // A copy keeps the identity of its original, unlike a second New with the same text.
  Error copy = joined;
  EXPECT_TRUE(copy == joined);
}

TEST(ErrorTest, TypedErrorFoundThroughWrapsAndJoins) {
  Error typed(std::make_shared<PathError>("/x"));
  Error chain = Error::Join({Error::New("a"), Error::Wrap("save", Error::Wrap("write", typed))});
  // The search has to pass the plain first member, then go down two wraps in the second.
  const PathError* found = As<PathError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path(), "/x");
  // The type decides, not the text: this error reads the same as a PathError but is none.
  EXPECT_EQ(As<PathError>(Error::New("bad path /x")), nullptr);
}

// Comparing the remainder with 0 also catches negative odd numbers, since -3 % 2 is -1.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

// Halves twice through QUIL_TRY: the first failure is the answer.
Result<int> Quarter(int n) {
  QUIL_TRY(const int half, Half(n));
  QUIL_TRY(const int quarter, Half(half));
  return quarter;
}

TEST(ResultTest, TryPassesValuesOnAndReturnsTheFirstError) {
  Result<int> ok = Quarter(12);
  ASSERT_FALSE(ok.err());
  EXPECT_EQ(ok.value(), 3);
  // 7 fails in the first Half; 6 halves to 3 and fails in the second, so both exits of Quarter are
  // taken.
  for (int odd : {7, 6}) {
    Result<int> failed = Quarter(odd);
    EXPECT_EQ(failed.err().Text(), "odd") << odd;
  }
  // A failed result carries no value of its own, and nothing makes one with both.
  static_assert(!std::is_constructible_v<Result<std::string>, std::string, Error>);
  Result<std::string> failed{Error::New("late")};
  EXPECT_TRUE(failed.err());
  EXPECT_EQ(failed.value(), "");
  // value_or supplies the fallback itself and needs no look at err() beforehand.
  EXPECT_EQ(Result<int>(Error::New("x")).value_or(9), 9);
  EXPECT_EQ(Result<int>(4).value_or(9), 4);
}

Error Check(int n) { return n < 0 ? Error::New("negative") : Error(); }

// The statement form passes a set Error up, from a function returning Error or a Result, and
// goes on past an empty one.
Error CheckBoth(int a, int b, int* reached) {
  // reached shows how far the function came: 0 when a fails, 1 when b fails, 2 when both pass.
  QUIL_TRY(Check(a));
  *reached = 1;
  QUIL_TRY(Check(b));
  *reached = 2;
  return Error();
}

Result<int> CheckedSum(int a, int b) {
  // The same macro returns the Error as a failed Result here, because the function's return type
  // takes one.
  QUIL_TRY(Check(a));
  QUIL_TRY(Check(b));
  return a + b;
}

TEST(ResultTest, TryStatementReturnsASetErrorAndGoesOnPastAnEmptyOne) {
  int reached = 0;
  EXPECT_FALSE(CheckBoth(1, 2, &reached));
  EXPECT_EQ(reached, 2);
  reached = 0;
  EXPECT_EQ(CheckBoth(1, -2, &reached).Text(), "negative");
  EXPECT_EQ(reached, 1);
  reached = 0;
  EXPECT_EQ(CheckBoth(-1, 2, &reached).Text(), "negative");
  EXPECT_EQ(reached, 0);

  Result<int> sum = CheckedSum(2, 3);
  ASSERT_FALSE(sum.err());
  EXPECT_EQ(sum.value(), 5);
  EXPECT_EQ(CheckedSum(2, -3).err().Text(), "negative");
}

TEST(ResultDeathTest, ReadingTheValueBeforeTheErrorStopsTheProcess) {
  // Half(4) succeeds, and reading it still stops the process: what counts is that err() was not
  // looked at, not whether it was set. EXPECT_DEATH runs the statement in a child process, so the
  // test itself goes on.
  EXPECT_DEATH(
      {
        Result<int> r = Half(4);
        (void)r.value();
      },
      "read before its error was checked");
  EXPECT_DEATH((void)Half(4).value(), "read before its error was checked");
}

}  // namespace
}  // namespace quil
