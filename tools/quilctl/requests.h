// The requests quilctl builds from its options, for the one-shot commands and the run loop.
#pragma once

#include <cstdint>
#include <string>

#include "backend/contract/keepawake/reply.h"
#include "tools/quilctl/args.h"

namespace quil::quilctl {

// The hotspot scope of this user when none is given: the effective user id, 64 hex digits.
std::string DefaultScope();
keepawake::JSONDictionary StartRequest(const Options& o);
keepawake::JSONDictionary ExtendRequest(const std::string& session, int64_t seconds);

}  // namespace quil::quilctl
