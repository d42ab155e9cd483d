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

#include "backend/primitives/fd/fd.h"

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
  return chunk.size();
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

// Moves a descriptor of ours above the standard three, so that putting the streams in place in
// the child can never overwrite one it still needs.
Fd LiftFD(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(lifted);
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

Fd PidFD(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Fd(fd < 0 ? -1 : fd);
}

// Longest single wait, so a cancellation from another thread is noticed promptly.
constexpr int kMaxPollMillis = 100;

class CaptureWriter final : public Writer {
 public:
  explicit CaptureWriter(size_t max) : max_(max) {}
  Result<size_t> Write(std::string_view chunk) override {
    if (chunk.size() > max_ - data.size()) return Error::New("output-too-large");
    data.append(chunk);
    return chunk.size();
  }
  std::string data;

 private:
  size_t max_;
};

// The argument vector, environment and groups of the child, pointing into the command's own
// strings: everything the child needs is built before it starts, since it may not allocate.
struct ChildImage {
  std::vector<char*> argv;
  std::vector<char*> envv;
  char* const* envp = environ;
  std::vector<gid_t> groups;
};

ChildImage BuildImage(Cmd& cmd) {
  ChildImage image;
  for (std::string& a : cmd.args) image.argv.push_back(a.data());
  if (image.argv.empty()) image.argv.push_back(cmd.path.data());
  image.argv.push_back(nullptr);
  if (cmd.env) {
    for (std::string& e : *cmd.env) image.envv.push_back(e.data());
    image.envv.push_back(nullptr);
    image.envp = image.envv.data();
  }
  if (cmd.credential)
    image.groups.assign(cmd.credential->groups.begin(), cmd.credential->groups.end());
  return image;
}

// The descriptors of one run, all above the standard three: the null device for the streams the
// caller does not take, the output pipe when there is a writer, and the status pipe through which
// a child that cannot reach its program says why (exec closes it unused).
struct RunFds {
  Fd null;
  Fd out_read, out_write;
  Fd status_read, status_write;
};

// A close-on-exec pipe with both ends lifted; an end that could not be lifted is left invalid.
Error OpenPipe(Fd& read_end, Fd& write_end) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  read_end = LiftFD(ends[0]);
  write_end = LiftFD(ends[1]);
  return Error();
}

Result<RunFds> OpenRunFds(bool with_output) {
  RunFds fds;
  fds.null = LiftFD(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fds.null) return ErrnoError("open /dev/null", errno);
  if (with_output) QUIL_TRY(OpenPipe(fds.out_read, fds.out_write));
  QUIL_TRY(OpenPipe(fds.status_read, fds.status_write));
  if (!fds.status_read || !fds.status_write || (with_output && (!fds.out_read || !fds.out_write))) {
    return ErrnoError("descriptors", errno);
  }
  return fds;
}

// Starts the child with every signal blocked, so that it runs none of the guard's handlers before
// its dispositions are reset, and closes the child's ends of the descriptors here once it has
// started.
Result<pid_t> Spawn(Cmd& cmd, const ChildImage& image, RunFds& fds) {
  const int out_fd = cmd.output ? fds.out_write.get() : fds.null.get();
  ChildArgs child{cmd.path.c_str(),
                  image.argv.data(),
                  image.envp,
                  fds.null.get(),
                  out_fd,
                  cmd.output && cmd.errors_to_output ? out_fd : fds.null.get(),
                  fds.status_write.get(),
                  cmd.credential ? &*cmd.credential : nullptr,
                  image.groups.data(),
                  image.groups.size(),
                  cmd.dir.empty() ? nullptr : cmd.dir.c_str()};
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = StartChild(&child);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  fds.out_write.reset();
  fds.status_write.reset();
  fds.null.reset();
  if (pid < 0) return ErrnoError("fork", fork_errno);
  // Also from this side, so the group exists before any kill of it can be needed.
  ::setpgid(pid, pid);
  return pid;
}

// Sees one started child through to its end: drains its output into the writer, reads the
// status pipe, notices its exit, and when the context ends first kills its whole group.
class Watch {
 public:
  Watch(pid_t pid, RunFds& fds, Writer* output, const Context& context)
      : pid_(pid),
        pid_fd_(PidFD(pid)),
        out_(std::move(fds.out_read)),
        status_(std::move(fds.status_read)),
        output_(output),
        context_(context) {}

  void Wait() {
    while (!(exited_ && !out_ && !status_)) {
      if (!Step()) break;
    }
  }
  // Reaps the child and says how the run went.
  Error Finish(const std::string& start_text, const std::string& run_text);

 private:
  bool Step();
  int Timeout() const;
  bool ReadStatus();
  bool ReadOutput();
  void PollExit();

  const pid_t pid_;
  Fd pid_fd_;
  Fd out_;
  Fd status_;
  Writer* const output_;
  const Context& context_;
  bool exited_ = false;
  bool lost_ = false;
  std::optional<ChildFailure> failure_;
  Error write_err_;
  Error ctx_err_;
  std::string buf_ = std::string(64 * 1024, '\0');
};

