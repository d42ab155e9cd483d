/*
 * Pins the exact JSON text that records encode to and the rules by which text is accepted back.
 * The encoding tests compare whole strings, so a renamed, reordered or newly added key shows up as
 * a failure. The decoding tests feed hand-written text to the readers in strict or lenient mode
 * and look at the resulting error or fields. Each test builds its own records and shares no state
 * with the others.
 */
#include "backend/contract/system/records.h"

#include <gtest/gtest.h>

namespace quil::system {
namespace {

TEST(RecordsJSONTest, SnapshotEncodesInKeyOrderWithNullsAndEmptyApps) {
  Snapshot s;
  s.Supported = true;
  s.Revision = 7;
  s.Phase = "off";
  s.Power.Percent = 42;
  s.Network = "not-enabled";
  // The unset optionals appear as null while percent, which was set, appears as a number.
  EXPECT_EQ(EncodeJSON(s),
            R"({"supported":true,"owned":false,"revision":7,"phase":"off","reason":"",)"
            R"("sessionId":"","deadline":0,"remaining":0,"sleepManaged":false,)"
            R"("power":{"sleepDisabled":false,"lowPower":null,"percent":42,"battery":false,)"
            R"("charging":false,"thermal":0,"lidClosed":null},"apps":[],"network":"not-enabled"})");
  Reply r{s, ""};
  // The lengths match the expected pieces, 22 characters at the front and 12 at the back, so only
  // the outer wrapping of the reply is compared.
  EXPECT_EQ(EncodeJSON(r).substr(0, 22), R"({"status":{"supported")");
  EXPECT_EQ(EncodeJSON(r).substr(EncodeJSON(r).size() - 12), R"(,"error":""})");
}

TEST(RecordsJSONTest, LeaseOmitsEmptyMarksButAlwaysWritesHandoffPeerAndFrozen) {
  Lease l;
  l.ID = "abc";
  // Filled by position, in the order UID, PID, Start, Pre; reordering the members of Peer would
  // change what this means.
  l.Peer = {501, 42, 1700000000000000, true};
  l.Boot = "boot";
  l.Deadline = 100;
  l.Started = 40;
  l.Config.Seconds = 60;
  l.Config.Apps = {"com.example.a"};
  EXPECT_EQ(EncodeJSON(l),
            R"({"id":"abc","peer":{"UID":501,"PID":42,"Start":1700000000000000,"Pre":true},)"
            R"("boot":"boot","deadline":100,"started":40,"config":{"seconds":60,)"
            R"("lowPowerFloor":0,"endFloor":0,"apps":["com.example.a"],"hotspot":false,)"
            R"("ssid":""},"sleepClaim":false,"handoffPeer":{"UID":0,"PID":0,"Start":0,)"
            R"("Pre":false},"lowPowerClaim":false,"frozen":[],"reason":""})");
  // The same three marks were absent from the text above while false; once true they must appear,
  // each in its table position.
  l.SleepPending = l.HandoffPending = l.LowPowerPending = true;
  l.Frozen.push_back(Process{7, 1, 501, 9, "b", "n", "/x", false, true, {"b"}});
  std::string text = EncodeJSON(l);
  EXPECT_NE(text.find(R"("sleepClaim":false,"sleepPending":true,"handoffPending":true,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("stopped":true,"pauseApps":["b"]})"), std::string::npos);
  // Strict mode makes the round trip also prove that the writer emits no key the reader does not
  // know. The comparison below covers every member of the lease.
  Result<Lease> back = DecodeLease(text, UnknownKeys::kRefuse);
  ASSERT_FALSE(back.err()) << back.err().Text();
  EXPECT_EQ(back.value(), l);
}

TEST(RecordsJSONTest, RequestOmitsEmptyFieldsButAlwaysWritesConfig) {
  Request r;
  r.Method = "status";
  // Five empty fields vanish (sessionId, seconds, scope, ssid and password), whereas the config is
  // written in full even at its defaults.
  EXPECT_EQ(EncodeJSON(r),
            R"({"method":"status","enabled":false,"config":{"seconds":0,)"
            R"("lowPowerFloor":0,"endFloor":0,"apps":[],"hotspot":false,"ssid":""}})");
}

TEST(RecordsJSONTest, StringsAreEscapedAndRepaired) {
  std::string out;
  // The 17 bytes are eight ASCII characters, two three-byte separators, the two-byte é and the
  // stray byte FF. In the result é stays as it is and FF becomes the three bytes of U+FFFD.
  AppendJSONString(out, std::string("<a>&\"\\\n\x01\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xFF", 17));
  EXPECT_EQ(out, R"("\u003ca\u003e\u0026\"\\\n\u0001\u2028\u2029)"
                 "\xC3\xA9\xEF\xBF\xBD\"");
}

TEST(RecordsJSONTest, KeysMatchRegardlessOfCaseExactWinning) {
  // Strict mode matters here: "Seconds" loses to the exact "seconds", yet must not be refused as
  // unknown.
  Result<Request> r = DecodeRequest(
      R"({"METHOD":"a","Seconds":5,"seconds":9,"CONFIG":{"Apps":["x"]}})", UnknownKeys::kRefuse);
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value().Method, "a");
  EXPECT_EQ(r.value().Seconds, 9);
  EXPECT_EQ(r.value().Config.Apps, std::vector<std::string>{"x"});
  // The Kelvin sign folds to k as letter case does.
  Result<Peer> p = DecodePeer("{\"uid\":3,\"pid\":4,\"\xE2\x84\xAAx\":1}", UnknownKeys::kIgnore);
  ASSERT_FALSE(p.err());
  EXPECT_EQ(p.value().UID, 3u);
}

TEST(RecordsJSONTest, StrictRefusesUnknownKeysAtEveryLevelLenientIgnoresThem) {
  // The second text hides its unknown key inside the config, which shows that the mode reaches
  // nested records.
  for (const char* text : {R"({"method":"status","extra":1})",
                           R"({"method":"start","config":{"seconds":60,"bogus":true}})"}) {
    EXPECT_TRUE(DecodeRequest(text, UnknownKeys::kRefuse).err()) << text;
    EXPECT_FALSE(DecodeRequest(text, UnknownKeys::kIgnore).err()) << text;
  }
}

TEST(RecordsJSONTest, IntegerAndTypeRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The limits sit on either side of the int64_t maximum, 9223372036854775807. 1.0 and 1e2 are
  // refused although they are whole, because the parser delivers them as floating point. Null
  // passes both for a field and for the whole record.
  const Case cases[] = {
      {R"({"seconds":60})", true},
      {R"({"seconds":-60})", true},
      {R"({"seconds":9223372036854775807})", true},
      {R"({"seconds":9223372036854775808})", false},
      {R"({"seconds":1.5})", false},
      {R"({"seconds":1.0})", false},
      {R"({"seconds":1e2})", false},
      {R"({"seconds":"60"})", false},
      {R"({"seconds":true})", false},
      {R"({"seconds":null})", true},
      {R"({"enabled":1})", false},
      {R"({"method":7})", false},
      {R"({"config":[]})", false},
      {R"({"config":{"apps":"a"}})", false},
      {R"({"config":{"apps":[1]}})", false},
      {R"([])", false},
      {R"(null)", true},
      {R"({"method":"status"} {})", false},
      {R"({"method":"status"}  )", true},
      {R"({"method":"status")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!DecodeRequest(c.text, UnknownKeys::kRefuse).err(), c.ok) << c.text;
  }
  // UID stops at the 32-bit maximum and Start at the 64-bit one. 18446744073709551616 fits no
  // integer type, so it arrives as floating point and fails on its type, not its range.
  const Case peers[] = {
      {R"({"UID":4294967295})", true}, {R"({"UID":4294967296})", false},
      {R"({"UID":-1})", false},        {R"({"Start":18446744073709551615})", true},
      {R"({"Start":-1})", false},      {R"({"Start":18446744073709551616})", false},
  };
  for (const Case& c : peers) {
    EXPECT_EQ(!DecodePeer(c.text, UnknownKeys::kRefuse).err(), c.ok) << c.text;
  }
}

TEST(RecordsJSONTest, DeepNestingIsRefusedBeforeParsing) {
  // Deep enough to exhaust the stack of a recursive copy if it were parsed.
  std::string deep = R"({"method":"start","config":)";
  // Each round opens one more object, and the closing braces below balance them all, so depth is
  // the only thing wrong with the text.
  for (int i = 0; i < 200000; ++i) deep += R"({"a":0,"b":)";
  deep += "0";
  deep += std::string(200000, '}');
  deep += "}";
  Result<Request> r = DecodeRequest(deep, UnknownKeys::kIgnore);
  // The exact message shows that the nesting check refused the text; a parser failure would read
  // "malformed JSON".
  EXPECT_EQ(r.err().Text(), "exceeded max depth");
  // Exactly at the limit, which is still allowed.
  std::string fine = std::string(kMaxJSONNesting, '[') + std::string(kMaxJSONNesting, ']');
  EXPECT_FALSE(CheckJSONNesting(fine));
  EXPECT_FALSE(CheckJSONNesting(R"({"s":"[[[[[[\"[[["})"));
}

TEST(RecordsJSONTest, OptionalsReadNullAsAbsent) {
  Result<Power> p =
      DecodePower(R"({"lowPower":null,"percent":55,"lidClosed":true})", UnknownKeys::kRefuse);
  ASSERT_FALSE(p.err());
  EXPECT_FALSE(p.value().LowPower.has_value());
  // Comparing an optional with a plain value is false when it is empty, so this also checks that
  // the value is present.
  EXPECT_EQ(p.value().Percent, 55);
  EXPECT_EQ(p.value().LidClosed, true);
}

}  // namespace
}  // namespace quil::system
