// Every fixed path of the system is found under the build's system root, so a sandbox build
// can run the whole guard without touching the machine's real paths. Fixed paths that the guard
// inherited from macOS and that have a home of their own on Linux are moved there by one table,
// the same one for a sandbox and for a machine.
#pragma once

#include <string>
#include <string_view>

namespace quil::sysroot {

// The build's system root ("/" for a normal build).
std::string_view Root();

// The Linux home of a fixed path: the path with the longest macOS prefix of the table replaced
// by its Linux counterpart, or the path unchanged when no entry covers it.
std::string Local(std::string_view absolute);

// The fixed path (beginning with "/"), moved to its Linux home, as found under root; an empty
// root or "/" is the machine itself.
std::string Under(std::string_view root, std::string_view absolute);

// The fixed path under the build's system root.
std::string Path(std::string_view absolute);

}  // namespace quil::sysroot
