/*
 * Turns replies into printed text and works out why a guard gave no usable answer. Print, Complain
 * and Show all end in Write, which shares one mutex with Flush, so text handed over in a single
 * call is not mixed with another thread's. WhyUnreachable probes from the outside in, from
 * directory to socket file to connection to this executable, and returns at the first finding, so
 * the order of its checks decides which message the user sees.
 */
#include "tools/quilctl/output.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "backend/contract/keepawake/phase.h"
#include "backend/contract/keepawake/wire.h"
#include "backend/linux/ipc/ipc.h"
#include "backend/linux/peers/peers.h"
#include "backend/primitives/fd/fd.h"
#include "tools/quilctl/summary.h"

namespace quil::quilctl {

using keepawake::JSONDictionary;
using keepawake::ReplyView;

namespace {

std::mutex out_mu;

// Whether something accepts connections on the Unix socket at path.
bool Listening(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes: with the 108
  // bytes Linux gives sun_path, 107 characters still fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether this very program meets the guard's requirement; why not when it does not.
std::string InstalledWrongly() {
  char self[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; on
  // failure the message just says "quilctl".
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : "quilctl";
  Result<peers::SignatureRecord> own = peers::OwnRecord();
  const Error judged =
      own.err() ? own.err()
                : peers::CheckExecutable("/proc/self/exe",
                                         {own.value().identifier, own.value().team, std::nullopt});
  // An empty answer lets WhyUnreachable go on to its last, general message.
  if (!judged) return "";
  return "this quilctl (" + exe + ") is not installed the way the guard requires (" +
         judged.Text() +
         "): the guard answers only a copy owned by root and writable by root alone";
}

}  // namespace

// The newline joins the text before the lock is taken, so a line and its end go out together.
void Print(const std::string& line, FILE* to) { Write(line + "\n", to); }

void Write(const std::string& text, FILE* to, bool flush) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fputs(text.c_str(), to);
  if (flush) std::fflush(to);
}

void Flush(FILE* to) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::fflush(to);
}

void Complain(const std::string& message, FILE* to) { Print("quilctl: " + message, to); }

std::string Dump(const JSONDictionary& j) {
  // Indent -1 keeps the dump on one line, and the replace handler substitutes invalid UTF-8 where
  // the default handler would throw.
  return j.dump(-1, ' ', false, JSONDictionary::error_handler_t::replace);
}

void Show(const JSONDictionary& raw, bool json, const std::string& method, FILE* to, int64_t now) {
  if (json) {
    Print(Dump(raw), to);
    return;
  }
  const ReplyView reply = ReplyView::Of(raw);
  if (method == "apps") {
    for (const auto& row : reply.apps) Print(row.Bundle + "\t" + row.Name, to);
    // The error comes after the rows, so a partial list is still shown.
    if (reply.Failed()) Print("error " + reply.error, to);
    return;
  }
  Print(LiveLine(reply, now), to);
  if (!reply.sessionId.empty() && reply.owned) Print("session " + reply.sessionId, to);
}

// No root, no guard, or a guard that will not talk to this copy of quilctl.
std::string WhyUnreachable(const Options& o, const ReplyView& reply) {
  // Any other error, such as "lease-already-exists", is left to speak for itself.
  if (!reply.error.empty() && reply.error != "helper-unavailable" &&
      reply.error != "operation-unverified") {
    return "";
  }
  // A mistyped root also shows as an unregistered guard: the root is named first.
  const std::string socket = ipc::ServicePath(std::string(keepawake::kServiceName) + ".pre");
  const std::string dir = socket.substr(0, socket.rfind('/'));
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return "no guard has run under this root: " + dir + " does not exist" +
           (o.root.empty() ? "" : " (is --root " + o.root + " right?)");
  }
  if (reply.phase == keepawake::kPhaseNeedsRegistration ||
      reply.phase == keepawake::kPhaseNeedsApproval ||
      reply.phase == keepawake::kPhaseUnsupported) {
    return "";  // the summary's reason already says it
  }
  // lstat does not follow a symbolic link, so a link at this path counts as no socket.
  if (lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return "guard not running: nothing listens at " + socket;
  }
  // A socket file can outlive the process that bound it, so only a connection attempt tells
  // whether someone listens.
  if (!Listening(socket)) return "guard not running: " + socket + " refuses connections";
  if (std::string wrong = InstalledWrongly(); !wrong.empty()) return wrong;
  return "the guard listens at " + socket + " but did not answer (" + reply.error + ")";
}

}  // namespace quil::quilctl
