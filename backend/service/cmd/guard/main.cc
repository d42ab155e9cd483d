// The keep-awake guard. Without arguments it serves; "--version", "--build-identity" and
// "--inspect" print one record and end.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "backend/host/native_host.h"
#include "backend/journal/journal.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/buildidentity/buildidentity.h"
#include "backend/primitives/filelock/context.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/logline/logline.h"
#include "backend/primitives/sysroot/sysroot.h"
#include "backend/service/listener.h"
#include "quil/build_config.h"

namespace quil::keepawake {
namespace {

// Writes a line to standard output; false when it could not be written.
bool PrintLine(const std::string& text) {
  return std::fputs(text.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF &&
         std::fflush(stdout) == 0;
}

// Start times name processes from one run of the guard to the next (a journaled lease's owner and
// the processes it stopped), so this run computes them from the boot time that the first run of
// this boot recorded: the kernel's moves whenever the wall clock is stepped. Without a record the
// kernel's is used, as it was read first.
void PinBootTime(NativeHost& host, DiskJournal& journal) {
  Result<std::string> boot = host.BootID();
  Result<uint64_t> pinned =
      boot.err() ? Result<uint64_t>(boot.err())
                 : journal.BootTime(boot.value(), procinfo::SystemBootMicros());
  if (pinned.err()) {
    logline::Write("ERROR", "boot_time_unrecorded", {{"error", pinned.err().Text()}});
    return;
  }
  procinfo::PinSystemBoot(pinned.value());
}

Error Serve(const std::shared_ptr<NativeHost>& host) {
  QUIL_TRY(std::shared_ptr<DiskJournal> journal, OpenJournal(sysroot::Path(kJournalDirectory)));
  // Released in reverse order of arrangement: the lock, then the deadline, then the journal.
  Error err;
  {
    std::shared_ptr<filelock::Context> deadline =
        filelock::Context::WithTimeout(std::chrono::seconds(10));
    Result<std::unique_ptr<filelock::Lock>> lock =
        filelock::Acquire(deadline.get(), journal->Directory() + "/" + kOwnerLockFileName);
    if (lock.err()) {
      err = lock.err();
    } else {
      // Only the run that holds the lock records a boot time.
      PinBootTime(*host, *journal);
      Result<std::unique_ptr<Engine>> engine = NewEngine(host, journal);
      if (engine.err()) {
        err = engine.err();
      } else {
        // What an earlier run's pmset recorded but no journaled lease accounts for (a run cut
        // short) is undone before anything is served; a failure is told and retried by the next
        // lease's teardown or the next start.
        if (Error stray = engine.value()->ReleaseStraySleep()) {
          logline::Write("ERROR", "stray_sleep_unreleased", {{"error", stray.Text()}});
        }
        GuardService service(std::move(engine.value()), ServiceSettings::ForVersion(QUIL_VERSION));
        err = ServeDaemon(service);
      }
      IgnoreError(lock.value()->Close());  // on the way out; the lock goes with the process
    }
  }
  IgnoreError(journal->Close());  // every record was flushed when it was saved
  return err;
}

Error Run(int argc, char** argv, bool& printed_ok) {
  const std::string arg = argc == 2 ? argv[1] : "";
  if (arg == "--version") {
    printed_ok = PrintLine(QUIL_VERSION);
    return {};
  }
  if (arg == "--build-identity") {
    printed_ok = PrintLine(buildidentity::EncodeJSON(buildidentity::Snapshot(QUIL_VERSION)));
    return {};
  }
  auto host = std::make_shared<NativeHost>();
  if (arg == "--inspect") {
    QUIL_TRY(system::Power power, host->Power());
    printed_ok = PrintLine(system::EncodeJSON(power));
    return {};
  }
  if (argc != 1 || !DaemonEligible()) {
    return Error::New("signed-root-daemon-required");
  }
  return Serve(host);
}

}  // namespace
}  // namespace quil::keepawake

int main(int argc, char** argv) {
  // Every block of 128 KiB or more (a large frame's decoded values, a long reply) is a mapping of
  // its own, unmapped when it is freed. Set once, the threshold stays there: left to itself glibc
  // raises it after the first such block is freed, and later ones would stay in the heap, counted
  // against the guard long after the request that needed them.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  bool printed_ok = true;
  quil::Error err;
  try {
    err = quil::keepawake::Run(argc, argv, printed_ok);
  } catch (const std::exception& e) {
    err = quil::Error::New(e.what());
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return printed_ok ? 0 : 1;
}
