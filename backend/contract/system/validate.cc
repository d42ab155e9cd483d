/*
 * Checks a configuration rule by rule and tells whether an application's bundle name is a
 * protected one. Validate stops at the first broken rule and returns that rule's error text,
 * leaving the two text fields to ValidHotspot and ValidApp. ProtectedBundle works apart from it:
 * it lower-cases the name with ToLowerUTF8 and holds the result against three tables, each matched
 * in its own way. The only state kept between calls is a locale handle made once.
 */
#include <locale.h>
#include <wctype.h>

#include <array>

#include "backend/contract/system/limits.h"
#include "backend/contract/system/pmset.h"
#include "backend/contract/system/records.h"
#include "backend/contract/system/utf8.h"

namespace quil::system {
namespace {

// An empty text counts as empty after trimming, which is how ValidHotspot refuses a missing name.
bool TrimmedEmpty(std::string_view s) {
  // Trimming both ends leaves nothing exactly when every character is trimmable.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!IsSpaceRune(r.cp) && r.cp != 0xFEFF) return false;
    i += r.len;
  }
  return true;
}

bool ValidHotspot(std::string_view ssid) {
  // The limit counts bytes, not characters: 17 two-byte letters make 34 bytes and are refused.
  if (ssid.size() > 32 || TrimmedEmpty(ssid)) return false;
  for (unsigned char c : ssid) {
    if (c < 0x20) return false;  // stray bytes count as U+FFFD, so only ASCII controls matter
  }
  return true;
}

bool ValidApp(std::string_view app) {
  if (app.size() < 3 || app.size() > 200 || app[0] == '-') return false;
  for (char c : app) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Found anywhere in the lower-cased name, so entries must be lower case themselves; "iterm" also
// covers "com.example.iterm2".
constexpr std::array<std::string_view, 32> kProtectedParts = {
    "quil",   "terminal",  "iterm",     "warp",     "vscode",   "jetbrains", "cursor",
    "claude", "codex",     "chrome",    "chromium", "safari",   "firefox",   "brave",
    "vpn",    "tailscale", "wireguard", "clash",    "surge",    "postgres",  "mysql",
    "redis",  "zoom",      "teams",     "webex",    "facetime", "loom",      "granola",
    "otter",  "wispr",     "1password", "keychain"};

// These occur inside ordinary words, so they must equal a whole run of letters: "arc" matches
// "com.example.arc" but not "com.example.arcade".
constexpr std::array<std::string_view, 3> kProtectedWords = {"arc", "edge", "obs"};

constexpr std::array<std::string_view, 3> kProtectedPrefixes = {
    "com.apple.", "company.thebrowser.browser", "com.microsoft.edgemac"};

}  // namespace

std::string ToLowerUTF8(std::string_view s) {
  // The C.UTF-8 locale carries the full Unicode case tables; a private handle keeps the
  // process-wide locale untouched.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    uint32_t lower = r.cp;
    if (lower < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower += 'a' - 'A';
    } else if (kUTF8 != static_cast<locale_t>(0)) {
      lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r.cp), kUTF8));
    }
    AppendRune(out, lower);
    i += r.len;
  }
  return out;
}

Error Validate(const Config& c) {
  if (c.Seconds < kMinLeaseSeconds || c.Seconds > kMaxLeaseSeconds)
    return Error::New("invalid-duration");
  // Together these keep 1 <= EndFloor < LowPowerFloor <= 99, so equal floors fail too.
  if (c.EndFloor < 1 || c.LowPowerFloor > 99 || c.EndFloor >= c.LowPowerFloor) {
    return Error::New("invalid-battery-floors");
  }
  // The name is looked at only when the hotspot is asked for; otherwise it may hold anything.
  if (c.Hotspot && !ValidHotspot(c.SSID)) return Error::New("invalid-hotspot");
  // Checked before the entries, which also bounds the pairwise search for duplicates below to 496
  // comparisons.
  if (c.Apps.size() > 32) return Error::New("too-many-apps");
  for (size_t i = 0; i < c.Apps.size(); ++i) {
    if (!ValidApp(c.Apps[i])) return Error::New("invalid-app");
    for (size_t k = 0; k < i; ++k) {
      if (c.Apps[k] == c.Apps[i]) return Error::New("invalid-app");
    }
  }
  return {};
}

bool ProtectedBundle(std::string_view bundle) {
  const std::string lower = ToLowerUTF8(bundle);
  for (std::string_view part : kProtectedParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (size_t i = 0; i < lower.size();) {
    if (lower[i] < 'a' || lower[i] > 'z') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < lower.size() && lower[end] >= 'a' && lower[end] <= 'z') ++end;
    std::string_view word(lower.data() + i, end - i);
    for (std::string_view w : kProtectedWords) {
      if (word == w) return true;
    }
    i = end;
  }
  for (std::string_view prefix : kProtectedPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace quil::system
