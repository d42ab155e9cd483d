// The container probe of the native host. The engine's client runs as the lease owner, never as
// root: the owner's user, the owner's effective group and the groups the owner holds at login
// (users often reach the container engine through a group of its own), a fixed environment
// filtered for the "system_probe" lane, an empty working directory, a deadline and a bounded
// reply.
#include "backend/host/docker_probe.h"

#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "backend/host/native_host.h"
#include "backend/host/process_probe.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/sysroot/sysroot.h"

namespace quil::keepawake {
namespace {

constexpr char kClient[] = "/usr/bin/docker";
constexpr char kEmptyDir[] = "/var/empty";
constexpr char kSocket[] = "/var/run/docker.sock";

std::string Fixed(const std::string& root, const char* absolute) {
  return root.empty() ? sysroot::Path(absolute) : sysroot::Under(root, absolute);
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Releases the deadline on every way out of the probe.
class Release {
 public:
  explicit Release(const sysproc::Context& ctx) : ctx_(ctx) {}
  ~Release() { ctx_.Cancel(); }

 private:
  const sysproc::Context& ctx_;
};

}  // namespace

Result<size_t> dockerReply::Write(std::string_view chunk) {
  size_t room = kLimit - data.size();
  if (chunk.size() <= room) {
    data.append(chunk);
  } else {
    truncated = true;
    data.append(chunk.substr(0, room));
  }
  return chunk.size();
}

Result<bool> dockerIdle(const Peer& owner, const DockerProbeSettings& settings) {
  const Error unverified = Error::New("container-status-unverified");
  if (settings.euid != 0 || owner.UID == 0) return unverified;
  if (owner.PID < INT32_MIN || owner.PID > INT32_MAX) {
    return Error::New("owner-unverified");
  }
  const procinfo::ProcFS proc;
  const std::optional<uint32_t> group =
      peerGroup(proc, static_cast<int32_t>(owner.PID), owner.UID, owner.Start);
  if (!group) return Error::New("owner-unverified");

  sysproc::Context ctx = sysproc::Context::WithTimeout(settings.deadline);
  Release release(ctx);
  // The client sees the fixed places of the system root; the tool directories of PATH are the
  // machine's own, which a sandbox root does not hold.
  const std::string empty_dir = Fixed(settings.root, kEmptyDir);
  std::vector<std::string> fixed = {
      "PATH=/usr/bin:/bin",
      "HOME=" + empty_dir,
      "DOCKER_HOST=unix://" + Fixed(settings.root, kSocket),
  };
  dockerReply reply;
  sysproc::Cmd cmd = sysproc::CommandContext(ctx, Fixed(settings.root, kClient), {"ps", "--quiet"});
  cmd.env = envcontract::Build(envcontract::kLaneSystemProbe, fixed);
  cmd.dir = empty_dir;
  Result<std::vector<uint32_t>> groups = sysproc::LoginGroups(owner.UID, *group);
  if (groups.err()) return unverified;
  cmd.credential = sysproc::Credential{owner.UID, *group, std::move(groups).value()};
  cmd.output = &reply;
  if (Error err = cmd.Run(); err || reply.truncated) return unverified;

  std::string_view out = reply.data;
  while (!out.empty() && Space(out.front())) out.remove_prefix(1);
  while (!out.empty() && Space(out.back())) out.remove_suffix(1);
  return out.empty();
}

Result<bool> NativeHost::DockerIdle(const Peer& owner) {
  return dockerIdle(owner, DockerProbeSettings{root, std::chrono::seconds(3), geteuid()});
}

}  // namespace quil::keepawake
