// The process, peer and boot operations of the native host, each a call of one probe.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "backend/host/native_host.h"
#include "backend/host/process_probe.h"
#include "backend/primitives/hex/hex.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

// The kernel's process ids are 32-bit integers; a wider value would name another process once
// cut, so it names none.
bool FitsPID(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

Result<std::string> NativeHost::BootID() { return machineBootID(); }

Result<std::vector<Process>> NativeHost::Processes() {
  try {
    return listProcesses(proc, root.empty() ? sysroot::Root() : std::string_view(root));
  } catch (const std::exception&) {
    return Error::New("native-unavailable");
  }
}

// 16 bytes of the kernel's cryptographic generator as 32 lower-case hex digits.
Result<std::string> NativeHost::NewLeaseID() {
  std::array<char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("random source", Error::New(strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return LowerHex(std::string_view(bytes.data(), bytes.size()));
}

Error NativeHost::Signal(const Process& process, bool stop) {
  // A path with a NUL in it names no file the kernel could show for a process.
  if (!FitsPID(process.PID) || !FitsPID(process.Parent) ||
      process.Executable.find('\0') != std::string::npos) {
    return Error::New("process-signal-unverified");
  }
  const int code =
      signalProcess(proc, static_cast<int32_t>(process.PID), static_cast<int32_t>(process.Parent),
                    process.UID, process.Start, process.Executable, stop);
  if (code != 0) return Error::New("process-signal-unverified");
  return Error();
}

bool NativeHost::PeerAlive(const Peer& peer) {
  if (!FitsPID(peer.PID)) return false;
  return processIdentityMatches(proc, static_cast<int32_t>(peer.PID), -1, peer.UID, peer.Start,
                                nullptr);
}

}  // namespace quil::keepawake
