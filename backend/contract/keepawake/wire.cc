/*
 * Writes the code requirement for a peer, reads dictionaries off the wire and builds the
 * stand-alone reply.
 */
#include "backend/contract/keepawake/wire.h"

namespace quil::keepawake {

// The three conditions must hold together: the identifier, a certificate chain anchored at Apple,
// and the team as the leaf certificate's organizational unit.
std::string peerRequirement(const std::string& application, const std::string& team) {
  return "identifier \"" + application +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

std::optional<JSONDictionary> jsonDictionary(std::optional<std::string_view> data) {
  // Size and nesting are checked before the parse, so the parser only gets bounded input.
  if (!data || data->size() > kMaxJSONDictionaryBytes) return std::nullopt;
  if (system::CheckJSONNesting(*data)) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  JSONDictionary j = JSONDictionary::parse(data->begin(), data->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The error stays empty, so ReplyView::Failed is false for this reply; phase and reason carry the
// message.
JSONDictionary fallbackReply(const std::string& phase, const std::string& reason, bool supported) {
  JSONDictionary status = {{"supported", supported},
                           {"phase", phase},
                           {"reason", reason},
                           {"owned", false},
                           {"apps", JSONDictionary::array()},
                           {"network", "not-enabled"},
                           {"revision", 0}};
  return JSONDictionary{{"status", status}, {"error", ""}};
}

}  // namespace quil::keepawake
