// Account files of a test's own: a child process that sees its own /etc/passwd and /etc/group
// through a private mount namespace, so users and group memberships can be made up without
// changing the machine's accounts. Needs root; meant for the child of a death test.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

namespace quil::testing {

// Whether this process may make a private mount namespace (root, and not forbidden by a
// container), tried in a short-lived child so that this process keeps its own.
inline bool CanUseOwnAccounts() {
  if (::geteuid() != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Puts the calling process in a mount namespace of its own where /etc/passwd and /etc/group are
// the machine's files with the given lines added. The files are written in dir. Changes nothing
// any other process sees.
inline bool UseOwnAccounts(const std::string& dir, const std::string& passwd,
                           const std::string& group) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  for (const auto& [text, target] : {std::pair{passwd, "/etc/passwd"}, {group, "/etc/group"}}) {
    const std::string file = dir + "/" + (target + 5);
    {
      std::ofstream out(file);
      out << std::ifstream(target).rdbuf() << text;
    }
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace quil::testing
