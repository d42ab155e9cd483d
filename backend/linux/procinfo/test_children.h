// Real child processes for tests: forked, optionally as an unprivileged user, killed and
// collected when the test lets go of them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quil::procinfo::testing {

struct Creds {
  uid_t uid;
  gid_t gid;
};

// The unprivileged account tests run children as.
inline Creds Nobody() {
  Creds c{65534, 65534};
  if (struct passwd* pw = getpwnam("nobody")) {
    c.uid = pw->pw_uid;
    c.gid = pw->pw_gid;
  }
  return c;
}

// Drops to creds in a forked child; only system calls, as befits the child of a fork.
inline bool DropTo(const Creds& creds) {
  gid_t groups[1] = {creds.gid};
  return setgroups(1, groups) == 0 && setresgid(creds.gid, creds.gid, creds.gid) == 0 &&
         setresuid(creds.uid, creds.uid, creds.uid) == 0;
}

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      Kill();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }
  ~Child() { Kill(); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Kills and collects the child; nothing when it is already collected.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }

  // Collects the child and returns its wait status.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // Leaves the child a zombie: waits until it has exited without collecting it.
  void WaitExitedUncollected() {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
};

// Forks a child that runs fn (which should end in exec or _exit); the parent returns at once.
inline Child Fork(std::optional<Creds> creds, const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (creds && !DropTo(*creds)) _exit(126);
    fn();
    _exit(0);
  }
  return Child(pid);
}

// Execs argv[0] with argv in a forked child (as creds when given) and returns once the exec has
// happened; an empty Child when it failed.
inline Child Exec(std::optional<Creds> creds, const std::vector<std::string>& argv) {
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) return Child();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child = Fork(std::nullopt, [&] {
    close(sync[0]);
    if (!creds || DropTo(*creds)) execv(args[0], args.data());
    char failed = 1;
    (void)!write(sync[1], &failed, 1);
    _exit(127);
  });
  close(sync[1]);
  char byte;
  ssize_t n;
  while ((n = read(sync[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(sync[0]);
  if (n != 0) child.Kill();
  return child;
}

}  // namespace quil::procinfo::testing
