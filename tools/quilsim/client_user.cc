/*
 * Resolves a user and reads or changes that user's simulated state file, pointing simstate at the
 * root before each access.
 */
#include "client_user.h"

#include <pwd.h>

#include "backend/simulated/simstate/simstate.h"

namespace quil::quilsim {

// At most nine digits are taken as a uid, without checking that the user exists, so the number
// fits and stoul cannot throw. Other text is looked up as a name.
std::optional<uid_t> ParseUser(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 10) {
    return static_cast<uid_t>(std::stoul(text));
  }
  passwd* pw = getpwnam(text.c_str());
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

int ChangeUserState(const std::string& name, const std::string& root, uid_t uid,
                    const std::string& file,
                    const std::function<std::string(nlohmann::json& state)>& change) {
  simstate::SetRoot(root);
  // Kept outside the callback so that its own message is preferred over the error from Update.
  std::string problem;
  Error err = simstate::Update(uid, file, [&](nlohmann::json& state) -> Error {
    problem = change(state);
    return problem.empty() ? Error() : Error::New(problem);
  });
  if (err) return Fail(name, problem.empty() ? err.Text() : problem);
  return 0;
}

nlohmann::json ReadUserState(const std::string& root, uid_t uid, const std::string& file) {
  simstate::SetRoot(root);
  return simstate::ReadJSON(uid, file).value_or(nlohmann::json::object());
}

}  // namespace quil::quilsim
