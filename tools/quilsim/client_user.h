// Shared by quilsim's subcommands for the application-side stand-ins: each works on one user's
// state under the sandbox root, given by name or by number.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quilsim.h"

namespace quil::quilsim {

// The uid of a user name or number, or none.
std::optional<uid_t> ParseUser(const std::string& text);

// Points the stand-ins' state at root and changes the user's state file with change; prints
// the failure as "quilsim <name>: ..." and returns the exit status.
int ChangeUserState(const std::string& name, const std::string& root, uid_t uid,
                    const std::string& file,
                    const std::function<std::string(nlohmann::json& state)>& change);

// The user's state file as JSON (an empty object when missing).
nlohmann::json ReadUserState(const std::string& root, uid_t uid, const std::string& file);

}  // namespace quil::quilsim
