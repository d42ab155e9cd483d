#include "backend/primitives/sysroot/sysroot.h"

#include "quil/build_config.h"

namespace quil::sysroot {

std::string_view Root() { return QUIL_SYSTEM_ROOT; }

std::string Path(std::string_view absolute) {
  std::string root(Root());
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (absolute.empty() || absolute.front() != '/') root += '/';
  root += absolute;
  return root;
}

}  // namespace quil::sysroot
