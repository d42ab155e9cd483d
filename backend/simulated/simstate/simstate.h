// Per-user state of the application-side stand-ins (registration, keychain, Wi-Fi, location,
// network path, process activities, opened settings panes). Each user's state lives in a
// private directory <root>/var/db/quil-sim/users/<uid> (0700, owned by the user) as private
// files (0600), replaced atomically. quilsim writes them for the user it is told of; the client
// reads and writes its own user's. A directory or file that is not private or not owned by the
// user is refused, never repaired.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "backend/contract/errors/error.h"

namespace quil::simstate {

// The root under which the state is kept: the build's system root unless set.
std::string Root();
// Replaces the root for this process ("" restores the build's root).
void SetRoot(std::string root);

// <root>/var/db/quil-sim/users/<uid>
std::string UserDir(uid_t uid);

// The file's content, or none when the directory or the file does not exist.
Result<std::optional<std::string>> Read(uid_t uid, const std::string& name);

// Replaces the file with content. Creates the user's directory when missing (and, for root
// writing on behalf of another user, hands directory and file to that user).
Error Write(uid_t uid, const std::string& name, std::string_view content);

// Reads, changes and writes a JSON state file under the user's lock, so that two processes
// changing one file do not lose each other's change. A missing or unreadable-as-JSON file gives
// an empty object to change. Returning an error from change leaves the file as it was.
Error Update(uid_t uid, const std::string& name,
             const std::function<Error(nlohmann::json& state)>& change);

// The JSON object of a state file: an empty object when it is missing or is no JSON object.
Result<nlohmann::json> ReadJSON(uid_t uid, const std::string& name);

// The value under key when it has type T, else fallback; never throws.
template <class T>
T Get(const nlohmann::json& obj, const char* key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return fallback;
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return fallback;
    } else {
      if (!it->is_string()) return fallback;
    }
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace quil::simstate
