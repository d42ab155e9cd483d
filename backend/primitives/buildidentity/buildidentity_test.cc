/*
 * Checks how a build marker travels between an Identity, its JSON and its framed base64 text, and
 * what happens when any of those layers is off. The cases start from one complete desktop
 * identity, change a single aspect of it, encode it again and hand it to ParseMarker or
 * SnapshotOf. ParseMarker has to report the exact reason for a refusal, while the snapshot calls
 * turn a refusal or a version mismatch into the development identity.
 */
#include "backend/primitives/buildidentity/buildidentity.h"

#include <gtest/gtest.h>

#include <functional>

#include "quil/build_config.h"

namespace quil::buildidentity {
namespace {

// A complete identity that ParseMarker accepts, used as the base for the edits below. Its fields
// depend on each other: SentryRelease is Product, "@" and AppVersion, and SentryDist equals
// BuildID. A test that changes one of them must change its partner too, or it gets the consistency
// error instead of the one it is after.
Identity Desktop() {
  Identity id;
  id.SchemaVersion = 1;
  id.Product = "quil-desktop";
  id.AppVersion = "1.1.0-beta.65";
  id.BuildID = "build.7";
  id.SourceRepo = "Mirdle/quil-desktop";
  id.SourceRef = "main";
  // The commit must be 40 lowercase hex digits; MarkerRefusals shows 39 digits and uppercase
  // letters being turned down.
  id.SourceCommitSHA = std::string(40, 'a');
  id.Target = "x86_64-apple-darwin";
  id.SentryRelease = "quil-desktop@1.1.0-beta.65";
  id.SentryDist = "build.7";
  id.RemoteReportingReady = true;
  return id;
}

// Frames any text as a payload, so a test can feed in JSON that EncodeJSON would not produce, such
// as a repeated key or trailing data.
std::string MarkerOfJSON(const std::string& json) {
  return std::string(kMarkerPrefix) + EncodeRawURLBase64(json) + kMarkerSuffix;
}

std::string MarkerOf(const Identity& id) { return MarkerOfJSON(EncodeJSON(id)); }

// Has two valid outcomes, depending on whether the build had a commit to record.
TEST(BuildIdentityTest, EmbeddedMarkerParsesAndSnapshotReturnsIt) {
  Result<Identity> parsed = ParseMarker(EmbeddedMarker());
  Identity snap = Snapshot(QUIL_VERSION);
  if (parsed.err()) {
    // A build from a tree without history has no commit: it reports the development identity.
    EXPECT_EQ(parsed.err().Text(), "build identity marker is incomplete");
    EXPECT_EQ(snap.BuildID, "dev-unknown");
    return;
  }
  EXPECT_TRUE(parsed.value().IsKnown());
  EXPECT_EQ(parsed.value().AppVersion, QUIL_VERSION);
  EXPECT_EQ(parsed.value().Target, "x86_64-apple-darwin");
  EXPECT_EQ(snap, parsed.value());
  // Blanks around the version are trimmed before it is compared with the marker's AppVersion.
  EXPECT_EQ(Snapshot(std::string("  ") + QUIL_VERSION + "\n"), parsed.value());
}

// A well-formed marker is still set aside when its version differs from the one asked for, here
// 1.1.0-beta.65 against 9.9.9.
TEST(BuildIdentityTest, OtherVersionGetsTheDevelopmentIdentity) {
  Identity dev = SnapshotOf(MarkerOf(Desktop()), " 9.9.9 ");
  EXPECT_EQ(dev.AppVersion, "9.9.9");
  EXPECT_EQ(dev.BuildID, "dev-unknown");
  EXPECT_EQ(dev.SourceRef, "dev");
  EXPECT_TRUE(dev.SourceDirty);
  EXPECT_FALSE(dev.RemoteReportingReady);
  EXPECT_EQ(dev.Target, RuntimeTarget());
  EXPECT_EQ(dev.SentryRelease, "quil-desktop@9.9.9");
  EXPECT_FALSE(dev.IsKnown());
  // The empty commit and dist are left out of the JSON altogether, whereas the false
  // remote_reporting_ready is still written.
  EXPECT_EQ(EncodeJSON(dev),
            R"({"schema_version":1,"product":"quil-desktop","app_version":"9.9.9",)"
            R"("build_id":"dev-unknown","source_repo":"Mirdle/quil-desktop","source_ref":"dev",)"
            R"("source_dirty":true,"target":")" +
                RuntimeTarget() +
                R"(",)"
                R"("sentry_release":"quil-desktop@9.9.9","remote_reporting_ready":false})");
  // With the matching version the marker's identity comes back unchanged, which shows that the
  // version alone caused the fallback above.
  EXPECT_EQ(SnapshotOf(MarkerOf(Desktop()), "1.1.0-beta.65"), Desktop());
}

