#include "backend/adapters/keepawake/daemon_request.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "backend/adapters/keepawake/lid_mailbox.h"
#include "backend/adapters/keepawake/listener.h"
#include "backend/adapters/keepawake/quil_guard.h"
#include "quil/build_config.h"

namespace quil::keepawake {
namespace {

// Written once before the listener starts and only read afterwards.
std::atomic<Engine*> installed{nullptr};

// The listener and the broadcast; tests of the dispatcher put their own in place.
std::atomic<void (*)()> serve_hook{&quilGuardServe};
std::atomic<void (*)(const char*, uint32_t, int32_t, uint64_t)> notify_hook{&quilGuardNotify};

constexpr char kInvalidReply[] = R"({"error":"invalid-reply","status":{"apps":[]}})";

bool ChangesState(const std::string& method) {
  return method == "start" || method == "extend" || method == "end" || method == "recover" ||
         method == "handoff" || method == "handoff-prepare" || method == "handoff-abort";
}

Peer OwnerOf(Engine* engine, const Peer& caller) {
  std::optional<Peer> owner = engine->LeaseOwner();
  if (owner && owner->UID == caller.UID) return *owner;
  return caller;
}

bool SameApartFromRevision(Snapshot a, Snapshot b) {
  a.Revision = 0;
  b.Revision = 0;
  return a == b;
}

char* CopyText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

Peer PeerOf(uint32_t uid, int32_t pid, uint64_t start, int pre) {
  return Peer{uid, pid, start, pre == 1};
}

}  // namespace

Engine* InstalledEngine() { return installed.load(std::memory_order_acquire); }

Result<Request> decodeDaemonRequest(std::string_view text) {
  Result<Request> res;
  if (text.empty() || text.size() > kMaxRequestBytes || text.find('\0') != std::string_view::npos) {
    res.err = Error::New("invalid-request");
    return res;
  }
  Result<Request> decoded = system::DecodeRequest(text, system::UnknownKeys::kRefuse);
  if (decoded.err) {
    res.err = Error::New("invalid-request");
    return res;
  }
  return decoded;
}

Result<Snapshot> dispatchDaemonRequest(Engine* engine, const Peer& caller, const Notifier& notifier,
                                       const Request& req) {
  Result<Snapshot> res;
  if (engine == nullptr) {
    res.value.Phase = "unsupported";
    res.value.Reason = "daemon-unavailable";
    res.err = Error::New("daemon-unavailable");
    return res;
  }
  Peer owner = OwnerOf(engine, caller);
  const Snapshot before = engine->Snapshot(owner);

  const std::string& m = req.Method;
  if (m == "status") {
    res.value = engine->Snapshot(caller);
  } else if (m == "start") {
    res = engine->Start(caller, req.Config);
  } else if (m == "extend") {
    res = engine->Extend(caller, req.SessionID, req.Seconds);
  } else if (m == "end") {
    res = engine->End(caller, req.SessionID);
  } else if (m == "recover") {
    res = engine->Recover(caller, req.SessionID);
  } else if (m == "handoff") {
    res = engine->Handoff(caller, req.SessionID, req.Enabled);
  } else if (m == "handoff-prepare") {
    res = engine->PrepareHandoff(caller, req.SessionID);
  } else if (m == "handoff-abort") {
    res = engine->AbortHandoff(caller, req.SessionID);
  } else {
    res.value = engine->Snapshot(caller);
    res.err = Error::New("unsupported-operation");
  }

  Snapshot after = engine->Snapshot(owner);
  const bool changed = !SameApartFromRevision(before, after);
  if (m == "start" && after.SessionID != before.SessionID) {
    // A new lease belongs to whoever started it, even when another process of the same user
    // owned the one before.
    owner = caller;
    after = engine->Snapshot(caller);
  }
  if (ChangesState(m) && notifier) {
    if (!res.err) {
      notifier(owner, Error(), after);
    } else if (res.value.Phase == kPhaseRecoveryNeeded && changed) {
      notifier(owner, res.err, after);
    }
  }
  return res;
}

namespace testing_only {
// Tests build one engine after another in one process; the daemon never uninstalls.
void UninstallEngine() {
  Engine* engine = installed.exchange(nullptr, std::memory_order_acq_rel);
  // A connection event already running on the server queue may still hold the engine; events
  // after the exchange find none.
  DrainServerQueue();
  delete engine;
}

void SetServiceHooks(void (*serve)(), void (*notify)(const char*, uint32_t, int32_t, uint64_t)) {
  serve_hook = serve != nullptr ? serve : &quilGuardServe;
  notify_hook = notify != nullptr ? notify : &quilGuardNotify;
}
}  // namespace testing_only

Error ServeDaemon(std::unique_ptr<Engine> engine) {
  Engine* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, engine.get(), std::memory_order_acq_rel)) {
    return Error::New("daemon-already-running");
  }
  // The installed engine lives as long as the process: the tick and the listener may still
  // reach it from other threads while the process ends.
  (void)engine.release();
  serve_hook.load()();
  return Error::New("daemon-stopped");
}

