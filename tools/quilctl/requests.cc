/*
 * Translates command-line options into the JSON requests that start and extend a lease, filling in
 * defaults where an option was not given.
 */
#include "tools/quilctl/requests.h"

#include <unistd.h>

#include <cstdio>

namespace quil::quilctl {

using keepawake::JSONDictionary;

std::string DefaultScope() {
  // Holds 64 digits and the NUL; user id 1000 becomes 61 zeros followed by 3e8.
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(geteuid()));
  return buf;
}

JSONDictionary StartRequest(const Options& o) {
  JSONDictionary config = {{"seconds", o.seconds.value_or(3600)},
                           {"lowPowerFloor", o.low_power_floor},
                           {"endFloor", o.end_floor},
                           {"apps", o.apps},
                           {"hotspot", o.hotspot},
                           {"ssid", o.ssid.value_or("")}};
  JSONDictionary request = {{"method", "start"}, {"config", config}};
  // The scope is sent only along with a hotspot request; other requests carry no such key.
  if (o.hotspot) request["scope"] = o.scope.value_or(DefaultScope());
  return request;
}

JSONDictionary ExtendRequest(const std::string& session, int64_t seconds) {
  return JSONDictionary{{"method", "extend"}, {"sessionId", session}, {"seconds", seconds}};
}

}  // namespace quil::quilctl
