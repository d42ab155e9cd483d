#include "backend/primitives/sysproc/sysproc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

extern char** environ;

namespace quil::sysproc {

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("deadline-exceeded");
  return err;
}

const Error& ErrCanceled() {
  static const Error err = Error::New("canceled");
  return err;
}

ExitError::ExitError(int status, int sig)
    : exit_status(status),
      signal(sig),
      text_(sig != 0 ? "signal: " + std::to_string(sig) : "exit status " + std::to_string(status)) {
}

struct Context::State {
  std::optional<Steady::time_point> deadline;
  std::atomic<bool> canceled{false};
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) {
  return WithDeadline(Steady::now() + timeout);
}

Context Context::WithDeadline(Steady::time_point deadline) {
  Context ctx;
  ctx.state_->deadline = deadline;
  return ctx;
}

std::optional<Steady::time_point> Context::Deadline() const { return state_->deadline; }

Error Context::Err() const {
  if (state_->canceled.load()) return ErrCanceled();
  if (state_->deadline && Steady::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

void Context::Cancel() const { state_->canceled.store(true); }

Result<size_t> TruncatingWriter::Write(std::string_view chunk) {
  const size_t room = limit_ - data_.size();
  if (chunk.size() <= room) {
    data_.append(chunk);
  } else {
    truncated_ = true;
    data_.append(chunk.substr(0, room));
  }
  return {chunk.size(), Error()};
}

Cmd CommandContext(Context ctx, std::string path, std::vector<std::string> args) {
  Cmd cmd;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(path);
  for (std::string& a : args) cmd.args.push_back(std::move(a));
  cmd.path = std::move(path);
  cmd.context = std::move(ctx);
  return cmd;
}

namespace {

// What the child reports through the status pipe when it cannot reach the program.
struct ChildFailure {
  int32_t stage;
  int32_t err;
};

enum Stage : int32_t {
  kStageDup = 1,
  kStageSetpgid,
  kStageGroups,
  kStageGid,
  kStageUid,
  kStageChdir,
  kStageExec,
};

const char* StageName(int32_t stage) {
  switch (stage) {
    case kStageDup:
      return "redirect standard streams";
    case kStageSetpgid:
      return "new process group";
    case kStageGroups:
      return "setgroups";
    case kStageGid:
      return "setgid";
    case kStageUid:
      return "setuid";
    case kStageChdir:
      return "chdir";
    case kStageExec:
      return "exec";
  }
  return "start";
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error ErrnoError(const std::string& what, int err) {
  return Error::Wrap(what, Error::New(ErrnoText(err)));
}

void CloseFD(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor of ours above the standard three, so that putting the streams in place in
// the child can never overwrite one it still needs.
int LiftFD(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

[[noreturn]] void ChildFail(int status_fd, int32_t stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child, in the parent's memory: only async-signal-safe calls until exec.
[[noreturn]] void ChildExec(const char* path, char* const* argv, char* const* envp, int in_fd,
                            int out_fd, int err_fd, int status_fd, const Credential* cred,
                            const gid_t* groups, size_t ngroups, const char* dir) {
  auto fail = [status_fd](int32_t stage) { ChildFail(status_fd, stage); };
  // Handlers are reset by exec, but an ignored signal would stay ignored in the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail(kStageSetpgid);
  const int targets[3] = {in_fd, out_fd, err_fd};
  for (int i = 0; i < 3; ++i) {
    if (::dup2(targets[i], i) < 0) fail(kStageDup);
  }
  if (cred != nullptr) {
    if (::syscall(SYS_setgroups, ngroups, groups) != 0) fail(kStageGroups);
    if (::syscall(SYS_setresgid, cred->gid, cred->gid, cred->gid) != 0) fail(kStageGid);
    if (::syscall(SYS_setresuid, cred->uid, cred->uid, cred->uid) != 0) fail(kStageUid);
  }
  if (dir != nullptr && ::chdir(dir) != 0) fail(kStageChdir);
  // Whatever the guard holds open (journal, lock, sockets) must not reach the program, also a
  // descriptor some library opened without close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > (1 << 20)) max = 1 << 20;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  ChildFail(status_fd, kStageExec);
}

// What the child needs from the parent's memory; built before the child starts.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in_fd, out_fd, err_fd, status_fd;
  const Credential* cred;
  const gid_t* groups;
  size_t ngroups;
  const char* dir;
};

int ChildMain(void* p) {
  const ChildArgs* a = static_cast<const ChildArgs*>(p);
  ChildExec(a->path, a->argv, a->envp, a->in_fd, a->out_fd, a->err_fd, a->status_fd, a->cred,
            a->groups, a->ngroups, a->dir);
}

// Starts the child in this process's memory, as vfork does, and resumes once it has called exec
// or ended: no copy of the address space is made, which for a large caller costs more than the
// program run. The child keeps to its own stack and to async-signal-safe calls until exec.
pid_t StartChild(ChildArgs* args) {
  constexpr size_t kStack = 64 * 1024;
  // The parent is suspended while the child uses the stack, so it can go when clone returns.
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kStack]);
  if (!stack) {
    errno = ENOMEM;
    return -1;
  }
  return ::clone(ChildMain, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, args);
}

int PidFD(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return fd < 0 ? -1 : fd;
}

// Longest single wait, so a cancellation from another thread is noticed promptly.
constexpr int kMaxPollMillis = 100;

class CaptureWriter final : public Writer {
 public:
  explicit CaptureWriter(size_t max) : max_(max) {}
  Result<size_t> Write(std::string_view chunk) override {
    if (chunk.size() > max_ - data.size()) return {0, Error::New("output-too-large")};
    data.append(chunk);
    return {chunk.size(), Error()};
  }
  std::string data;

 private:
  size_t max_;
};

}  // namespace

Error Cmd::Run() {
  const std::string start_text = "start " + path;
  const std::string run_text = "run " + path;
  if (Error err = context.Err()) return Error::Wrap(start_text, err);
  if (path.empty()) return Error::Wrap(start_text, Error::New("empty program path"));

  // Everything the child needs is built before fork: it may not allocate.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(path.data());
  argv.push_back(nullptr);
  std::vector<char*> envv;
  char* const* envp = environ;
  if (env) {
    for (std::string& e : *env) envv.push_back(e.data());
    envv.push_back(nullptr);
    envp = envv.data();
  }
  std::vector<gid_t> groups;
  if (credential) groups.assign(credential->groups.begin(), credential->groups.end());
  const char* dir_c = dir.empty() ? nullptr : dir.c_str();

  int null_fd = LiftFD(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return ErrnoError(start_text + ": open /dev/null", errno);
  int out_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    CloseFD(null_fd);
    CloseFD(out_pipe[0]);
    CloseFD(out_pipe[1]);
    CloseFD(status_pipe[0]);
    CloseFD(status_pipe[1]);
  };
  if (output != nullptr) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return ErrnoError(start_text + ": pipe", e);
    }
    out_pipe[0] = LiftFD(out_pipe[0]);
    out_pipe[1] = LiftFD(out_pipe[1]);
  }
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return ErrnoError(start_text + ": pipe", e);
  }
  status_pipe[0] = LiftFD(status_pipe[0]);
  status_pipe[1] = LiftFD(status_pipe[1]);
  if (null_fd < 0 || status_pipe[0] < 0 || status_pipe[1] < 0 ||
      (output != nullptr && (out_pipe[0] < 0 || out_pipe[1] < 0))) {
    int e = errno;
    close_all();
    return ErrnoError(start_text + ": descriptors", e);
  }

  // Signals stay blocked while the child starts, so it runs none of the guard's handlers before
  // its dispositions are reset.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  ChildArgs child{path.c_str(),
                  argv.data(),
                  envp,
                  null_fd,
                  output ? out_pipe[1] : null_fd,
                  output && errors_to_output ? out_pipe[1] : null_fd,
                  status_pipe[1],
                  credential ? &*credential : nullptr,
                  groups.data(),
                  groups.size(),
                  dir_c};
  pid_t pid = StartChild(&child);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  CloseFD(out_pipe[1]);
  CloseFD(status_pipe[1]);
  CloseFD(null_fd);
  if (pid < 0) {
    close_all();
    return ErrnoError(start_text + ": fork", fork_errno);
  }
  // Also from this side, so the group exists before any kill of it can be needed.
  ::setpgid(pid, pid);

  int pid_fd = PidFD(pid);
  bool exited = false;
  bool lost = false;
  int wait_status = 0;
  std::optional<ChildFailure> failure;
  Error write_err;
  Error ctx_err;
  std::string buf(64 * 1024, '\0');

  // Exit is noticed without reaping, so the child's id (and with it its process group's) stays
  // reserved until the group has been dealt with below.
  auto poll_exit = [&] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // Reaped elsewhere (SIGCHLD ignored): the status is lost, which is no success.
      if (errno == ECHILD) exited = lost = true;
      return;
    }
    if (info.si_pid == pid) exited = true;
  };

  while (!(exited && out_pipe[0] < 0 && status_pipe[0] < 0)) {
    if ((ctx_err = context.Err())) break;
    int timeout = kMaxPollMillis;
    if (auto dl = context.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Steady::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kMaxPollMillis));
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, status_i = -1, pid_i = -1;
    if (out_pipe[0] >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (status_pipe[0] >= 0) {
      status_i = static_cast<int>(n);
      fds[n++] = {status_pipe[0], POLLIN, 0};
    }
    if (!exited && pid_fd >= 0) {
      pid_i = static_cast<int>(n);
      fds[n++] = {pid_fd, POLLIN, 0};
    }
    if (!exited && pid_fd < 0) timeout = std::min(timeout, 10);
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ctx_err = ErrnoError("poll", errno);
      break;
    }
    if (status_i >= 0 && fds[status_i].revents != 0) {
      ChildFailure f{};
      ssize_t got = ::read(status_pipe[0], &f, sizeof f);
      if (got < 0 && errno == EINTR) continue;
      if (got == static_cast<ssize_t>(sizeof f)) failure = f;
      CloseFD(status_pipe[0]);
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      ssize_t got = ::read(out_pipe[0], buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        CloseFD(out_pipe[0]);
      } else {
        std::string_view chunk(buf.data(), static_cast<size_t>(got));
        Result<size_t> w = output->Write(chunk);
        Error failed = w.err();
        if (!failed && w.value() != chunk.size()) failed = Error::New("short write");
        if (failed) {
          // Stop reading: the child meets a closed pipe and the run fails with this error.
          write_err = Error::Wrap("write output", failed);
          CloseFD(out_pipe[0]);
        }
      }
    }
    if (!exited && (pid_fd < 0 || (pid_i >= 0 && fds[pid_i].revents != 0))) poll_exit();
  }

  if (ctx_err) {
    // The deadline passed or the run was released: the whole group goes, also any grandchild
    // still holding the output pipe open.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  while (!lost && ::waitpid(pid, &wait_status, 0) < 0) {
    if (errno == EINTR) continue;
    lost = true;
  }
  CloseFD(pid_fd);
  close_all();

  if (failure) {
    return ErrnoError(start_text + ": " + StageName(failure->stage), failure->err);
  }
  if (ctx_err) return Error::Wrap(run_text, ctx_err);
  if (lost) return Error::Wrap(run_text, Error::New("exit status lost"));
  if (WIFSIGNALED(wait_status)) {
    return Error::Wrap(run_text, Error(std::make_shared<ExitError>(-1, WTERMSIG(wait_status))));
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return Error::Wrap(run_text, Error(std::make_shared<ExitError>(WEXITSTATUS(wait_status), 0)));
  }
  if (write_err) return Error::Wrap(run_text, write_err);
  return Error();
}

Result<std::vector<uint32_t>> LoginGroups(uint32_t uid, uint32_t gid) {
  const std::string who = "groups of user " + std::to_string(uid);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return ErrnoError(who, rc);
  if (found == nullptr) return std::vector<uint32_t>{gid};
  // More groups than the kernel takes would fail the child's setgroups; say so here instead.
  const long most = ::sysconf(_SC_NGROUPS_MAX);
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(entry.pw_name, gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // A list that did not fit comes back with the count it needs.
    if (static_cast<size_t>(n) <= groups.size() || (most > 0 && n > most)) {
      return Error::New(who + ": " + std::to_string(n) + " groups");
    }
    groups.resize(static_cast<size_t>(n));
  }
  return std::vector<uint32_t>(groups.begin(), groups.end());
}

Result<std::string> Cmd::Output(size_t max_bytes) {
  CaptureWriter capture(max_bytes);
  Writer* saved = output;
  output = &capture;
  Error err = Run();
  output = saved;
  return {std::move(capture.data), err};
}

}  // namespace quil::sysproc
