// Every fixed path of the system is found under the build's system root, so a sandbox build
// can run the whole guard without touching the machine's real paths.
#pragma once

#include <string>
#include <string_view>

namespace quil::sysroot {

// The build's system root ("/" for a normal build).
std::string_view Root();

// The absolute fixed path (beginning with "/") as found under the system root.
std::string Path(std::string_view absolute);

}  // namespace quil::sysroot
