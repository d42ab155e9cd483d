// quilsim sets up and drives a sandbox root: each subcommand ("init", "battery", "lid", ...) is
// one function registered in the table below from its own source file, so a new subcommand is a
// new file in this folder and nothing else:
//
//   namespace quil::quilsim {
//   namespace {
//   int App(const Args& args) { ... return 0; }
//   QUILSIM_SUBCOMMAND(app, "app", "<root> install <bundle-id> <name> <exec>",
//                      "installs a desktop entry", App);
//   }  // namespace
//   }  // namespace quil::quilsim
//
// Every subcommand takes the sandbox root as its first argument.
#pragma once

#include <string>
#include <vector>

namespace quil::quilsim {

// The arguments after the subcommand's name.
using Args = std::vector<std::string>;

struct Subcommand {
  const char* name;
  const char* usage;  // the arguments, shown in the help
  const char* help;   // one line
  int (*run)(const Args& args);
};

// Adds a subcommand to the table; returns true so it can initialise a static flag.
bool Register(const Subcommand& sub);
// The table, in name order.
std::vector<Subcommand> Subcommands();

#define QUILSIM_SUBCOMMAND(id, name, usage, help, fn)   \
  [[maybe_unused]] const bool quilsim_registered_##id = \
      ::quil::quilsim::Register(::quil::quilsim::Subcommand{name, usage, help, fn})

// Left in a root by init; every other subcommand works only on a root that has it, so a
// mistyped root is refused instead of grown into a tree of its own.
inline constexpr char kRootMarker[] = "/.quilsim-root";

// Prints "quilsim <name>: <message>" to standard error and returns the usage exit status (2).
int Fail(const std::string& name, const std::string& message);

// root + absolute ("/sys/class/...").
std::string Under(const std::string& root, const std::string& absolute);

// Helpers that report the first failure in *error and return false.
bool MakeDirs(const std::string& path, unsigned mode, std::string* error);
// Replaces path atomically with content (temporary file, fsync, rename), mode applied.
bool WriteFile(const std::string& path, const std::string& content, unsigned mode,
               std::string* error);
// Removes path and everything below it; a missing path is no error.
bool RemoveAll(const std::string& path, std::string* error);

}  // namespace quil::quilsim
