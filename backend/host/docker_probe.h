// The container probe: whether the lease owner's container engine runs no container, asked of
// the engine's command-line client run as the owner inside a bounded environment, directory,
// time and output size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "backend/engine/engine.h"
#include "backend/primitives/sysproc/sysproc.h"

namespace quil::keepawake {

// The output sink of the probe: keeps the first kLimit bytes of the client's output and notes
// whether more arrived, while taking every chunk whole so that the client is drained to its end
// and never blocked or failed by a short write.
class dockerReply final : public sysproc::Writer {
 public:
  static constexpr size_t kLimit = 1024;
  Result<size_t> Write(std::string_view chunk) override;

  std::string data;
  bool truncated = false;
};

// How the probe runs: the system root its fixed paths are found under, the deadline, and the
// effective user the guard runs as (the probe runs only for a root guard).
struct DockerProbeSettings {
  std::string root;  // empty: the build's system root
  std::chrono::nanoseconds deadline = std::chrono::seconds(3);
  uid_t euid;
};

Result<bool> dockerIdle(const Peer& owner, const DockerProbeSettings& settings);

}  // namespace quil::keepawake
