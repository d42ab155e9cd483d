/*
 * Checks the pmset reader and Quote against fixed texts and generated ones. The table compares
 * both the value and the exact error message, so a changed wording in the parser fails here. The
 * generated texts have no expected answer; for them only the form of a failure is checked. The
 * Quote test covers each kind of escape and the characters that stay as they are.
 */
#include "backend/contract/system/pmset.h"

#include <string>

#include "gtest/gtest.h"

namespace quil::system {
namespace {

// An empty err stands for success. Cases with an error want false, the value a failed Result<bool>
// holds.
struct SleepCase {
  const char* name;
  std::string output;
  bool want;
  std::string err;
};

TEST(PmsetParseSleepDisabled, Cases) {
  const SleepCase cases[] = {
      {"disabled",
       "System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n sleep 1\n", true, ""},
      {"enabled", "System-wide power settings:\n SleepDisabled\t\t0\n", false, ""},
      {"line after section ignored",
       "System-wide power settings:\n SleepDisabled 1\nCurrently in use:\n SleepDisabled 0\n", true,
       ""},
      {"outside before section ignored",
       "Currently in use:\n SleepDisabled yes\nSystem-wide power settings:\n", false, ""},
      {"section without key", "System-wide power settings:\nCurrently in use:\n", false, ""},
      {"other header keeps section", "System-wide power settings:\nOther:\n SleepDisabled 1\n",
       true, ""},
      {"crlf and padding", "  System-wide power settings:\r\n \t SleepDisabled \t 1 \r\n", true,
       ""},
      {"unicode space separates", "System-wide power settings:\n SleepDisabled\u00a01\n", true, ""},
      {"empty", "", false, "pmset output is missing the system-wide settings section"},
      {"garbage", "\x01\xff\xfe\n\n", false,
       "pmset output is missing the system-wide settings section"},
      {"duplicate section",
       "System-wide power settings:\nCurrently in use:\nSystem-wide power settings:\n", false,
       "pmset output contains duplicate system-wide sections"},
      {"duplicate value", "System-wide power settings:\n SleepDisabled 1\n SleepDisabled 1\n",
       false, "pmset output contains duplicate SleepDisabled values"},
      {"no value", "System-wide power settings:\n SleepDisabled\n", false,
       "pmset SleepDisabled entry has 1 fields, want 2"},
      {"two values", "System-wide power settings:\n SleepDisabled 1 0\n", false,
       "pmset SleepDisabled entry has 3 fields, want 2"},
      {"word", "System-wide power settings:\n SleepDisabled yes\n", false,
       "pmset SleepDisabled value \"yes\" is invalid"},
      {"escapes", "System-wide power settings:\n SleepDisabled \"a\\\x01\xc3\xa9\xff\n", false,
       "pmset SleepDisabled value \"\\\"a\\\\\\x01\xc3\xa9\\xff\" is invalid"},
      {"case matters", "system-wide power settings:\n", false,
       "pmset output is missing the system-wide settings section"},
  };
  for (const SleepCase& c : cases) {
    Result<bool> got = ParseSleepDisabled(c.output);
    // Must come before the next line: looking at err() is what permits value(), also for a failed
    // result.
    EXPECT_EQ(got.err().Text(), c.err) << c.name;
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

// Text assembled from the pieces pmset output is made of, plus stray bytes: the readers must
// answer every one of them without crashing (the sanitizer build watches memory).
TEST(PmsetParseSleepDisabled, ArbitraryInputNeverCrashes) {
  // Whole headings and keys let some texts get past the section check; the lone bytes give broken
  // UTF-8. "\xe2\x80\xa8" is U+2028, white space to the parser but no line end. The NUL needs its
  // explicit length, as a plain literal would end before it.
  const std::string pieces[] = {"System-wide power settings:",
                                "Currently in use:",
                                "SleepDisabled",
                                "Battery Power:",
                                "AC Power:",
                                "lowpowermode",
                                "powermode",
                                "0",
                                "1",
                                " ",
                                "\t",
                                "\n",
                                "\r",
                                ":",
                                "\xff",
                                "\xc3",
                                "\xe2\x80\xa8",
                                "\xc2\xa0",
                                std::string("\0", 1),
                                "yes"};
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  uint64_t seed = 42;
  auto next = [&seed] {
    // A linear congruential generator that wraps modulo 2^64. Its low bits repeat after short
    // periods, so only the top 31 are used.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 23 pieces, so the empty text is possible too.
    const size_t n = next() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    Result<bool> got = ParseSleepDisabled(text);
    if (got.err()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.err().Text().rfind("pmset ", 0), 0u) << got.err().Text();
      EXPECT_FALSE(got.value());
    }
  }
}

TEST(PmsetQuote, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\tb\n\r\v\f\a\b"), "\"a\\tb\\n\\r\\v\\f\\a\\b\"");
  // The length is given because the literal starts with a NUL.
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\"");
  // U+0085, U+00A0, U+2028 and U+FEFF lie below 0x10000 and take the four-digit form.
  EXPECT_EQ(Quote("\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf"), "\"\\u0085\\u00a0\\u2028\\ufeff\"");
  // U+E0001 lies above 0xFFFF and so takes the eight-digit form.
  EXPECT_EQ(Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");
  EXPECT_EQ(Quote("日本 ✓ é"), "\"日本 ✓ é\"");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow, so each is escaped
  // by itself.
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
}

}  // namespace
}  // namespace quil::system
