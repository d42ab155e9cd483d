// Connections, listeners and dictionaries of data values between the guard and its clients:
// the operations the listener, the broadcast and the client call path rely on, carried over
// Unix-domain stream sockets named after the service in <root>/var/run/quil-keepawake/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/system/limits.h"
#include "backend/linux/dispatch/dispatch.h"

namespace quil::ipc {

class Connection;

// A dictionary of data values. A received message that expects a reply remembers where from.
class Dictionary {
 public:
  void SetData(const std::string& key, std::string_view bytes) { values_[key] = bytes; }
  // As SetData, taking the bytes over without a copy.
  void TakeData(const std::string& key, std::string&& bytes) { values_[key] = std::move(bytes); }
  // The bytes under key, or none when the key is missing.
  std::optional<std::string_view> GetData(const std::string& key) const;
  const std::map<std::string, std::string>& Values() const { return values_; }
  bool ExpectsReply() const { return expects_reply_; }

 private:
  friend class Connection;
  friend std::optional<Dictionary> CreateReply(const Dictionary& received);
  friend std::string RequestFrame(const Dictionary& message, uint64_t id);
  friend struct Wire;
  std::map<std::string, std::string> values_;
  uint64_t id_ = 0;        // the message's own number on its connection
  uint64_t reply_to_ = 0;  // for a reply: the number of the message it answers
  bool expects_reply_ = false;
};

// The reply dictionary of a received message, or none when the sender expects no reply.
std::optional<Dictionary> CreateReply(const Dictionary& received);

// The bytes on the wire of a message that expects a reply, numbered id: for peers that speak
// the framing over a socket of their own (tests and benchmarks).
std::string RequestFrame(const Dictionary& message, uint64_t id);

enum class EventType { kConnection, kDictionary, kError };

inline constexpr char kErrorConnectionInvalid[] = "connection-invalid";
inline constexpr char kErrorConnectionInterrupted[] = "connection-interrupted";
inline constexpr char kErrorPeerRefused[] = "peer-code-signature-refused";

struct Event {
  EventType type = EventType::kError;
  std::shared_ptr<Connection> connection;  // kConnection: the new connection
  Dictionary dictionary;                   // kDictionary
  std::string error;                       // kError
  // kError for a reply: the message never left this process (the connection was down before it
  // could be written), so no peer can have acted on it and it may be sent again.
  bool undelivered = false;
};

using Handler = std::function<void(const Event&)>;

inline constexpr uint64_t kListenerFlag = 1;
// Frames above kMaxFrameBytes (kMaxRequestFrameBytes for what an accepted connection reads) end
// the connection that sent them. An accepted connection must deliver its first frame, and every
// frame it has begun, within kFrameDeadline, or it is ended: a peer cannot hold a connection open
// by saying nothing.
using system::kFrameDeadline;
using system::kMaxFrameBytes;
using system::kMaxRequestFrameBytes;

// Where the sockets of services live under the root: a directory of their own, the only one in
// /run that the guard's unit lets it write besides the masks' and pmset's.
inline constexpr char kSocketDirectory[] = "/var/run/quil-keepawake";

// The socket path of a service.
std::string ServicePath(std::string_view service);

// Places service sockets in dir instead of <root>/var/run/quil-keepawake (empty: back to the
// default).
void SetSocketDirectory(std::string dir);

// The serial queue that carries the listeners of the process and the connections they accept. A
// connection whose target queue is this one has its events handled as they are read, with no
// hand-off between threads, and a message sent from it is written at once. A connection this
// process makes is read by the caller waiting for a reply on it, or by a watch thread while
// nobody waits, and written by the thread that sends.
dispatch::Queue& IoQueue();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A listener (with kListenerFlag) or a client connection to the named service; events are
  // delivered on queue.
  static std::shared_ptr<Connection> CreateMachService(const std::string& service,
                                                       dispatch::Queue* queue, uint64_t flags);
  ~Connection();

  void SetEventHandler(Handler handler);
  void SetTargetQueue(dispatch::Queue* queue);
  // 0 when accepted; from then on every message from a peer that does not meet the requirement
  // is refused and ends the connection with an error event.
  int SetPeerCodeSigningRequirement(const std::string& requirement);
  void Activate();
  // Ends the connection; an error event follows.
  void Cancel();
  void SendMessage(const Dictionary& message);
  // The handler runs exactly once on queue: with the reply, or with an error event when the
  // connection broke first.
  void SendMessageWithReply(const Dictionary& message, dispatch::Queue* queue, Handler handler);
  // As SendMessageWithReply, and waits until the handler has run or deadline has passed: true
  // when it has run. On a connection this process made, the calling thread reads the reply
  // itself and runs the handler in its turn on queue, on this thread when the queue is idle, so
  // that a request and its reply cross no thread in this process. Past the deadline, the
  // handler still runs on queue when the reply or the error comes.
  bool SendMessageWithReplyAndWait(const Dictionary& message, dispatch::Queue* queue,
                                   Handler handler,
                                   std::chrono::steady_clock::time_point deadline);
  uid_t GetEUID() const;
  pid_t GetPID() const;
  // The peer process's start time in microseconds since the epoch, read when the connection was
  // made (0 when unreadable): with the pid it names the process that connected.
  uint64_t GetPeerStart() const;
  // For a listener: why it could not start listening, or empty while it listens.
  std::string ListenError() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  friend struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil::ipc
