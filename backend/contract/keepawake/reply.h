// What the guard and its clients say to each other, named once: a typed view of a reply that the
// listener, the client bridge and quilctl read replies through.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/keepawake/method.h"
#include "backend/contract/keepawake/phase.h"
#include "backend/contract/system/records.h"

namespace quil::keepawake {

using JSONDictionary = nlohmann::json;

// A reply ({"status": {...}, "error": "..."}) read leniently: a member that is missing or of
// another type reads as empty, zero or false, as the application treats it.
struct ReplyView {
  std::string phase;
  std::string reason;
  std::string error;
  std::string sessionId;
  std::string network;
  bool supported = false;
  bool owned = false;
  uint64_t revision = 0;
  int64_t deadline = 0;
  int64_t remaining = 0;
  bool sleepManaged = false;
  std::optional<system::Power> power;  // none when the status carries no power object
  std::vector<system::AppRow> apps;

  // The view of a parsed reply; any JSON value is accepted.
  static ReplyView Of(const JSONDictionary& reply);

  bool Failed() const { return !error.empty(); }
  // A lease of this process that runs.
  bool OwnedRunning() const { return owned && phase == kPhaseRunning; }
  // Names of the applications shown paused, in order.
  std::vector<std::string> PausedBundles() const;
};

// Whether key of a JSON object holds true; false when obj is no object or the value no boolean.
bool BoolAt(const JSONDictionary& obj, const char* key);
// The text at key of a JSON object; absent when obj is no object or the value no string.
std::optional<std::string> StringAt(const JSONDictionary& obj, const char* key);
// The "status" object of a reply; an empty object when there is none.
const JSONDictionary& StatusOf(const JSONDictionary& reply);

}  // namespace quil::keepawake
