// Provisional: the lease operations are being built; until then every one refuses.
#include "backend/adapters/keepawake/engine.h"

namespace quil::keepawake {
namespace {
// The refusal carries a default snapshot beside the error; quilGuardDispatch puts the engine's
// current snapshot in place of one whose Phase is empty.
Result<system::Snapshot> Refuse() { return {{}, Error::New("unsupported-operation")}; }
}  // namespace

Result<system::Snapshot> Engine::Start(const Peer&, const Config&) { return Refuse(); }
Result<system::Snapshot> Engine::Extend(const Peer&, const std::string&, int64_t) {
  return Refuse();
}
Result<system::Snapshot> Engine::End(const Peer&, const std::string&) { return Refuse(); }
Result<system::Snapshot> Engine::Recover(const Peer&, const std::string&) { return Refuse(); }
// Reports no error and leaves the lease as it is; quilGuardDisconnect ignores the result and runs
// a tick next.
Error Engine::Disconnected(const Peer&, const std::vector<std::string>&) { return {}; }
Result<system::Snapshot> Engine::PrepareHandoff(const Peer&, const std::string&) {
  return Refuse();
}
Result<system::Snapshot> Engine::Handoff(const Peer&, const std::string&, bool) { return Refuse(); }
Result<system::Snapshot> Engine::AbortHandoff(const Peer&, const std::string&) { return Refuse(); }
// Even this empty tick makes quilGuardTick report a snapshot to the lease owner.
Error Engine::Tick() { return {}; }
}  // namespace quil::keepawake