TEST(BuildIdentityTest, MarkerRefusals) {
  const std::string p = kMarkerPrefix;
  struct Case {
    std::string marker;
    std::string want;
  };
  // Applies one edit to a fresh copy of the desktop identity, so no case inherits the change of
  // another.
  auto edited = [](std::function<void(Identity&)> f) {
    Identity id = Desktop();
    f(id);
    return MarkerOf(id);
  };
  // Product, repository and release are changed together so that this identity is consistent and
  // known; the refusal can then come only from its not being a desktop build.
  Identity cli = Desktop();
  cli.Product = "quil-cli";
  cli.SourceRepo = "Mirdle/quil";
  cli.SentryRelease = "quil-cli@1.1.0-beta.65";
  EXPECT_TRUE(cli.IsKnown());
  const std::string good = EncodeJSON(Desktop());
  // Ordered roughly by layer: framing, base64, JSON, then field rules. In the case of the prefix
  // followed by "END", the prefix's last colon also serves as the first character of ":END", so
  // the framing passes and the error has to come from the JSON step. The "dev-unknown" case sets
  // BuildID and SentryDist alike, so the dist rule cannot be what refuses it.
  const Case cases[] = {
      {p + EncodeRawURLBase64(good), "build identity marker framing is invalid"},
      {p + ":END", "build identity marker is empty"},
      {EncodeRawURLBase64(good) + ":END", "build identity marker framing is invalid"},
      {p + EncodeRawURLBase64(good) + "=:END", "build identity marker payload is invalid: "},
      {p + "ab+d:END", "build identity marker payload is invalid: "},
      {p + "ab/d:END", "build identity marker payload is invalid: "},
      {p + "END", "build identity marker JSON is invalid: "},
      {MarkerOfJSON(R"({"product":"a","product":"b"})"),
       "build identity marker JSON is invalid: duplicate marker field: product"},
      {MarkerOfJSON(good.substr(0, good.size() - 1) + R"(,"extra":1})"),
       "build identity marker JSON is invalid: unknown field \"extra\""},
      {MarkerOfJSON(good + "{}"),
       "build identity marker JSON is invalid: build identity marker has trailing JSON"},
      {MarkerOfJSON(good + " x"), "build identity marker JSON is invalid: invalid trailing JSON: "},
      {MarkerOf(cli), "build identity marker is not a desktop build"},
      {edited([](Identity& i) { i.SourceCommitSHA = std::string(40, 'A'); }),
       "build identity marker is incomplete"},
      {edited([](Identity& i) { i.SourceCommitSHA = std::string(39, 'a'); }),
       "build identity marker is incomplete"},
      {edited([](Identity& i) { i.BuildID = i.SentryDist = "dev-unknown"; }),
       "build identity marker is incomplete"},
      {edited([](Identity& i) { i.Target = "x86_64-unknown-linux-gnu"; }),
       "build identity marker is incomplete"},
      {edited([](Identity& i) { i.AppVersion += "\n"; }), "build identity marker is incomplete"},
      {edited([](Identity& i) { i.SentryRelease = "quil-desktop@1.1.0"; }),
       "build identity marker release is inconsistent"},
      {edited([](Identity& i) { i.SentryDist = "other"; }),
       "build identity marker dist is inconsistent"},
      {edited([](Identity& i) { i.SourceDirty = true; }),
       "dirty build identity cannot claim remote reporting readiness"},
  };
  for (const Case& c : cases) {
    Result<Identity> r = ParseMarker(c.marker);
    ASSERT_TRUE(r.err()) << c.marker;
    // Only the start is compared, because the entries ending in ": " are followed by a detail from
    // the decoder that the table does not pin down.
    EXPECT_EQ(r.err().Text().substr(0, c.want.size()), c.want) << c.marker;
    // A refusal must not leak half-read fields through the value.
    EXPECT_EQ(r.value(), Identity{});
  }
  // A dirty tree is acceptable as long as it does not also claim to be ready for remote reporting.
  Identity dirty = Desktop();
  dirty.SourceDirty = true;
  dirty.RemoteReportingReady = false;
  EXPECT_FALSE(ParseMarker(MarkerOf(dirty)).err());
  // Any key order is read.
  EXPECT_FALSE(
      ParseMarker(MarkerOfJSON(R"({"target":"x86_64-apple-darwin","app_version":"1.1.0-beta.65",)"
                               R"("build_id":"b","product":"quil-desktop","schema_version":1,)"
                               R"("source_repo":"Mirdle/quil-desktop","source_ref":"r",)"
                               R"("source_commit_sha":"0123456789abcdef0123456789abcdef01234567",)"
                               R"("sentry_release":"quil-desktop@1.1.0-beta.65","sentry_dist":"b",)"
                               R"("source_dirty":false,"remote_reporting_ready":false})"))
          .err());
}

// Both spellings of a processor, amd64 or x86_64 and arm64 or aarch64, lead to the same triple
// word. Linux gets no triple and stays as system and processor joined by a slash.
TEST(BuildIdentityTest, RuntimeTargets) {
  EXPECT_EQ(RuntimeTargetFor("darwin", "amd64"), "x86_64-apple-darwin");
  EXPECT_EQ(RuntimeTargetFor("macos", "aarch64"), "aarch64-apple-darwin");
  EXPECT_EQ(RuntimeTargetFor("windows", "x86_64"), "x86_64-pc-windows-msvc");
  EXPECT_EQ(RuntimeTargetFor("windows", "arm64"), "aarch64-pc-windows-msvc");
  EXPECT_EQ(RuntimeTargetFor("linux", "amd64"), "linux/amd64");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(RuntimeTarget(), "linux/amd64");
#endif
  EXPECT_EQ(Release(" quil-desktop ", "\t1.0 "), "quil-desktop@1.0");
}

TEST(BuildIdentityTest, Base64RoundTrip) {
  // Lengths 0 to 4 cover every remainder modulo three, so each unpadded ending is exercised.
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00x"}) {
    Result<std::string> back = DecodeRawURLBase64(EncodeRawURLBase64(s));
    ASSERT_FALSE(back.err());
    EXPECT_EQ(back.value(), s);
  }
  // One base64 character carries six bits, too few for a byte.
  EXPECT_TRUE(DecodeRawURLBase64("a").err());
}

}  // namespace
}  // namespace quil::buildidentity
