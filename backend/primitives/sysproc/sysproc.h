// Every child process of the guard is started here: the program is executed directly from an
// argument vector (never through a shell), under the caller's deadline, with exactly the
// environment, directory and credentials asked for, standard input and error on the null device,
// and no other descriptor of the guard leaking into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace quil::sysproc {

using Steady = std::chrono::steady_clock;

// The error of a run that its context ended: the deadline passed ("deadline-exceeded") or the
// context was cancelled ("canceled"). Recognised by identity through any wrapping.
const Error& ErrDeadlineExceeded();
const Error& ErrCanceled();

// The error of a child that ended unsuccessfully: exit status N ("exit status N") or killed by a
// signal ("signal: N").
class ExitError final : public ErrorNode {
 public:
  ExitError(int exit_status, int signal);
  const std::string& Text() const override { return text_; }

  // The exit status, or -1 when the child was ended by a signal.
  const int exit_status;
  // The terminating signal, or 0 when the child exited.
  const int signal;

 private:
  std::string text_;
};

// A caller's cancellation context: an optional deadline on the monotonic clock and an explicit
// cancellation. Copies share one state, so one deadline can cover several runs, and releasing it
// (Cancel) ends every run still bound to it.
class Context {
 public:
  // No deadline; ends only when cancelled.
  Context();
  static Context WithTimeout(std::chrono::nanoseconds timeout);
  static Context WithDeadline(Steady::time_point deadline);

  std::optional<Steady::time_point> Deadline() const;
  // Empty while the context is live; ErrDeadlineExceeded or ErrCanceled once it has ended.
  Error Err() const;
  // Releases the context: runs bound to it are ended and later runs do not start.
  void Cancel() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where a child's standard output goes. Write accepts a chunk and reports how many of its bytes
// were taken; a short count or an error stops the reading, which closes the pipe under the child
// and fails the run.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view chunk) = 0;
};

// Keeps the first limit bytes of a child's output and notes whether more arrived. Every chunk is
// reported as written in full, so the child is drained to its end and never blocked or failed by
// the limit; the caller decides what truncated output means.
class TruncatingWriter final : public Writer {
 public:
  explicit TruncatingWriter(size_t limit) : limit_(limit) {}
  Result<size_t> Write(std::string_view chunk) override;

  const std::string& data() const { return data_; }
  bool truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string data_;
  bool truncated_ = false;
};

// The identity a child runs under. Groups become its supplementary groups exactly (empty clears
// them); they are set before the group id and the group id before the user id, so a child started
// as root can drop to an ordinary user.
struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// The groups the user of uid holds at login with gid as its group, as initgroups gives them: gid
// and every group of the group database that lists the user's name. A uid without an account has
// gid alone. Looked up here, before a child starts, because the child may only make
// async-signal-safe calls.
Result<std::vector<uint32_t>> LoginGroups(uint32_t uid, uint32_t gid);

// A run's standard output together with how the run ended.
struct Captured {
  std::string output;
  Error err;
};

// One command. Built by CommandContext; the caller then sets what it needs and calls Run once.
struct Cmd {
  // The program, executed as given: an absolute path, no search through PATH.
  std::string path;
  // The argument vector as the child sees it; args[0] is the program's name.
  std::vector<std::string> args;
  // The child's whole environment; absent means this process's own environment unchanged.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty keeps this process's directory.
  std::string dir;
  // The identity to switch to before the program runs; absent keeps this process's identity.
  std::optional<Credential> credential;
  // Receives standard output; null connects it to the null device like the other two streams.
  Writer* output = nullptr;
  // Standard error goes to output as well (when there is one), for a child whose diagnostics are
  // the only account of why it failed.
  bool errors_to_output = false;
  Context context;

  // Starts the child and waits until it has ended and its output has been drained. When the
  // context ends first the child's whole process group is killed. The error names the program:
  // "start <path>: ..." when it never ran, "run <path>: ..." wrapping an ExitError, the context's
  // error, or the output writer's error otherwise.
  Error Run();

  // Run with standard output captured in memory, up to max_bytes; more output fails the run with
  // "output-too-large" rather than letting a runaway child fill the guard's memory. The output of
  // a successful run, or the run's error.
  Result<std::string> Output(size_t max_bytes = kDefaultOutputLimit);
  // Output for a child that answers through its exit status as well as its text: what it wrote
  // comes back whatever the run's error.
  Captured Capture(size_t max_bytes = kDefaultOutputLimit);

  static constexpr size_t kDefaultOutputLimit = size_t{1} << 20;
};

// A command bound to ctx: the program at path with the arguments that follow its name. Nothing
// else is added on this platform; the caller sets env, dir, credential and output.
Cmd CommandContext(Context ctx, std::string path, std::vector<std::string> args);

}  // namespace quil::sysproc
