// The client bridge: the application side of the guard's service. One call routes each request
// to the guard, to the daemon registration or to a local operation; the bridge keeps the last
// trusted status, lets one state-changing request through at a time, keeps a process activity
// open while a lease runs, and keeps the machine joined to the lease's personal hotspot while it
// is offline. A program builds one bridge over its platform and keeps it for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/client/client_hotspot.h"
#include "backend/client/client_platform.h"
#include "backend/contract/keepawake/wire.h"
#include "backend/linux/dispatch/dispatch.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/linux/peers/peers.h"
#include "backend/primitives/sync/mutex.h"

namespace quil::keepawake {

inline constexpr char kClientQueueLabel[] = "com.mirdle.quil.keepawake.client";
inline constexpr char kDaemonPlist[] = "com.mirdle.quil.keepawake.plist";
inline constexpr char kActivityReason[] = "Quil timed task guard";
using system::kMaxAppRows;
using system::kMaxRequestBytes;

// Waits for a guard's socket to be bound anew.
class ListenerWatch {
 public:
  virtual ~ListenerWatch() = default;
  // Returns when the socket changed, after a short look-again interval, or at until.
  virtual void Wait(std::chrono::steady_clock::time_point until) = 0;
};

// How the bridge reaches the guard's sockets.
class GuardTransport {
 public:
  virtual ~GuardTransport() = default;
  // A connection to the named service, not yet activated, whose events run on queue.
  virtual std::shared_ptr<ipc::Connection> Connect(const std::string& service,
                                                   dispatch::Queue* queue) = 0;
  virtual std::unique_ptr<ListenerWatch> WatchListener(const std::string& service) = 0;
};

// The service sockets of this process's socket directory.
std::shared_ptr<GuardTransport> NewNativeGuardTransport();

struct ClientDeps {
  std::shared_ptr<ClientPlatform> platform;
  ClientTimingSource timing;
  std::shared_ptr<ClientTimers> timers;
  std::shared_ptr<GuardTransport> transport;
  // The team this program is signed for as the application; none when it is not so signed.
  std::optional<std::string> team;
};

// What a program runs the bridge over: the platform stand-ins, real time, the service sockets
// and the program's own signature.
ClientDeps NativeClientDeps();

// A request text as an application hands it over: one JSON object in UTF-8, of at most
// kMaxRequestBytes; none for anything else.
std::optional<JSONDictionary> ParseRequest(std::string_view text);
// The reply to what is not a request.
JSONDictionary InvalidRequestReply();
// A reply: the status with the call's own error word.
JSONDictionary ReplyWith(const JSONDictionary& status, const std::string& error);
// The "response" of a reply event as a dictionary, or none.
std::optional<JSONDictionary> ResponseOf(const ipc::Event& ev);

class ClientBridge {
 public:
  explicit ClientBridge(ClientDeps deps);
  // Closes the connections, cancels the timers and runs every queue dry. No call may be under
  // way in another thread.
  ~ClientBridge();
  ClientBridge(const ClientBridge&) = delete;
  ClientBridge& operator=(const ClientBridge&) = delete;

  // One request ({"method": ...}) and its reply.
  JSONDictionary Call(const JSONDictionary& request);
  // The last status the guard gave, without asking it.
  JSONDictionary CachedReply();
  // The daemon's registration as a reply.
  JSONDictionary RegistrationStatus();
  // What a status reply changes on this side: the process activity and the hotspot target.
  void Effects(const JSONDictionary& reply, const std::optional<JSONDictionary>& request);
  // A process activity of user-initiated work that allows idle system sleep, and its end.
  uint64_t BeginProcessActivity(const std::string& reason);
  void EndProcessActivity(uint64_t token);
  ClientHotspot& hotspot() { return *hotspot_; }

 private:
  using Clock = std::chrono::steady_clock;
  // A reply as received, shared by the cache and the call that asked for it rather than copied.
  using SharedReply = std::shared_ptr<const JSONDictionary>;
  struct Slot;
  struct Link;
  struct Waiter;
  struct LegacyAttempt;
  // What one request over one connection came to.
  struct Exchange {
    bool finished = false;     // its reply handler ran in time
    bool undelivered = false;  // the message never left this process
    SharedReply result;
  };

