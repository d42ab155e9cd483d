/*
 * Reads a reply's JSON into a ReplyView one member at a time, so a missing or mistyped member
 * costs only its own field. Of takes the status object from StatusOf and passes it to small
 * readers that test the JSON type before calling get, which would throw on a mismatch.
 */
#include "backend/contract/keepawake/reply.h"

namespace quil::keepawake {
namespace {

std::string Text(const JSONDictionary& obj, const char* key) {
  return StringAt(obj, key).value_or("");
}

// Keeps "not reported" apart from false, which BoolAt does not.
std::optional<bool> OptionalBool(const JSONDictionary& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Takes whole numbers only: 5 is read, 5.0 is stored as a floating-point number and gives none.
std::optional<int64_t> OptionalInt(const JSONDictionary& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // A larger unsigned number would turn negative in the conversion: 9223372036854775808, one above
  // INT64_MAX, gives none.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

bool BoolAt(const JSONDictionary& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> StringAt(const JSONDictionary& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result refers into reply or to the shared empty object, so it must not be used after reply
// is gone.
const JSONDictionary& StatusOf(const JSONDictionary& reply) {
  // Created once and never deleted, so references to it stay valid through process exit.
  static const JSONDictionary* empty = new JSONDictionary(JSONDictionary::object());
  if (!reply.is_object()) return *empty;
  auto it = reply.find("status");
  return it != reply.end() && it->is_object() ? *it : *empty;
}

ReplyView ReplyView::Of(const JSONDictionary& reply) {
  ReplyView v;
  v.error = Text(reply, "error");
  const JSONDictionary& s = StatusOf(reply);
  v.phase = Text(s, "phase");
  v.reason = Text(s, "reason");
  v.sessionId = Text(s, "sessionId");
  v.network = Text(s, "network");
  v.supported = BoolAt(s, "supported");
  v.owned = BoolAt(s, "owned");
  v.sleepManaged = BoolAt(s, "sleepManaged");
  // The parser stores non-negative integers as unsigned, so a negative revision fails this test
  // and leaves 0.
  if (auto it = s.find("revision"); it != s.end() && it->is_number_unsigned()) {
    v.revision = it->get<uint64_t>();
  }
  v.deadline = OptionalInt(s, "deadline").value_or(0);
  v.remaining = OptionalInt(s, "remaining").value_or(0);
  if (auto p = s.find("power"); p != s.end() && p->is_object()) {
    system::Power power;
    power.SleepDisabled = BoolAt(*p, "sleepDisabled");
    power.LowPower = OptionalBool(*p, "lowPower");
    power.Percent = OptionalInt(*p, "percent");
    power.Battery = BoolAt(*p, "battery");
    power.Charging = BoolAt(*p, "charging");
    power.Thermal = OptionalInt(*p, "thermal").value_or(0);
    power.LidClosed = OptionalBool(*p, "lidClosed");
    // Set even when the power object has no usable member, so a power object with default values
    // stays distinct from none.
    v.power = power;
  }
  if (auto apps = s.find("apps"); apps != s.end() && apps->is_array()) {
    for (const JSONDictionary& row : *apps) {
      // A row that is no object is skipped; an object without the expected members still becomes a
      // row, with empty texts.
      if (!row.is_object()) continue;
      v.apps.push_back(system::AppRow{Text(row, "bundle"), Text(row, "name"), Text(row, "reason"),
                                      BoolAt(row, "paused")});
    }
  }
  return v;
}

std::vector<std::string> ReplyView::PausedBundles() const {
  std::vector<std::string> out;
  for (const system::AppRow& row : apps) {
    if (row.Paused) out.push_back(row.Bundle);
  }
  return out;
}

}  // namespace quil::keepawake
