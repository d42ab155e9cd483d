// The guard's exported entries. Each one turns its integers and texts into the records of the
// objects it reaches, and their answers back into malloc'ed texts.
#include "backend/edge/guard/guard_entries.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend/contract/system/native_text.h"
#include "backend/contract/system/records.h"
#include "backend/edge/guard/quil_guard.h"
#include "backend/host/lid_mailbox.h"
#include "backend/host/lid_observer.h"
#include "backend/host/power_probe.h"
#include "backend/host/process_probe.h"
#include "backend/linux/acl/private_acl.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "backend/service/listener.h"
#include "quil/build_config.h"

namespace quil::edge {

using keepawake::GuardService;

// Battery, charging and thermal are written every time; the two optional readings appear only when
// known, so a reader can tell an unknown lid from an open one. An exception becomes null here and
// does not cross into C callers.
char* PowerJSONAt(const std::string& root) {
  try {
    const system::Power p = keepawake::readPower(root);
    nlohmann::json dict = nlohmann::json::object();
    dict["battery"] = p.Battery;
    dict["charging"] = p.Charging;
    dict["thermal"] = p.Thermal;
    if (p.LidClosed) dict["lidClosed"] = *p.LidClosed;
    if (p.Percent) dict["percent"] = *p.Percent;
    return system::MallocJSON(dict);
  } catch (const std::exception&) {
    return nullptr;
  }
}

char* ProcessesJSONAt(const procinfo::ProcFS& proc, std::string_view root) {
  try {
    // A failed listing gives null, which stays distinct from "[]" for a list that was read and is
    // empty.
    Result<std::vector<system::Process>> list = keepawake::listProcesses(proc, root);
    if (list.err()) return nullptr;
    return system::MallocCopy(system::EncodeJSON(list.value()));
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

// Only the value 1 sets the last field; any other integer, not just 0, leaves it false.
keepawake::Peer PeerOf(uint32_t uid, int32_t pid, uint64_t start, int pre) {
  return keepawake::Peer{uid, pid, start, pre == 1};
}

}  // namespace
}  // namespace quil::edge

namespace ka = quil::keepawake;
using quil::edge::GuardService;

extern "C" {

char* quilGuardDispatch(const char* request, uint32_t uid, int32_t pid, uint64_t start, int pre) {
  const ka::Peer caller = quil::edge::PeerOf(uid, pid, start, pre);
  const std::string_view text = request != nullptr ? std::string_view(request) : "";
  GuardService* service = GuardService::Installed();
  // Without an installed service the request still gets an answer, made by DispatchText with no
  // service behind it. A null request is treated as an empty text on both paths.
  const ka::DaemonAnswer a = service != nullptr ? service->Dispatch(text, caller)
                                                : ka::DispatchText(nullptr, caller, nullptr, text);
  return quil::system::MallocCopy(a.text);
}

// Does nothing until a service is installed, as do quilGuardDisconnect and quilGuardServe.
void quilGuardTick(void) {
  if (GuardService* service = GuardService::Installed()) service->Tick();
}

void quilGuardDisconnect(uint32_t uid, int32_t pid, uint64_t start, int pre, const char* session) {
  if (GuardService* service = GuardService::Installed()) {
    service->Disconnect(quil::edge::PeerOf(uid, pid, start, pre),
                        session != nullptr ? std::string(session) : std::string());
  }
}

char* quilGuardAppVersion(void) { return quil::system::MallocCopy(QUIL_VERSION); }

void quilGuardLidEvent(uintptr_t mailbox, int32_t state) {
  ka::LidReading reading;
  // A negative state leaves the reading empty, meaning unknown; 1 is closed and any other value
  // from 0 up is open. quilGuardLidState uses the same numbers in the other direction.
  if (state >= 0) reading = (state == 1);
  ka::LidMailbox::Post(mailbox, reading);
}

int quilGuardDaemonEligible(void) { return ka::DaemonEligible() ? 1 : 0; }

void quilGuardServe(void) {
  if (GuardService* service = GuardService::Installed()) service->Run();
}

void quilGuardNotify(const char* reply, uint32_t uid, int32_t pid, uint64_t start) {
  GuardService* service = GuardService::Installed();
  // Must come before the copy below, since building a std::string from a null pointer is
  // undefined.
  if (reply == nullptr || service == nullptr) return;
  try {
    service->Notify(std::string(reply), uid, pid, start);
  } catch (const std::exception&) {
    // A report that cannot be copied is dropped; the next tick reports again.
  }
}

char* quilGuardPowerJSON(void) {
  return quil::edge::PowerJSONAt(std::string(quil::sysroot::Root()));
}

int32_t quilGuardLidState(void) {
  try {
    const std::optional<bool> closed = ka::readLid(std::string(quil::sysroot::Root()));
    // Unknown and failed readings share -1, so callers cannot tell them apart.
    if (!closed) return -1;
    return *closed ? 1 : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

void* quilGuardWatchLid(uintptr_t mailbox) {
  // Ownership passes to the caller as a bare pointer, which quilGuardUnwatchLid takes back and
  // deletes.
  return ka::QuilLidObserver::Watch(mailbox, std::string(quil::sysroot::Root())).release();
}

void quilGuardUnwatchLid(void* observer) { delete static_cast<ka::QuilLidObserver*>(observer); }

char* quilGuardProcessesJSON(void) {
  const quil::procinfo::ProcFS proc;
  return quil::edge::ProcessesJSONAt(proc, quil::sysroot::Root());
}

int quilGuardSignal(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                    const char* executable, int stop) {
  // Answers with the same code as a process whose identity does not match.
  if (executable == nullptr) return 1;
  const quil::procinfo::ProcFS proc;
  return ka::signalProcess(proc, pid, parent, uid, start, executable, stop != 0);
}

int quilGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start) {
  const quil::procinfo::ProcFS proc;
  // The parent (-1) and the executable (null) are left out of the comparison; process id, user and
  // start time must still agree.
  return ka::processIdentityMatches(proc, pid, -1, uid, start, nullptr) ? 1 : 0;
}

int64_t quilGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start) {
  const quil::procinfo::ProcFS proc;
  const std::optional<uint32_t> gid = ka::peerGroup(proc, pid, uid, start);
  // The wider type keeps the failure value apart from real groups: the largest 32-bit id,
  // 4294967295, stays positive and is never -1.
  return gid ? static_cast<int64_t>(*gid) : -1;
}

char* quilGuardBootID(void) {
  quil::Result<std::string> id = ka::machineBootID();
  if (id.err()) return nullptr;
  return quil::system::MallocCopy(id.value());
}

int quilGuardPrivateACL(int fd) { return quil::acl::Private(fd) ? 1 : 0; }

}  // extern "C"
