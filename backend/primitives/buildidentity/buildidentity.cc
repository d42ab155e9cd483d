/*
 * Turns the marker text embedded in the executable into an Identity, and falls back to a
 * development identity when the marker does not parse or names another version. Snapshot hands the
 * embedded marker to SnapshotOf, which calls ParseMarker; there the framing is cut off, the
 * payload decoded from unpadded URL-safe base64, repeated fields refused, the JSON read field by
 * field and the values checked against each other. The first failing step ends the parse, so a
 * caller gets either a fully checked Identity or an error. EncodeJSON goes the other way and
 * writes an Identity as JSON in a fixed order.
 */
#include "backend/primitives/buildidentity/buildidentity.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "backend/contract/system/records.h"
#include "quil/build_identity_marker.h"

namespace quil::buildidentity {
namespace {

using Json = nlohmann::json;

// Exactly one marker text lives in the executable; keeping the symbol makes it findable there.
[[gnu::used]] const char kEmbeddedMarker[] = QUIL_BUILD_IDENTITY_MARKER;

// IsKnown accepts only these, so a joined name such as linux/amd64 from RuntimeTargetFor does not
// pass.
constexpr std::array<std::string_view, 4> kDesktopTargets = {
    "aarch64-apple-darwin", "x86_64-apple-darwin", "x86_64-pc-windows-msvc",
    "aarch64-pc-windows-msvc"};

// The whole text is 1 to 160 characters, each an ASCII letter or digit or one of extra.
bool Token(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Wants the full 40 lower-case hex digits; a shortened or upper-case hash is refused.
bool CommitSHA(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Product and repository count as a pair: quil-cli with the desktop repository is refused.
bool isTrustedProducer(const Identity& id) {
  return (id.Product == "quil-desktop" && id.SourceRepo == "Mirdle/quil-desktop") ||
         (id.Product == "quil-cli" && id.SourceRepo == "Mirdle/quil");
}

bool isDesktopTarget(std::string_view target) {
  for (std::string_view t : kDesktopTargets) {
    if (t == target) return true;
  }
  return false;
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Offset just past the first JSON value that starts at or after pos, or npos when the text ends
// first. Only brackets and strings are tracked; the JSON reader judges the syntax afterwards.
size_t EndOfValue(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) {
    ++pos;
  }
  if (pos >= s.size()) return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // A string outside all brackets is a whole value by itself; inside them the scan goes on.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // A stray closing bracket takes depth to -1 and is returned as a one-character value,
        // which the JSON reader then refuses.
        if (--depth <= 0) return i + 1;
        break;
      default:
        if (depth == 0) {
          // A bare literal or number ends at the next delimiter.
          size_t end = i;
          while (end < s.size() &&
                 std::string_view(" \t\r\n{}[],:\"").find(s[end]) == std::string_view::npos) {
            ++end;
          }
          // For "true x" the scan stops at 4. When the first character is itself a delimiter, such
          // as a comma, one character is taken so that the offset still moves forward.
          return end == i ? i + 1 : end;
        }
    }
  }
  return std::string_view::npos;
}

// Walks one JSON value and refuses a key that repeats within one object.
class DuplicateKeys : public nlohmann::json_sax<Json> {
 public:
  Error err;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // One set for each open object, so the same name may appear in a nested or neighbouring object.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // insert reports false when the name is already in the innermost set, and returning false
    // stops the parser at once. A key comes only after start_object, so back() has a set to
    // return.
    if (!keys_.back().insert(k).second) {
      err = Error::New("duplicate marker field: " + k);
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    err = Error::New(ex.what());
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

Error ParseOne(std::string_view text, DuplicateKeys& sax) {
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    // A stop without a recorded reason gets a general message; otherwise the handler's own error
    // is returned below.
    if (!ok && !sax.err) return Error::New("invalid JSON");
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  }
  return sax.err;
}

// Accepts exactly one value followed by nothing but white space. For {"a":1} 2 the first value
// ends at 7 and the second at 9; the 2 is valid JSON, so the result is the trailing JSON error.
// With a ] in its place the tail itself fails to parse and that error is wrapped instead.
Error rejectDuplicateJSONFields(std::string_view data) {
  size_t end = EndOfValue(data, 0);
  DuplicateKeys first;
  // An end of npos takes the whole text, so an unclosed value reaches the parser and fails with
  // the parser's message.
  QUIL_TRY(ParseOne(data.substr(0, end), first));
  if (end == std::string_view::npos) return {};
  size_t next = EndOfValue(data, end);
  std::string_view rest = data.substr(end);
  if (TrimSpace(rest).empty()) return {};
  DuplicateKeys second;
  if (Error err =
          ParseOne(data.substr(end, next == std::string_view::npos ? next : next - end), second)) {
    return Error::Wrap("invalid trailing JSON", err);
  }
  return Error::New("build identity marker has trailing JSON");
}

// Ignores ASCII case in key only, so "Product" matches "product"; field must be given in lower
// case.
bool KeyMatches(const std::string& key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Error DecodeIdentity(std::string_view data, Identity& id) {
  Json j = Json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("identity is not a JSON object");
  // The object iterates in key order, not text order, so with several bad fields the error names
  // the first by key.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    auto text = [&](std::string& out) -> Error {
      // null counts as absent: the field keeps the value it had.
      if (v.is_null()) return {};
      if (!v.is_string()) return Error::New("field \"" + it.key() + "\" is not a string");
      out = v.get<std::string>();
      return {};
    };
    auto flag = [&](bool& out) -> Error {
      if (v.is_null()) return {};
      if (!v.is_boolean()) return Error::New("field \"" + it.key() + "\" is not a bool");
      out = v.get<bool>();
      return {};
    };
    const std::string& k = it.key();
    Error err;
    if (KeyMatches(k, "schema_version")) {
      // 1.0 is a floating-point number to the JSON reader and is refused here.
      if (v.is_number_integer()) {
        id.SchemaVersion = v.get<int64_t>();
      } else if (!v.is_null()) {
        err = Error::New("field \"" + k + "\" is not an integer");
      }
    } else if (KeyMatches(k, "product")) {
      err = text(id.Product);
    } else if (KeyMatches(k, "app_version")) {
      err = text(id.AppVersion);
    } else if (KeyMatches(k, "build_id")) {
      err = text(id.BuildID);
    } else if (KeyMatches(k, "source_repo")) {
      err = text(id.SourceRepo);
    } else if (KeyMatches(k, "source_ref")) {
      err = text(id.SourceRef);
    } else if (KeyMatches(k, "source_commit_sha")) {
      err = text(id.SourceCommitSHA);
    } else if (KeyMatches(k, "source_dirty")) {
      err = flag(id.SourceDirty);
    } else if (KeyMatches(k, "target")) {
      err = text(id.Target);
    } else if (KeyMatches(k, "sentry_release")) {
      err = text(id.SentryRelease);
    } else if (KeyMatches(k, "sentry_dist")) {
      err = text(id.SentryDist);
    } else if (KeyMatches(k, "remote_reporting_ready")) {
      err = flag(id.RemoteReportingReady);
    } else {
      // Unknown names are errors, so a new marker field must be added to this chain as well, or
      // SnapshotOf falls back to the development identity.
      err = Error::New("unknown field \"" + k + "\"");
    }
    if (err) return err;
  }
  return {};
}

Identity Development(std::string_view trimmed) {
  Identity id;
  id.SchemaVersion = 1;
  id.Product = "quil-desktop";
  id.AppVersion = std::string(trimmed);
  // IsKnown refuses this very build ID, so a development identity can never pass as known. The
  // commit hash and dist are not set here.
  id.BuildID = "dev-unknown";
  id.SourceRepo = "Mirdle/quil-desktop";
  id.SourceRef = "dev";
  id.SourceDirty = true;
  id.Target = RuntimeTarget();
  id.SentryRelease = Release("quil-desktop", trimmed);
  return id;
}

}  // namespace

// Only the version may contain a plus sign: 1.2.0+5 passes as AppVersion but not as BuildID. The
// dirty flag and the two sentry fields are not looked at; ParseMarker compares those.
bool Identity::IsKnown() const {
  return SchemaVersion == 1 && isTrustedProducer(*this) && Token(AppVersion, "._+-") &&
         Token(BuildID, "._-") && BuildID != "dev-unknown" && Token(SourceRef, "._-") &&
         CommitSHA(SourceCommitSHA) && isDesktopTarget(Target);
}

std::string Release(std::string_view product, std::string_view version) {
  return std::string(TrimSpace(product)) + "@" + std::string(TrimSpace(version));
}

// Takes two spellings of each platform, darwin/arm64 and macos/aarch64 for instance. A pair
// without a match comes back joined by a slash, not as an error.
std::string RuntimeTargetFor(std::string_view os, std::string_view arch) {
  const std::string joined = std::string(os) + "/" + std::string(arch);
  if (joined == "darwin/amd64" || joined == "macos/x86_64") return "x86_64-apple-darwin";
  if (joined == "darwin/arm64" || joined == "macos/aarch64") return "aarch64-apple-darwin";
  if (joined == "windows/amd64" || joined == "windows/x86_64") return "x86_64-pc-windows-msvc";
  if (joined == "windows/arm64" || joined == "windows/aarch64") return "aarch64-pc-windows-msvc";
  return joined;
}

std::string RuntimeTarget() {
  // The operating-system and processor words of the platform this executable really runs on.
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#elif defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return RuntimeTargetFor(os, arch);
}

std::string_view EmbeddedMarker() { return kEmbeddedMarker; }

Result<Identity> ParseMarker(std::string_view marker) {
  if (!marker.starts_with(kMarkerPrefix) || !marker.ends_with(kMarkerSuffix)) {
    return Error::New("build identity marker framing is invalid");
  }
  // sizeof counts the terminating null of the array, hence the minus one here and for the suffix.
  std::string_view payload = marker.substr(sizeof(kMarkerPrefix) - 1);
  // In a very short marker the prefix and suffix could share characters, and cutting the prefix
  // would then take part of the suffix too. Checking again keeps remove_suffix from cutting more
  // than is left, which is undefined.
  if (payload.ends_with(kMarkerSuffix)) payload.remove_suffix(sizeof(kMarkerSuffix) - 1);
  if (payload.empty()) return Error::New("build identity marker is empty");
  Result<std::string> data = DecodeRawURLBase64(payload);
  if (data.err()) return Error::Wrap("build identity marker payload is invalid", data.err());
  // Has to run before DecodeIdentity, because Json::parse silently keeps one of several equal keys
  // and the repeat could no longer be seen.
  if (Error err = rejectDuplicateJSONFields(data.value())) {
    return Error::Wrap("build identity marker JSON is invalid", err);
  }
  Identity id;
  if (Error err = DecodeIdentity(data.value(), id)) {
    return Error::Wrap("build identity marker JSON is invalid", err);
  }
  // IsKnown would also let the quil-cli pair through, so the desktop pair is demanded separately.
  if (id.Product != "quil-desktop" || id.SourceRepo != "Mirdle/quil-desktop") {
    return Error::New("build identity marker is not a desktop build");
  }
  if (!id.IsKnown()) return Error::New("build identity marker is incomplete");
  if (id.SentryRelease != Release(id.Product, id.AppVersion)) {
    return Error::New("build identity marker release is inconsistent");
  }
  if (id.SentryDist != id.BuildID) {
    return Error::New("build identity marker dist is inconsistent");
  }
  if (id.RemoteReportingReady && id.SourceDirty) {
    return Error::New("dirty build identity cannot claim remote reporting readiness");
  }
  return id;
}

// A marker for 1.4.0 matches a version of "1.4.0\n", since the argument is trimmed first. Asked
// for 1.5.0, the same marker is dropped and a development identity carrying 1.5.0 is returned. The
// parse error is not passed on, so callers cannot tell the two causes apart from the result.
Identity SnapshotOf(std::string_view marker, std::string_view version) {
  const std::string_view trimmed = TrimSpace(version);
  Result<Identity> parsed = ParseMarker(marker);
  if (!parsed.err() && parsed.value().AppVersion == trimmed) return parsed.value();
  return Development(trimmed);
}

Identity Snapshot(std::string_view version) { return SnapshotOf(EmbeddedMarker(), version); }

std::string EncodeJSON(const Identity& id) {
  // schema_version is written without a condition, so each later field can start with a comma even
  // when optional ones are left out.
  std::string out = "{\"schema_version\":" + std::to_string(id.SchemaVersion);
  auto text = [&](const char* key, const std::string& v, bool omit_empty) {
    // With omit_empty the key disappears altogether; otherwise an empty value is written as an
    // empty string.
    if (omit_empty && v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    system::AppendJSONString(out, v);
  };
  auto flag = [&](const char* key, bool v) {
    out += ",\"";
    out += key;
    out += v ? "\":true" : "\":false";
  };
  text("product", id.Product, false);
  text("app_version", id.AppVersion, false);
  text("build_id", id.BuildID, false);
  text("source_repo", id.SourceRepo, false);
  text("source_ref", id.SourceRef, false);
  text("source_commit_sha", id.SourceCommitSHA, true);
  flag("source_dirty", id.SourceDirty);
  text("target", id.Target, true);
  text("sentry_release", id.SentryRelease, false);
  text("sentry_dist", id.SentryDist, true);
  flag("remote_reporting_ready", id.RemoteReportingReady);
  out += '}';
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string EncodeRawURLBase64(std::string_view data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the bits already
  // collected.
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      // Older bits stay in acc above the wanted six and the mask drops them; fewer than six are
      // pending when a byte arrives, so nothing needed is shifted out.
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Pads the last bits with zeros on the right and adds no equals signs. "M" is 01001101: 010011
  // gives T, the remaining 01 becomes 010000 and gives Q, so the result is TQ.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

Result<std::string> DecodeRawURLBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;  // line breaks are ignored, as base64 readers do
    // Searching exactly 64 characters leaves out the terminating null, so a zero byte is refused
    // like any other foreign character, padding signs included.
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (p == nullptr) {
      return Error::New("illegal base64 data at input byte " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    ++count;
    // Each character adds six bits, so at most one byte is complete at a time. TQ holds twelve
    // bits: one byte comes out and the last four are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One character beyond a group of four holds six bits, too few for a byte, so no input could
  // have produced it. Line breaks are not in count.
  if (count % 4 == 1) {
    return Error::New("illegal base64 data at input byte " + std::to_string(text.size()));
  }
  return out;
}

}  // namespace quil::buildidentity
