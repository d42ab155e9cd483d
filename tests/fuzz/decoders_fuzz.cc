// A libFuzzer target over every reader of outside input: requests, journal records, pmset
// output, the build identity marker and the signature section of an executable. scripts/fuzz.sh
// SECONDS builds it (a clang build with -DQUIL_FUZZ=ON) and runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "backend/contract/system/pmset.h"
#include "backend/contract/system/records.h"
#include "backend/host/low_power.h"
#include "backend/journal/journal.h"
#include "backend/linux/peers/peers.h"
#include "backend/primitives/buildidentity/buildidentity.h"
#include "backend/service/daemon_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quil;
  auto req = keepawake::decodeDaemonRequest(text);
  if (!req.err()) {
    // What was accepted must encode and decode to the same request.
    auto again =
        system::DecodeRequest(system::EncodeJSON(req.value()), system::UnknownKeys::kRefuse);
    if (again.err() || !(again.value() == req.value())) __builtin_trap();
  }
  (void)keepawake::DecodeJournalRecord(text);
  (void)system::DecodeProcesses(text, system::UnknownKeys::kIgnore);
  (void)system::DecodePower(text, system::UnknownKeys::kIgnore);
  (void)system::ParseSleepDisabled(text);
  (void)keepawake::BatteryLowPower(text);
  (void)buildidentity::ParseMarker(text);
  (void)system::ProtectedBundle(text);
  // The input as an executable's bytes; a read outside them is the reader's fault.
  (void)peers::RecordOfImage(
      [&](uint64_t offset, std::span<char> out) -> Error {
        if (offset > size || out.size() > size - offset) __builtin_trap();
        std::memcpy(out.data(), data + offset, out.size());
        return {};
      },
      size, "input");
  return 0;
}