std::string EncodeDaemonReply(Snapshot status, const Error& err) {
  Reply reply;
  reply.Status = std::move(status);
  reply.Error = err.Text();
  return system::EncodeJSON(reply);
}

void notifyDaemonStatus(const Peer& owner, const Error& err, const Snapshot& status) {
  std::string text;
  try {
    text = EncodeDaemonReply(status, err);
  } catch (const std::exception&) {
    return;  // nothing is sent when the report cannot be written
  }
  notify_hook.load()(text.c_str(), owner.UID, static_cast<int32_t>(owner.PID), owner.Start);
}

}  // namespace quil::keepawake

using quil::Error;
using quil::Result;
using quil::keepawake::Engine;
using quil::keepawake::Peer;
using quil::keepawake::Snapshot;

extern "C" char* quilGuardDispatch(const char* request, uint32_t uid, int32_t pid, uint64_t start,
                                   int pre) {
  namespace ka = quil::keepawake;
  try {
    const Peer caller = ka::PeerOf(uid, pid, start, pre);
    Engine* engine = ka::InstalledEngine();
    Result<Snapshot> res;
    Result<quil::system::Request> req =
        ka::decodeDaemonRequest(request != nullptr ? std::string_view(request) : "");
    if (req.err) {
      res.err = req.err;
    } else {
      res = ka::dispatchDaemonRequest(engine, caller, ka::notifyDaemonStatus, req.value);
    }
    if (engine != nullptr && res.value.Phase.empty()) res.value = engine->Snapshot(caller);
    return ka::CopyText(ka::EncodeDaemonReply(std::move(res.value), res.err));
  } catch (const std::exception&) {
    return ka::CopyText(ka::kInvalidReply);
  }
}

extern "C" void quilGuardTick(void) {
  namespace ka = quil::keepawake;
  Engine* engine = ka::InstalledEngine();
  if (engine == nullptr) return;
  try {
    const Peer owner = engine->LeaseOwner().value_or(Peer{});
    Error err = engine->Tick();
    ka::notifyDaemonStatus(owner, err, engine->Snapshot(owner));
  } catch (const std::exception&) {
    // Out of memory mid-tick: the next tick supervises again.
  }
}

extern "C" void quilGuardDisconnect(uint32_t uid, int32_t pid, uint64_t start, int pre,
                                    const char* session) {
  namespace ka = quil::keepawake;
  Engine* engine = ka::InstalledEngine();
  if (engine == nullptr) return;
  try {
    (void)engine->Disconnected(ka::PeerOf(uid, pid, start, pre),
                               {session != nullptr ? std::string(session) : std::string()});
  } catch (const std::exception&) {
    // The tick below still supervises the owner's liveness.
  }
  quilGuardTick();
}

extern "C" char* quilGuardAppVersion(void) { return quil::keepawake::CopyText(QUIL_VERSION); }

extern "C" void quilGuardLidEvent(uintptr_t mailbox, int32_t state) {
  quil::keepawake::LidMailbox* box = quil::keepawake::LidMailbox::Find(mailbox);
  if (box == nullptr) {
    // A handle that names no mailbox is a programming error; writing through it would corrupt
    // memory, so the process stops here.
    std::abort();
  }
  quil::keepawake::LidReading reading;
  if (state >= 0) reading = (state == 1);
  (void)box->TryTake();
  box->Offer(reading);
}
