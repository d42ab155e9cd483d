// One lease held by "quilctl run": shown while it lasts, changed through the keys and the control
// socket, taken anew when the guard restarts, and ended when the user, the command or the awaited
// process says so.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/primitives/fd/fd.h"
#include "tools/quilctl/args.h"
#include "tools/quilctl/control.h"
#include "tools/quilctl/lease_keeper.h"

namespace quil::quilctl {

// What the run works with, all of it given by its caller.
struct RunEnv {
  LeaseKeeper::Caller call;
  LeaseKeeper::Clock clock;
  FILE* out = stdout;
  FILE* err = stderr;
  // Standard output is a terminal: without a command, the lease is redrawn on one line.
  bool terminal = false;
  // Readable with SIGINT, SIGTERM, SIGHUP and SIGCHLD as a signalfd delivers them.
  int signals = -1;
  // The terminal's keys ("+", "q"), read when it is a terminal.
  int keys = 0;
  // How often the lease is looked at.
  std::chrono::milliseconds tick{1000};
};

// Starts the wrapped command with the signal state of a fresh process; the error number on
// failure.
int Spawn(const std::vector<std::string>& words, pid_t* child);

class KeyReader;

class RunLoop {
 public:
  RunLoop(const Options& o, RunEnv env);
  ~RunLoop();
  // Holds the lease until it ends; the exit status of "run".
  int Run();

 private:
  bool OpenWaited();
  bool WaitedGone() const;
  void OpenControl();
  void Explain(const keepawake::ReplyView& v);
  bool Finish();
  void Display(const keepawake::JSONDictionary& raw);
  void Note(const std::string& text);
  void Extend(int64_t seconds, keepawake::JSONDictionary* answer);
  void EndOnRequest(keepawake::JSONDictionary* answer);
  void ServeControl();
  void OnKey();
  void OnSignal();
  void Refresh();
  void Ended(const LeaseKeeper::Step& step);
  void Unguarded(const LeaseKeeper::Step& step);
  void Loop();
  int64_t Now() const { return env_.clock.wall(); }

  const Options& o_;
  const RunEnv env_;
  FILE* const out_;
  const bool live_;
  LeaseKeeper keeper_;
  bool end_ok_ = false, stop_ = false, dirty_ = false;
  std::string last_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<KeyReader> keys_;
  Fd pidfd_;
  pid_t child_ = -1;
  int child_status_ = 0;
};

}  // namespace quil::quilctl
