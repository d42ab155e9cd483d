/*
 * Filters a parent environment for a child process according to the child's lane. Build first
 * reads the allow list, then walks the entries once, dropping those that a prefix family or the
 * roster strips in that lane, and finally scans what was kept for watched keys worth noting.
 * Events go through recordTelemetry, whose process-wide set under a mutex keeps repeated spawns
 * from repeating log lines. Keys are logged, values are not.
 */
#include "backend/primitives/envcontract/envcontract.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "backend/contract/system/pmset.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/logline/logline.h"

namespace quil::envcontract {
namespace {

constexpr std::array<Lane, 8> kLanes = {kLaneKernelSidecar, kLaneNodeBridge, kLanePlovernInstall,
                                        kLanePlovernRun,    kLaneManagedCLI, kLaneGitTool,
                                        kLaneHostMutation,  kLaneSystemProbe};

// A key compared exactly, case included, and the lanes that strip it. With an empty lane list the
// key is never stripped, only observed.
struct conflictKey {
  std::string_view key;
  std::vector<Lane> strippedIn;
};

const std::vector<conflictKey>& roster() {
  static const std::vector<conflictKey> keys = {
      {"NODE_OPTIONS",
       {kLaneNodeBridge, kLanePlovernInstall, kLanePlovernRun, kLaneManagedCLI, kLaneHostMutation}},
      {"NODE_EXTRA_CA_CERTS", {}},
      {"NPM_CONFIG_REGISTRY", {}},
      {"npm_config_registry", {}},
      {"NPM_CONFIG_USERCONFIG", {}},
      {"npm_config_proxy", {}},
      {"GIT_DIR", {kLaneGitTool}},
      {"GIT_WORK_TREE", {kLaneGitTool}},
      {"GIT_INDEX_FILE", {kLaneGitTool}},
      {"GIT_OBJECT_DIRECTORY", {kLaneGitTool}},
      {"GIT_COMMON_DIR", {kLaneGitTool}},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", {kLaneGitTool}},
  };
  return keys;
}

struct conflictPrefix {
  std::string_view prefix;
  std::vector<Lane> strippedIn;
};

// Prefixes must be written in upper case here, since prefixFamily compares them with the
// upper-cased key.
const std::vector<conflictPrefix>& prefixFamilies() {
  static const std::vector<conflictPrefix> families = {
      {"OPENCLAW_", std::vector<Lane>(kLanes.begin(), kLanes.end())},
  };
  return families;
}

// Prefixes whose keys are only watched, each compared exactly.
constexpr std::array<std::string_view, 2> kObservePrefixes = {"NPM_CONFIG_", "npm_config_"};

// Roster keys outside this list stay stripped even when the allow list names them, and the attempt
// is logged.
constexpr std::array<std::string_view, 1> kReleasable = {"NODE_OPTIONS"};

bool contains(const std::vector<Lane>& lanes, Lane lane) {
  return std::find(lanes.begin(), lanes.end(), lane) != lanes.end();
}

const conflictKey* rosterKey(std::string_view key) {
  for (const conflictKey& k : roster()) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// Touches ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const conflictPrefix* prefixFamily(std::string_view key) {
  std::string up = upper(key);
  for (const conflictPrefix& f : prefixFamilies()) {
    if (up.compare(0, f.prefix.size(), f.prefix) == 0) return &f;
  }
  return nullptr;
}

std::mutex telemetry_mu;
// The set is allocated once and never destroyed, so a record made during process exit still finds
// it.
std::set<std::string>& telemetrySeen() {
  static auto* seen = new std::set<std::string>();
  return *seen;
}

// Each distinct event, lane and key is logged once per process.
void recordTelemetry(std::string_view event, Lane lane, std::string_view key) {
  // The zero bytes keep the parts apart: without them "ab" and "c" would give the same entry as
  // "a" and "bc".
  std::string triple;
  triple.append(event).push_back('\0');
  triple.append(lane).push_back('\0');
  triple.append(key);
  {
    // Whichever thread inserts the entry first does the logging, and the lock is given up before
    // the write so that other threads do not wait on output.
    bindingsafe::Held held = bindingsafe::Hold(telemetry_mu);
    if (!telemetrySeen().insert(std::move(triple)).second) return;
    held.Unlock();
  }
  logline::Write("INFO", event, {{"lane", lane}, {"key", key}});
}

// Keys of the roster the allow list may let through in this parent environment.
std::set<std::string_view> allowedReleases(Lane lane, const std::vector<std::string>& parent) {
  // Holds views of the roster's own static keys, not of the parent's text, so the result does not
  // depend on how long parent lives.
  std::set<std::string_view> allowed;
  std::optional<std::string_view> list;
  for (const std::string& entry : parent) {
    KV kv = SplitKV(entry);
    if (kv.ok && kv.key == kAllowVariable) list = kv.value;
  }
  if (!list) return allowed;
  // Walks the comma-separated items. " NODE_OPTIONS ," yields NODE_OPTIONS and then an empty item,
  // which is skipped. Items that match neither the roster nor a prefix family are ignored without
  // a record.
  std::string_view rest = *list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = system::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      if (const conflictKey* k = rosterKey(item)) {
        if (std::find(kReleasable.begin(), kReleasable.end(), k->key) != kReleasable.end()) {
          allowed.insert(k->key);
        } else {
          recordTelemetry("env_key_allow_refused", lane, k->key);
        }
      } else if (prefixFamily(item) != nullptr) {
        recordTelemetry("env_key_allow_refused", lane, upper(item));
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return allowed;
}

// The value of the last kept entry with key, if any.
std::optional<std::string_view> lastValue(const std::vector<std::string>& kept,
                                          std::string_view key) {
  std::optional<std::string_view> value;
  for (const std::string& entry : kept) {
    KV kv = SplitKV(entry);
    if (kv.ok && kv.key == key) value = kv.value;
  }
  return value;
}

// Notes roster keys that this lane lets through by default. Lanes that strip the key are skipped,
// because Build has already recorded it there as stripped or allowed.
void observePresentRosterKeys(Lane lane, const std::vector<std::string>& kept) {
  for (const conflictKey& k : roster()) {
    if (contains(k.strippedIn, lane)) continue;
    std::optional<std::string_view> v = lastValue(kept, k.key);
    if (v && !v->empty()) recordTelemetry("env_key_observed", lane, k.key);
  }
}

// Notes kept keys under the watched prefixes that the roster does not list. The name is
// upper-cased for the record, so npm_config_cache and NPM_CONFIG_CACHE produce one line.
void observeRetainedKeys(Lane lane, const std::vector<std::string>& kept) {
  std::set<std::string> reported;
  for (const std::string& entry : kept) {
    KV kv = SplitKV(entry);
    if (!kv.ok || kv.value.empty()) continue;
    bool watched = false;
    for (std::string_view p : kObservePrefixes) {
      if (kv.key.compare(0, p.size(), p) == 0) watched = true;
    }
    if (!watched || rosterKey(kv.key) != nullptr) continue;
    // With duplicates the last value decides: npm_config_empty=x followed by npm_config_empty= is
    // not reported.
    std::optional<std::string_view> v = lastValue(kept, kv.key);
    if (!v || v->empty()) continue;
    std::string up = upper(kv.key);
    if (reported.insert(up).second) recordTelemetry("env_key_observed", lane, up);
  }
}

}  // namespace

// The returned views point into entry, which must outlive them. "A=b=c" gives key A and value b=c.
KV SplitKV(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return {entry.substr(0, eq), entry.substr(eq + 1), true};
}

bool registered(Lane lane) { return std::find(kLanes.begin(), kLanes.end(), lane) != kLanes.end(); }

std::vector<std::string> Build(Lane lane, const std::vector<std::string>& parent) {
  if (!registered(lane)) {
    std::string message = "envcontract: unregistered lane " + system::Quote(lane) +
                          " — the lane set is closed (EE-P3); register the lane in "
                          "backend/primitives/envcontract before spawning with it\n";
    // Written straight to standard error because abort() does not flush buffered streams.
    ssize_t ignored = ::write(2, message.data(), message.size());
    (void)ignored;
    std::abort();
  }
  // Must come before the loop, since the allow list may stand after the entries it releases.
  std::set<std::string_view> allowed = allowedReleases(lane, parent);
  std::vector<std::string> kept;
  kept.reserve(parent.size());
  for (const std::string& entry : parent) {
    KV kv = SplitKV(entry);
    if (!kv.ok) {
      // Entries without a usable key cannot match a rule and pass through unchanged.
      kept.push_back(entry);
      continue;
    }
    // Tested before the roster and without consulting the allowed set, so a family key cannot be
    // released.
    if (const conflictPrefix* f = prefixFamily(kv.key); f && contains(f->strippedIn, lane)) {
      recordTelemetry("env_key_stripped", lane, upper(kv.key));
      continue;
    }
    if (const conflictKey* k = rosterKey(kv.key); k && contains(k->strippedIn, lane)) {
      // An allowed key is recorded and then falls through to be kept; otherwise the entry is
      // dropped.
      if (allowed.count(k->key) != 0) {
        recordTelemetry("env_key_allowed", lane, k->key);
      } else {
        recordTelemetry("env_key_stripped", lane, k->key);
        continue;
      }
    }
    kept.push_back(entry);
  }
  // Both scans look at the kept entries, so they report what the child really receives.
  observePresentRosterKeys(lane, kept);
  observeRetainedKeys(lane, kept);
  return kept;
}

void ResetTelemetryForTesting() {
  std::lock_guard<std::mutex> lock(telemetry_mu);
  telemetrySeen().clear();
}

}  // namespace quil::envcontract
