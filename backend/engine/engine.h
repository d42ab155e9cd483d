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
#include "backend/contract/keepawake/phase.h"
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
  // The id of a new lease: 32 lower-case hex digits nobody can guess, since the id is what
  // proves a later request comes from the lease's own session.
  virtual Result<std::string> NewLeaseID() = 0;

  // Optional operations; a host that offers nothing more keeps these.
  // Forgets any cached power reading, so that the next Power reads the machine afresh.
  virtual void InvalidatePower() {}
  // Whether the owner's container engine runs no containers. A host that cannot tell says so,
  // and a container engine that is not confirmed idle is never paused.
  virtual Result<bool> DockerIdle(const Peer& owner);
  // Whether the tool that changes sleep keeps its own record of what it changed, so that
  // SetSleep(false) undoes exactly that and never a setting somebody else made. Such a host is
  // asked to undo whenever a lease may have changed sleep, whatever the reading says: a change
  // cut short, or one the administrator undid in part, reads as "sleep allowed" while pieces of
  // it remain.
  virtual bool SleepChangesRecorded() const { return false; }
  // Hands what the host recorded of its sleep change to the process that keeps sleep disabled
  // from now on: the setting stays, and the host no longer undoes it. Only a host whose changes
  // are recorded has anything to hand over.
  virtual Error HandOverSleep() { return {}; }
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

// What an operation answers: the state the caller sees once the operation is done, and the
// operation's error (none on success). A failed operation still shows where it left the lease.
struct [[nodiscard]] Answer {
  system::Snapshot status;
  Error err;
};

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
  Answer Start(const Peer& caller, const Config& config);
  Answer Extend(const Peer& caller, const std::string& session, int64_t seconds);
  Answer End(const Peer& caller, const std::string& session);
  Answer Recover(const Peer& caller, const std::string& session);
  Error Disconnected(const Peer& caller, const std::vector<std::string>& sessions);
  Answer PrepareHandoff(const Peer& caller, const std::string& session);
  Answer Handoff(const Peer& caller, const std::string& session, bool enabled);
  Answer AbortHandoff(const Peer& caller, const std::string& session);
  Error Tick();
  // The guard is stopping: the lease, if any, is torn down now with the given reason, so that a
  // stopped guard leaves nothing behind. Returns the teardown's error.
  Error Stop(const std::string& why);
  // With no lease in the journal, nothing the host recorded of a sleep change is ours to keep: a
  // guard that starts undoes what an earlier run left behind (a change cut short by a crash).
  Error ReleaseStraySleep();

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
  Answer answer(const Peer& caller, Error err) QUIL_REQUIRES(mu);
  Error fail(const std::string& reason, Error err) QUIL_REQUIRES(mu);
  // The journal's write-ahead rule: every change of the machine is journaled before it is made
  // (pending) and again once it has been made and read back (claim), and every record goes
  // through one of these steps.
  // pending journals next as the lease to be. Once written it is the lease; a write that is
  // published but unconfirmed is adopted all the same and enters recovery
  // ("journal-durability-unverified"), since the next guard may find it; any other failure
  // leaves the lease as it was. adopted runs whenever next becomes the lease, for the state kept
  // beside it. Returns the write's error.
  Error pending(Lease next, const std::function<void()>& adopted = {}) QUIL_REQUIRES(mu);
  // claim journals the lease as it stands after a change was made, read back or undone. The
  // change stays in memory whatever the write says, so the teardown still sees what was done.
  Error claim() QUIL_REQUIRES(mu);
  // Journals that no lease is held, and lets the lease go only once that is written: a record
  // that may still be found is undone again by the next teardown.
  Error clear() QUIL_REQUIRES(mu);
  // pending of the lease with no hand-off in it.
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
  LeaseState state QUIL_GUARDED_BY(mu);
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
