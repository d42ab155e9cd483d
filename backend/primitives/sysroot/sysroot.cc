#include "backend/primitives/sysroot/sysroot.h"

#include "quil/system_root.h"

namespace quil::sysroot {
namespace {

struct Home {
  std::string_view macos_path;
  std::string_view linux_path;
};

// Only paths with no equivalent of the same name on Linux are listed; /usr/bin/pmset and
// /var/run (a link to /run on Linux) keep their names.
constexpr Home kHomes[] = {
    {"/private/var/db/QuilKeepAwake", "/var/lib/quil-keepawake"},
    {"/private/var/empty", "/var/empty"},
    {"/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/bin/docker"},
};

// Whether prefix is path itself or one of its parent directories.
bool Covers(std::string_view prefix, std::string_view path) {
  return path.substr(0, prefix.size()) == prefix &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

std::string_view Root() { return QUIL_SYSTEM_ROOT; }

std::string Local(std::string_view absolute) {
  const Home* best = nullptr;
  for (const Home& h : kHomes) {
    if (Covers(h.macos_path, absolute) &&
        (best == nullptr || h.macos_path.size() > best->macos_path.size())) {
      best = &h;
    }
  }
  if (best == nullptr) return std::string(absolute);
  return std::string(best->linux_path) + std::string(absolute.substr(best->macos_path.size()));
}

std::string Under(std::string_view root, std::string_view absolute) {
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  const std::string local = Local(absolute);
  if (local.empty() || local.front() != '/') out += '/';
  out += local;
  return out;
}

std::string Path(std::string_view absolute) { return Under(Root(), absolute); }

}  // namespace quil::sysroot
