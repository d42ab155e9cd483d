// quilsim's "app" subcommand: installs the desktop entry of an application in a sandbox root, so
// that the guard sees the processes running its executable as that application.
#pragma once

#include "quilsim.h"

namespace quil::quilsim {

// app <root> <bundle-id> <name> <executable> [--browser] [--nodisplay]
// --browser makes the application a handler of http and https (a protected application);
// --nodisplay marks it as one without a user interface of its own. Returns the exit status.
int QuilsimApp(const Args& args);

}  // namespace quil::quilsim
