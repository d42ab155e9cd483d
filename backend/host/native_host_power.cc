// NativeHost's power operations: the power probe on every call, the two pmset readings
// cached for five seconds, and the pmset runs that change sleep and low-power mode.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "backend/contract/system/pmset.h"
#include "backend/host/low_power.h"
#include "backend/host/native_host.h"
#include "backend/host/power_probe.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/sysproc/sysproc.h"
#include "backend/primitives/sysroot/sysroot.h"

extern char** environ;

namespace quil::keepawake {
namespace {

constexpr std::chrono::seconds kPmsetDeadline(5);
// Enough for every line pmset writes about one change.
constexpr size_t kPmsetDiagnosticsLimit = 4096;
// A cached reading older than this is read again.
constexpr std::chrono::nanoseconds kCacheFresh(4'999'999'999);

}  // namespace

NativeHost::NativeHost(std::string r, Clock c) : root(std::move(r)), clock(std::move(c)) {}

std::vector<std::string> nativePowerMutationEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return envcontract::Build(envcontract::kLaneHostMutation, env);
}

Result<system::Power> NativeHost::Power() {
  PowerReading r = Reading();
  if (r.err) return r.err;
  return r.power;
}

PowerReading NativeHost::Reading() {
  // The probe's reading is taken as a record: its JSON form is for callers across the native
  // boundary, and writing it only to read it back would be most of the cost of a tick.
  system::Power reading;
  try {
    reading = readPower(root.empty() ? std::string(sysroot::Root()) : root);
  } catch (const std::exception&) {
    return {system::Power{}, Error::New("native-unavailable")};
  }

  const Clock now = clock ? clock : Clock(SystemNow);
  sync::MutexLock lock(mu);
  if (at.IsZero() || now().Since(at) > kCacheFresh) {
    const std::string pmset =
        root.empty() ? sysroot::Path("/usr/bin/pmset") : root + "/usr/bin/pmset";
    // One deadline covers both readings; they use the guard's own environment.
    sysproc::Context ctx = sysproc::Context::WithTimeout(kPmsetDeadline);
    sysproc::Cmd live = sysproc::CommandContext(ctx, pmset, {"-g", "live"});
    Result<std::string> live_out = live.Output();
    if (live_out.err()) {
      ctx.Cancel();
      return {reading, live_out.err()};
    }
    Result<bool> disabled = system::ParseSleepDisabled(live_out.value());
    if (disabled.err()) {
      ctx.Cancel();
      return {reading, disabled.err()};
    }
    sysproc::Cmd custom = sysproc::CommandContext(ctx, pmset, {"-g", "custom"});
    Result<std::string> custom_out = custom.Output();
    ctx.Cancel();
    if (custom_out.err()) return {reading, custom_out.err()};
    sleep = disabled.value();
    low = BatteryLowPower(custom_out.value());
    at = now();
  }
  reading.SleepDisabled = sleep;
  reading.LowPower = low;
  return {reading, Error()};
}

Error NativeHost::SetSleep(bool disabled) {
  return set({"-a", "disablesleep", disabled ? "1" : "0"});
}

Error NativeHost::HandOverSleep() { return set({"-a", "disablesleep", "keep"}); }

Error NativeHost::SetLowPower(bool on) { return set({"-b", "lowpowermode", on ? "1" : "0"}); }

void NativeHost::InvalidatePower() {
  sync::MutexLock lock(mu);
  at = Time();
}

Error NativeHost::set(const std::vector<std::string>& args) {
  if (::geteuid() != 0) return Error::New("privileged-helper-required");
  const std::string pmset =
      root.empty() ? sysroot::Path("/usr/bin/pmset") : root + "/usr/bin/pmset";
  sysproc::Context ctx = sysproc::Context::WithTimeout(kPmsetDeadline);
  sysproc::Cmd cmd = sysproc::CommandContext(ctx, pmset, args);
  cmd.env = nativePowerMutationEnv();
  // pmset says why a change failed only on its diagnostics; they travel with the error.
  sysproc::TruncatingWriter said(kPmsetDiagnosticsLimit);
  cmd.output = &said;
  cmd.errors_to_output = true;
  Error err = cmd.Run();
  // Whatever happened, the setting may have changed: the next reading must ask pmset again.
  InvalidatePower();
  ctx.Cancel();
  if (!err) return {};
  const std::string_view text = system::TrimSpace(said.data());
  if (text.empty()) return err;
  return Error::Join({err, Error::New(std::string(text) + (said.truncated() ? " ..." : ""))});
}

}  // namespace quil::keepawake