// One wait for whatever comes first; false once the run must stop waiting.
bool Watch::Step() {
  if ((ctx_err_ = context_.Err())) return false;
  pollfd fds[3];
  nfds_t n = 0;
  int out_i = -1, status_i = -1, pid_i = -1;
  if (out_) {
    out_i = static_cast<int>(n);
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (status_) {
    status_i = static_cast<int>(n);
    fds[n++] = {status_.get(), POLLIN, 0};
  }
  if (!exited_ && pid_fd_) {
    pid_i = static_cast<int>(n);
    fds[n++] = {pid_fd_.get(), POLLIN, 0};
  }
  if (::poll(fds, n, Timeout()) < 0) {
    if (errno == EINTR) return true;
    ctx_err_ = ErrnoError("poll", errno);
    return false;
  }
  // An interrupted read is tried again with a fresh wait.
  if (status_i >= 0 && fds[status_i].revents != 0 && !ReadStatus()) return true;
  if (out_i >= 0 && fds[out_i].revents != 0 && !ReadOutput()) return true;
  if (!exited_ && (!pid_fd_ || (pid_i >= 0 && fds[pid_i].revents != 0))) PollExit();
  return true;
}

int Watch::Timeout() const {
  int timeout = kMaxPollMillis;
  if (auto dl = context_.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Steady::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kMaxPollMillis));
  }
  // Without a pidfd the exit is only noticed by asking.
  if (!exited_ && !pid_fd_) timeout = std::min(timeout, 10);
  return timeout;
}

// False when the read was interrupted.
bool Watch::ReadStatus() {
  ChildFailure f{};
  ssize_t got = ::read(status_.get(), &f, sizeof f);
  if (got < 0 && errno == EINTR) return false;
  if (got == static_cast<ssize_t>(sizeof f)) failure_ = f;
  status_.reset();
  return true;
}

// False when the read was interrupted.
bool Watch::ReadOutput() {
  ssize_t got = ::read(out_.get(), buf_.data(), buf_.size());
  if (got < 0 && errno == EINTR) return false;
  if (got <= 0) {
    out_.reset();
    return true;
  }
  std::string_view chunk(buf_.data(), static_cast<size_t>(got));
  Result<size_t> w = output_->Write(chunk);
  Error failed = w.err();
  if (!failed && w.value() != chunk.size()) failed = Error::New("short write");
  if (failed) {
    // Stop reading: the child meets a closed pipe and the run fails with this error.
    write_err_ = Error::Wrap("write output", failed);
    out_.reset();
  }
  return true;
}

// Exit is noticed without reaping, so the child's id (and with it its process group's) stays
// reserved until the group has been dealt with in Finish.
void Watch::PollExit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    // Reaped elsewhere (SIGCHLD ignored): the status is lost, which is no success.
    if (errno == ECHILD) exited_ = lost_ = true;
    return;
  }
  if (info.si_pid == pid_) exited_ = true;
}

Error Watch::Finish(const std::string& start_text, const std::string& run_text) {
  if (ctx_err_) {
    // The deadline passed or the run was released: the whole group goes, also any grandchild
    // still holding the output pipe open.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  int wait_status = 0;
  while (!lost_ && ::waitpid(pid_, &wait_status, 0) < 0) {
    if (errno == EINTR) continue;
    lost_ = true;
  }
  pid_fd_.reset();
  out_.reset();
  status_.reset();

  if (failure_) {
    return ErrnoError(start_text + ": " + StageName(failure_->stage), failure_->err);
  }
  if (ctx_err_) return Error::Wrap(run_text, ctx_err_);
  if (lost_) return Error::Wrap(run_text, Error::New("exit status lost"));
  if (WIFSIGNALED(wait_status)) {
    return Error::Wrap(run_text, Error(std::make_shared<ExitError>(-1, WTERMSIG(wait_status))));
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return Error::Wrap(run_text, Error(std::make_shared<ExitError>(WEXITSTATUS(wait_status), 0)));
  }
  if (write_err_) return Error::Wrap(run_text, write_err_);
  return Error();
}

}  // namespace

Error Cmd::Run() {
  const std::string start_text = "start " + path;
  if (Error err = context.Err()) return Error::Wrap(start_text, err);
  if (path.empty()) return Error::Wrap(start_text, Error::New("empty program path"));

  const ChildImage image = BuildImage(*this);
  Result<RunFds> fds = OpenRunFds(output != nullptr);
  if (fds.err()) return Error::Wrap(start_text, fds.err());
  Result<pid_t> pid = Spawn(*this, image, fds.value());
  if (pid.err()) return Error::Wrap(start_text, pid.err());
  Watch watch(pid.value(), fds.value(), output, context);
  watch.Wait();
  return watch.Finish(start_text, "run " + path);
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

Captured Cmd::Capture(size_t max_bytes) {
  CaptureWriter capture(max_bytes);
  Writer* saved = output;
  output = &capture;
  Error err = Run();
  output = saved;
  return Captured{std::move(capture.data), std::move(err)};
}

Result<std::string> Cmd::Output(size_t max_bytes) {
  Captured captured = Capture(max_bytes);
  if (captured.err) return captured.err;
  return std::move(captured.output);
}

}  // namespace quil::sysproc
