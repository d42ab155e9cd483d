// The guard's service: two listeners (release and pre-release channel) whose peers must meet a
// code requirement, the registry of client connections, the wire format of requests, replies
// and reports, the one-second tick timer that runs only while a lease needs supervision, and the
// dispatcher over the one engine. The program builds one GuardService and installs it; the
// program's exported entries reach the one that is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/keepawake/reply.h"
#include "backend/contract/keepawake/wire.h"
#include "backend/contract/system/limits.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/linux/peers/peers.h"
#include "backend/service/daemon_request.h"

namespace quil::keepawake {

using system::kMaxConnections;
using system::kMaxConnectionsPerUser;

// One accepted client connection and the identity of its peer, verified as it connected.
struct QuilGuardConnection {
  std::shared_ptr<ipc::Connection> connection;
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t start = 0;
  bool dead = false;
  bool pre = false;
  std::optional<std::string> sessionID;
};

using peers::signingTeamIdentifier;
// Whether a build version may serve: N.N.N with an optional "-pre.N" or "-beta.N".
bool ServableVersion(std::string_view version);
int setPeerRequirement(ipc::Connection& connection, const std::string& requirement);
// Records on the connection the session of a "start" that succeeded with a running lease of the
// caller's own; a connection without one never ends a lease by closing.
void recordSession(QuilGuardConnection& record, std::string_view method, const Snapshot& status,
                   const Error& err);

// The payload rejection reply's JSON.
const std::string& payloadRejection();

struct ServiceSettings {
  // The build version: it names the pre-release channel's requirement.
  std::string version;
  // Whether starting a lease is served on the pre-release channel.
  bool prerelease = false;
  // Where reports go; to the owner's open connections when unset.
  std::function<void(const std::string& reply, const Peer& owner)> report;

  static ServiceSettings ForVersion(std::string version);
};

class GuardService {
 public:
  GuardService(std::unique_ptr<Engine> engine, ServiceSettings settings);
  // Closes the listeners and every connection; the tick timer fires into it no more.
  ~GuardService();
  GuardService(const GuardService&) = delete;
  GuardService& operator=(const GuardService&) = delete;

  // The service the exported entries reach, or null.
  static GuardService* Installed();
  // Makes this the installed service; "daemon-already-running" when another one is.
  Error Install();

  // Opens both listeners; false when this process may not serve or a listener cannot start.
  bool Listen();
  // Listens, supervises at once a lease found at start-up, and runs the main run loop. Returns
  // when listening fails, the run loop ends, or SIGTERM or SIGINT stopped the service (Stop).
  void Run();
  // Stops serving for good: no request is served after it, the lease is torn down now with the
  // reason "helper-stopped" and its owner hears the last status, so that a stopped guard leaves
  // nothing behind. Returns the teardown's error.
  Error Stop();
  // Once a signal ended Run: the error of its Stop (empty when everything was undone).
  std::optional<Error> StoppedBySignal() const { return stopped_; }

  Engine* engine() const { return engine_.get(); }

  // The dispatcher: one request text from a peer, its engine operation and its reply.
  DaemonAnswer Dispatch(std::string_view request, const Peer& caller);
  // One supervision step, reported to the lease's owner.
  void Tick();
  // A client connection ended.
  void Disconnect(const Peer& peer, const std::string& session);
  void notifyDaemonStatus(const Peer& owner, const Error& err, const Snapshot& status);
  // Queues a reply text as a report to every open connection of one process; a target that
  // names no process (pid below 2 or start 0) reaches none.
  void Broadcast(std::string reply, uint32_t uid, int32_t pid, uint64_t start);
  // A reply text handed in as a report: the tick timer follows its status, and it is broadcast
  // to the process it names. A text that is no reply is dropped.
  void Notify(std::string reply, uint32_t uid, int32_t pid, uint64_t start);
  // Keeps the tick timer running while the newest status shows a supervised lease.
  void applyStatusToTick(std::string_view phase, std::string_view reason, uint64_t revision);

  bool TickTimerOn() const;
  uint64_t LastAppliedRevision() const;
  size_t RegistrySize() const;

 private:
  struct TickControl;
  using Registry = std::vector<std::shared_ptr<QuilGuardConnection>>;

  void Accept(bool pre_channel, const std::string& requirement, const ipc::Event& ev);
  void HandleConnectionEvent(const std::shared_ptr<QuilGuardConnection>& record,
                             const ipc::Event& ev);
  void HandleMessage(const std::shared_ptr<QuilGuardConnection>& record,
                     const ipc::Dictionary& message);
  void RemoveFromRegistry(const QuilGuardConnection* record);
  // A failure the user must be able to find later, one line on standard error.
  void logFailure(std::string_view what, const Snapshot& status, const Error& err);

  const ServiceSettings settings_;
  std::unique_ptr<Engine> engine_;
  Notifier notifier_;
  // Touched only on the server queue (the transport's own queue).
  std::shared_ptr<Registry> registry_;
  std::vector<std::shared_ptr<ipc::Connection>> listeners_;
  std::shared_ptr<TickControl> tick_;
  // Set on the server queue by Stop; from then on nothing is served.
  bool stopping_ = false;
  std::optional<Error> stopped_;
  std::mutex log_mu_;
  std::string last_logged_;
};

// Whether this process may serve as the guard: it runs as root and carries its signature.
bool DaemonEligible();

// Installs the service and runs it until it stops: "daemon-stopped" then, or
// "daemon-already-running" at once when another service is installed.
Error ServeDaemon(GuardService& service);

}  // namespace quil::keepawake
