// Every fixed path of the system is found under the build's system root, so a sandbox build
// can run the whole guard without touching the machine's real paths; a normal build's root is
// "/", the machine itself.
#pragma once

#include <string>
#include <string_view>

namespace quil::sysroot {

// The build's system root ("/" for a normal build).
std::string_view Root();

// The fixed path (beginning with "/") as found under root; an empty root or "/" is the machine
// itself.
std::string Under(std::string_view root, std::string_view absolute);

// The fixed path under the build's system root.
std::string Path(std::string_view absolute);

}  // namespace quil::sysroot
