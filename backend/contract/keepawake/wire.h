// What both ends of the guard's service rely on besides the records: the service's and the
// application's names, the code requirement a peer must meet, how a dictionary off the wire is
// read, and the reply either end gives when it cannot ask the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/keepawake/reply.h"
#include "backend/contract/system/limits.h"

namespace quil::keepawake {

using system::kMaxJSONDictionaryBytes;

inline constexpr char kServiceName[] = "com.mirdle.quil.keepawake";
inline constexpr char kApplicationIdentifier[] = "com.mirdle.quil";

std::string peerRequirement(const std::string& application, const std::string& team);
// A JSON object of at most kMaxJSONDictionaryBytes and of bounded nesting; none otherwise.
std::optional<JSONDictionary> jsonDictionary(std::optional<std::string_view> data);
JSONDictionary fallbackReply(const std::string& phase, const std::string& reason, bool supported);

}  // namespace quil::keepawake
