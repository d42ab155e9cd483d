/*
 * Checks the arguments of the "app" subcommand, fills an apps::Application from them and has
 * apps::InstallApplication write it under the sandbox root.
 */
#include "apps.h"

#include <sys/stat.h>

#include <string>

#include "backend/linux/apps/apps.h"

namespace quil::quilsim {

int QuilsimApp(const Args& args) {
  constexpr char kName[] = "app";
  if (args.size() < 4) {
    return Fail(kName,
                "usage: app <root> <bundle-id> <name> <executable> [--browser] [--nodisplay]");
  }
  apps::Application app;
  app.bundle = args[1];
  app.name = args[2];
  app.executable = args[3];
  // Options come after the four fixed arguments, in either order; an unknown one stops the command
  // before anything is installed.
  for (size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--browser") {
      app.schemes = {"http", "https"};
    } else if (args[i] == "--nodisplay") {
      app.regular = false;
    } else {
      return Fail(kName, "unknown option " + args[i]);
    }
  }
  if (app.executable.empty() || app.executable.front() != '/') {
    return Fail(kName, "the executable must be an absolute path: " + app.executable);
  }
  struct stat st {};
  // The path is looked up on the machine itself, not below the sandbox root. stat follows symbolic
  // links, so a link to a regular file is accepted.
  if (::stat(app.executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(kName, "no such program: " + app.executable);
  }
  if (Error err = apps::InstallApplication(args[0], app)) {
    return Fail(kName, err.Text());
  }
  return 0;
}

namespace {
// Registers at program start, before main reads the table.
QUILSIM_SUBCOMMAND(app, "app", "<root> <bundle-id> <name> <executable> [--browser] [--nodisplay]",
                   "installs the desktop entry of an application running the executable",
                   QuilsimApp);
}  // namespace

}  // namespace quil::quilsim