  // Routing and the operations of this side.
  JSONDictionary Route(const JSONDictionary& request, const std::string& text);
  JSONDictionary CachedOrInFlight();
  JSONDictionary InFlight();
  JSONDictionary LocalOperation(const JSONDictionary& request);
  JSONDictionary Apps(JSONDictionary reply);
  JSONDictionary SaveSecret(JSONDictionary reply, const JSONDictionary& request);

  // The pre-release channel: connect, send, wait for the reply, accept it, and after a lost
  // connection ask again or wait for a restarted guard.
  JSONDictionary DaemonCall(const JSONDictionary& request, const std::string& text,
                            const JSONDictionary& registration);
  std::optional<Link> Connect(const Slot& slot);
  std::shared_ptr<Waiter> Send(const Link& link, const JSONDictionary& request,
                               const std::string& text, const Slot& slot,
                               Clock::time_point deadline);
  void OnReply(Waiter& waiter, const ipc::Event& ev, const JSONDictionary& request,
               uint64_t generation, const Slot& slot);
  Exchange Await(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline);
  JSONDictionary Unverified();
  void LoseConnection(uint64_t generation);
  bool AwaitRestart(Clock::time_point deadline, std::unique_ptr<ListenerWatch>& watch);
  JSONDictionary Conclude(const SharedReply& result);
  void ConnectionEvent(uint64_t generation, const ipc::Event& ev);
  std::optional<JSONDictionary> DropConnection(uint64_t generation);
  void MarkDisconnected() QUIL_REQUIRES(mu_);
  // Effects of a reply already viewed.
  void Effects(const JSONDictionary& reply, const ReplyView& view,
               const std::optional<JSONDictionary>& request);
  void AcceptStatus(const SharedReply& reply,
                    const std::optional<JSONDictionary>& request, uint64_t generation);
  uint64_t BeginOperation();
  void EndOperation(uint64_t token);

  // The release channel: one connection per call.
  JSONDictionary LegacyCall(const JSONDictionary& request, const JSONDictionary& registration);
  void SendLegacy(const std::shared_ptr<LegacyAttempt>& attempt,
                  const std::shared_ptr<ipc::Connection>& connection);
  void CompleteLegacy(const std::shared_ptr<LegacyAttempt>& attempt,
                      std::optional<JSONDictionary> result);
  void AcceptLegacyResult(const std::optional<JSONDictionary>& result,
                          const JSONDictionary& request, uint64_t generation);

  const ClientDeps deps_;
  const std::shared_ptr<ClientHotspot> hotspot_;
  std::unique_ptr<dispatch::Queue> queue_;

  sync::Mutex mu_;
  SharedReply cached_ QUIL_GUARDED_BY(mu_);
  uint64_t lastRevision_ QUIL_GUARDED_BY(mu_) = 0;
  bool inFlight_ QUIL_GUARDED_BY(mu_) = false;
  uint64_t operations_ QUIL_GUARDED_BY(mu_) = 0;
  uint64_t token_ QUIL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<ipc::Connection> connection_ QUIL_GUARDED_BY(mu_);
  uint64_t generation_ QUIL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<LegacyAttempt> legacy_ QUIL_GUARDED_BY(mu_);
  // The guard has spoken over the current connection.
  bool reached_ QUIL_GUARDED_BY(mu_) = false;
  // When a connection over which the guard had spoken was lost: until the restart wait has
  // passed from then, a guard that does not listen is taken to be restarting.
  std::optional<std::chrono::steady_clock::time_point> lostAt_ QUIL_GUARDED_BY(mu_);
  // The process activity held while the lease runs; its own lock, as the platform's calls may
  // block.
  sync::Mutex activity_mu_;
  std::optional<uint64_t> activity_ QUIL_GUARDED_BY(activity_mu_);
};

}  // namespace quil::keepawake
