// The lease journal: the crash-recovery record of the one keep-awake lease, kept in "lease.json"
// in a directory private to the guard's user. It is trusted only while the file and its
// directory stay private, and nothing here ever repairs either: what fails the checks is refused
// and left exactly as it was.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"
#include "backend/contract/system/limits.h"
#include "backend/engine/engine.h"
#include "backend/primitives/fd/fd.h"

namespace quil::keepawake {

// Where the guard keeps its journal and owner lock (under the system root).
inline constexpr char kJournalDirectory[] = "/var/lib/quil-keepawake";
inline constexpr char kJournalFileName[] = "lease.json";
inline constexpr char kOwnerLockFileName[] = "owner.lock";
inline constexpr char kBootTimeFileName[] = "boot-time";
inline constexpr size_t kBootTimeMaxBytes = 256;
using system::kJournalMaxBytes;

class DiskJournal final : public Journal {
 public:
  ~DiskJournal() override;
  DiskJournal(const DiskJournal&) = delete;
  DiskJournal& operator=(const DiskJournal&) = delete;

  // The stored lease, or none when there is no lease.
  Result<std::optional<Lease>> Load() override;
  // Replaces the record atomically with the lease, or with no lease.
  Error Save(const std::optional<Lease>& lease) override;
  // The boot time that start times are computed from during the boot named boot: the one recorded
  // in "boot-time" for that boot, or else kernel, which is recorded there first. A process's start
  // time names it in the record (the lease's owner, the processes it stopped), so every guard run of
  // one boot must compute start times alike, and the kernel's boot time moves whenever the wall
  // clock is stepped. A file that fails the checks is refused and left as it was.
  Result<uint64_t> BootTime(std::string_view boot, uint64_t kernel);
  // Closes the directory handle; the journal can do nothing afterwards.
  Error Close();

  // Absolute path of "lease.json" in the canonical directory.
  const std::string& Path() const { return path_; }
  // The canonical journal directory, where the owner lock file also lives.
  const std::string& Directory() const { return directory_; }

 private:
  friend Result<std::shared_ptr<DiskJournal>> OpenJournal(std::string_view directory);
  DiskJournal(Fd root, std::string directory, std::string path);
  // The bytes of the private file name in the directory (at most max), none when it is absent.
  Result<std::optional<std::string>> readPrivate(const char* name, size_t max);
  // Replaces the private file name atomically, as long as the directory is still the one opened.
  Error writePrivate(const char* name, const std::string& bytes);

  Fd root_;                // handle on the journal directory; none once closed
  std::string directory_;  // canonical directory path
  std::string path_;
};

// Creates (0700) or finds the directory at the absolute path, checks that it is private, and
// holds a handle on it.
Result<std::shared_ptr<DiskJournal>> OpenJournal(std::string_view directory);

// The exact bytes of the record for lease (or for no lease).
std::string EncodeJournalRecord(const std::optional<Lease>& lease);

// Reads the bytes of a record and checks the lease in it; members it does not define are ignored.
Result<std::optional<Lease>> DecodeJournalRecord(std::string_view bytes);

// True when info belongs to the process's effective user; no information counts as not owned.
bool journalOwned(const struct stat* info);

// True when the open file or directory carries no extended access-control entries.
bool journalPrivateACL(int fd);

}  // namespace quil::keepawake
