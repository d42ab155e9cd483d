// The state machine of the one keep-awake lease. Every reading and change of the machine goes
// through Host and every durable record through Journal; the engine itself touches neither the
// operating system nor the disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/errors/error.h"
#include "backend/contract/keepawake/reply.h"
#include "backend/contract/system/records.h"
#include "backend/primitives/sync/mutex.h"

namespace quil::keepawake {

using system::AppRow;
using system::Config;
using system::Lease;
using system::Peer;
using system::Process;
using system::Snapshot;

// A point in time read from two clocks at once: the wall clock gives the journal's Unix seconds,
// while deadlines are compared on a clock that keeps counting while the machine sleeps, so a
// lease never outlives its deadline after a forced sleep. The zero Time means "not set".
class Time {
 public:
  using Duration = std::chrono::nanoseconds;

  constexpr Time() = default;
  constexpr Time(Duration wall_since_epoch, Duration since_boot)
      : wall_(wall_since_epoch), boot_(since_boot), set_(true) {}

  bool IsZero() const { return !set_; }
  // Whole seconds of the wall clock since the Unix epoch.
  int64_t Unix() const;
  Duration Wall() const { return wall_; }
  Duration Boot() const { return boot_; }
  Time Add(Duration d) const { return Time(wall_ + d, boot_ + d); }
  // Elapsed time from other to this on the boot clock.
  Duration Since(const Time& other) const { return boot_ - other.boot_; }
  bool Before(const Time& other) const { return boot_ < other.boot_; }
  bool After(const Time& other) const { return boot_ > other.boot_; }

 private:
  Duration wall_{0};
  Duration boot_{0};
  bool set_ = false;
};

using Clock = std::function<Time()>;

// The system's clock: wall time and CLOCK_BOOTTIME.
Time SystemNow();

// The engine's view of the machine. Every operation is called with the engine's lock held.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::string> BootID() = 0;
  virtual bool PeerAlive(const Peer& peer) = 0;
  virtual Result<system::Power> Power() = 0;
  virtual Result<std::vector<Process>> Processes() = 0;
  virtual Error SetLowPower(bool on) = 0;
  virtual Error SetSleep(bool disabled) = 0;
  virtual Error Signal(const Process& process, bool stop) = 0;
};

// Optional host operations; the engine asks at run time whether its host offers them.
class PowerInvalidator {
 public:
  virtual ~PowerInvalidator() = default;
  virtual void InvalidatePower() = 0;
};

class DockerProber {
 public:
  virtual ~DockerProber() = default;
  virtual Result<bool> DockerIdle(const Peer& owner) = 0;
};

// The durable lease store.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual Result<std::optional<Lease>> Load() = 0;
  virtual Error Save(const std::optional<Lease>& lease) = 0;
};

// The one error value pause returns when it finds the lid open; recognised by identity.
const Error& ErrLidStateChanged();

class Engine;

// Builds the engine over the journal's last record; a lease left behind by an earlier run is
// adopted only to be undone. The clock defaults to SystemNow.
Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<Host> host,
                                          std::shared_ptr<Journal> journal, Clock clock = {});

// Pure planning helpers.
bool ProtectedProcess(const Process& process);
struct PausePlan {
  std::vector<Process> pause;
  std::vector<AppRow> rows;
};
PausePlan PlanPause(const std::vector<Process>& processes, const Peer& owner,
                    const std::vector<std::string>& apps, std::optional<bool> docker_idle);
std::vector<Process> annotatePauseApps(std::vector<Process> processes,
                                       const std::vector<std::string>& apps);

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  system::Snapshot Snapshot(const Peer& peer);
  Result<system::Snapshot> Start(const Peer& caller, const Config& config);
  Result<system::Snapshot> Extend(const Peer& caller, const std::string& session, int64_t seconds);
  Result<system::Snapshot> End(const Peer& caller, const std::string& session);
  Result<system::Snapshot> Recover(const Peer& caller, const std::string& session);
  Error Disconnected(const Peer& caller, const std::vector<std::string>& sessions);
  Result<system::Snapshot> PrepareHandoff(const Peer& caller, const std::string& session);
  Result<system::Snapshot> Handoff(const Peer& caller, const std::string& session, bool enabled);
  Result<system::Snapshot> AbortHandoff(const Peer& caller, const std::string& session);
  Error Tick();

  // The owner of the current lease, read under the lock; none without a lease.
  std::optional<Peer> LeaseOwner();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<Host>, std::shared_ptr<Journal>,
                                                   Clock);
  friend class EngineTestPeer;

  Engine(std::shared_ptr<Host> host, std::shared_ptr<Journal> journal, Clock clock);

  // Internal steps; the lock is held.
  system::Snapshot snapshot(const Peer& peer) QUIL_REQUIRES(mu);
  // An operation's reply: its error, and the state as the caller sees it after the operation.
  Result<system::Snapshot> answer(const Peer& caller, Error err) QUIL_REQUIRES(mu);
  Error fail(const std::string& reason, Error err) QUIL_REQUIRES(mu);
  // Saves copy and makes it the lease. A write that is published but unconfirmed is adopted all
  // the same and enters recovery ("journal-durability-unverified"); any other failure leaves the
  // lease as it was. Returns the save's error.
  Error saveAdopting(Lease copy) QUIL_REQUIRES(mu);
  // Saves the lease with no hand-off pending, as saveAdopting does.
  Error withdrawHandoff() QUIL_REQUIRES(mu);
  Error end(const std::string& reason) QUIL_REQUIRES(mu);
  Error restoreLowPower() QUIL_REQUIRES(mu);
  Error pause() QUIL_REQUIRES(mu);
  Error resume() QUIL_REQUIRES(mu);
  void updateRecoveryRows(const std::vector<Process>& remaining) QUIL_REQUIRES(mu);

  sync::Mutex mu;
  std::shared_ptr<Host> host;
  std::shared_ptr<Journal> journal;
  Clock now;
  std::optional<Lease> lease QUIL_GUARDED_BY(mu);
  std::string phase QUIL_GUARDED_BY(mu) = kPhaseOff;
  std::string reason QUIL_GUARDED_BY(mu);
  system::Power power QUIL_GUARDED_BY(mu);
  std::vector<AppRow> rows QUIL_GUARDED_BY(mu);
  int64_t unreadable QUIL_GUARDED_BY(mu) = 0;
  uint64_t revision QUIL_GUARDED_BY(mu) = 0;
  Time expires QUIL_GUARDED_BY(mu);
  bool lidKnown QUIL_GUARDED_BY(mu) = false;
  bool lidClosed QUIL_GUARDED_BY(mu) = false;
  Time retryAt QUIL_GUARDED_BY(mu);
  bool manual QUIL_GUARDED_BY(mu) = false;
};

}  // namespace quil::keepawake
