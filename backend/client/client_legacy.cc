// Legacy calls over the release channel: one connection per call, whose result is kept only when
// it names a known phase.
#include "backend/client/client.h"

namespace quil::keepawake {

// One legacy call over its own connection. Its connection, result and end are the bridge's,
// under the bridge's lock.
struct ClientBridge::LegacyAttempt {
  JSONDictionary request;
  bool changing = false;
  uint64_t operation = 0;
  uint64_t generation = 0;
  std::shared_ptr<ipc::Connection> connection;
  bool finished = false;
  std::optional<JSONDictionary> result;
  dispatch::Semaphore done;
};

JSONDictionary ClientBridge::LegacyCall(const JSONDictionary& request,
                                        const JSONDictionary& registration) {
  auto attempt = std::make_shared<LegacyAttempt>();
  attempt->request = request;
  attempt->changing = StringAt(request, "method").value_or("") != "legacy-status";
  if (attempt->changing && (attempt->operation = BeginOperation()) == 0) return InFlight();
  std::shared_ptr<ipc::Connection> connection =
      deps_.transport->Connect(kServiceName, queue_.get());
  if (connection->SetPeerCodeSigningRequirement(peerRequirement(kServiceName, *deps_.team)) != 0) {
    EndOperation(attempt->operation);
    connection->Cancel();
    return ReplyWith(StatusOf(registration), "invalid-code-requirement");
  }
  {
    sync::MutexLock lock(mu_);
    attempt->connection = connection;
    if (attempt->changing) legacy_ = attempt;
    attempt->generation = generation_;
  }
  // The attempt, its connection and this handler hold each other until the first completion,
  // which drops the connection and replaces the handler.
  connection->SetEventHandler([this, attempt](const ipc::Event& ev) {
    if (ev.type == ipc::EventType::kError) CompleteLegacy(attempt, std::nullopt);
  });
  connection->Activate();
  SendLegacy(attempt, connection);
  const bool done = attempt->done.Wait(deps_.timing().call_wait);
  if (!done && !attempt->changing) connection->Cancel();  // its error event completes it
  std::optional<JSONDictionary> result;
  if (done) {
    sync::MutexLock lock(mu_);
    result = attempt->result;
  }
  if (!result) return ReplyWith(StatusOf(registration), "operation-unverified");
  return *result;
}

void ClientBridge::SendLegacy(const std::shared_ptr<LegacyAttempt>& attempt,
                              const std::shared_ptr<ipc::Connection>& connection) {
  JSONDictionary copy = attempt->request;
  const std::string method = StringAt(copy, "method").value_or("");
  if (method == "legacy-status") copy["method"] = "status";
  if (method == "legacy-recover") copy["method"] = "recover";
  std::string text;
  try {
    text = copy.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
  } catch (const std::exception&) {
    CompleteLegacy(attempt, std::nullopt);
    return;
  }
  ipc::Dictionary message;
  message.SetData("request", text);
  connection->SendMessageWithReply(message, queue_.get(), [this, attempt](const ipc::Event& ev) {
    CompleteLegacy(attempt, ResponseOf(ev));
  });
}

// Runs at most once per attempt, whichever of reply, error or time-out comes first.
void ClientBridge::CompleteLegacy(const std::shared_ptr<LegacyAttempt>& attempt,
                                  std::optional<JSONDictionary> result) {
  {
    sync::MutexLock lock(mu_);
    if (attempt->finished) return;
    attempt->finished = true;
    attempt->result = result;
    if (legacy_ == attempt) legacy_.reset();
  }
  if (attempt->changing) AcceptLegacyResult(result, attempt->request, attempt->generation);
  EndOperation(attempt->operation);
  std::shared_ptr<ipc::Connection> conn;
  {
    sync::MutexLock lock(mu_);
    conn = std::move(attempt->connection);
  }
  if (conn) {
    conn->SetEventHandler([](const ipc::Event&) {});
    conn->Cancel();
  }
  attempt->done.Signal();
}

void ClientBridge::AcceptLegacyResult(const std::optional<JSONDictionary>& result,
                                      const JSONDictionary& request, uint64_t generation) {
  const std::string method = StringAt(request, "method").value_or("");
  if (method == "legacy-status" || method == "handoff-prepare" || !result) return;
  if (isKnownPhase(ReplyView::Of(*result).phase)) {
    AcceptStatus(std::make_shared<const JSONDictionary>(*result), request, generation);
  }
}

}  // namespace quil::keepawake
