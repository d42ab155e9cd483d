// The control socket of a "quilctl run": the process that owns a lease listens on a private
// socket of its user, so that "quilctl extend" and "quilctl end" from any terminal of that user
// reach the lease through its owner. The guard keeps its rule that only the owner may change a
// lease; this only carries the user's wish to the owner.
#pragma once

#include <memory>
#include <string>

#include "backend/contract/errors/error.h"

namespace quil::quilctl {

// The directory of this user's control sockets: quilctl in the user's runtime directory
// ($XDG_RUNTIME_DIR, else /run/user/UID) when that is the user's own and private, else
// /tmp/quilctl-UID. Created 0700 when missing; refused when it is a symbolic link, another
// user's, or open to others, with an error of one line that says what to do.
Result<std::string> ControlDirectory();

// Whether session is a lease id (32 hex digits), the only names a control socket has.
bool ValidSession(const std::string& session);

// The control socket of the run process that holds the lease session (32 hex digits).
Result<std::string> ControlPath(const std::string& session);

// The listening side, in the run process. Connections from another user are refused.
class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> Listen(const std::string& path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int fd() const { return fd_; }

  // Takes one pending connection and its request line. An empty line when the peer is another
  // user (its connection is closed unanswered) or says nothing in time.
  struct Peer {
    int fd = -1;
    std::string line;
  };
  Peer Accept();
  // Answers a peer with one line and closes its connection.
  static void Answer(Peer& peer, const std::string& line);

 private:
  ControlServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Sends one request line to the socket at path and returns the one-line answer. The error
// "no-control" when nothing listens there.
Result<std::string> ControlAsk(const std::string& path, const std::string& line);

}  // namespace quil::quilctl
