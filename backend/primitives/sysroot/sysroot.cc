/*
 * Joins a path onto a root as plain text: trailing slashes go first, so "/tmp/box/" and "/usr"
 * give "/tmp/box/usr", and "/" adds nothing.
 */
#include "backend/primitives/sysroot/sysroot.h"

#include "quil/system_root.h"

namespace quil::sysroot {

std::string_view Root() { return QUIL_SYSTEM_ROOT; }

std::string Under(std::string_view root, std::string_view absolute) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}

std::string Path(std::string_view absolute) { return Under(Root(), absolute); }

}  // namespace quil::sysroot
