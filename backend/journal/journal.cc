/*
 * Keeps at most one lease as a JSON record in a private directory, next to a second file with the
 * start time recorded for a boot. OpenJournal judges the directory and returns a DiskJournal that
 * holds a descriptor on it; Load, Save and BootTime then go through readPrivate and writePrivate,
 * which name files relative to that descriptor. A loaded lease is checked before it is returned,
 * while Save only encodes it and bounds its size. After Close, reads and writes through the
 * journal report EBADF.
 */
#include "backend/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "backend/contract/system/records.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace quil::keepawake {

namespace {

using Json = nlohmann::ordered_json;

// EncodeJournalRecord writes this number as literal text, so the two must change together.
constexpr int kJournalVersion = 1;

Error Word(const char* word) { return Error::New(word); }

// The path of the file name in the directory dir.
std::string PathIn(const std::string& dir, const char* name) {
  return (dir == "/" ? "/" : dir + "/") + name;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both are compared.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A regular file with permission bits exactly 0600 that belongs to us.
bool TrustedFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600 && journalOwned(&info);
}

// The member for key: the exact name wins, else the last name equal to it but for letter case.
const Json* Member(const Json& object, const char* key) {
  // An exact match returns at once, even after a folded one: {"Version":2,"version":1} gives 1,
  // while {"VERSION":1,"Version":2} gives 2.
  const Json* match = nullptr;
  const std::string folded = system::FoldJSONKey(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (system::FoldJSONKey(it.key()) == folded) match = &it.value();
  }
  return match;
}

// Checks the lease's own fields first, then its configuration, then each frozen process; the first
// failure refuses the whole record. The span is subtracted as unsigned because a very negative
// Started with a large Deadline would overflow a signed difference. Started < Deadline is tested
// before it, so the unsigned result is the true distance.
Error CheckLease(const Lease& lease) {
  const bool valid = lease.ID.size() == 32 && !lease.Boot.empty() && lease.Peer.UID != 0 &&
                     lease.Peer.PID >= 2 && lease.Peer.Start != 0 &&
                     lease.Started < lease.Deadline &&
                     static_cast<uint64_t>(lease.Deadline) - static_cast<uint64_t>(lease.Started) <=
                         static_cast<uint64_t>(system::kMaxLeaseSeconds) &&
                     lease.Frozen.size() <= system::kMaxFrozen;
  if (!valid) return Word("journal-lease-invalid");
  QUIL_TRY(system::Validate(lease.Config));
  for (const Process& p : lease.Frozen) {
    // Frozen processes must belong to the peer's user, which was already required not to be 0, so
    // no process of root passes either.
    if (p.PID < 2 || p.UID != lease.Peer.UID || p.Start == 0 || system::ProtectedBundle(p.Bundle)) {
      return Word("journal-process-invalid");
    }
  }
  return {};
}

}  // namespace

// No lease is written as {"version":1,"lease":null}, so clearing the journal replaces the record
// and leaves the file in place.
std::string EncodeJournalRecord(const std::optional<Lease>& lease) {
  std::string out = "{\"version\":1,\"lease\":";
  out += lease ? system::EncodeJSON(*lease) : "null";
  out += '}';
  return out;
}

Result<std::optional<Lease>> DecodeJournalRecord(std::string_view bytes) {
  // Depth is bounded before parsing, and so before the recursive dump of the lease below.
  QUIL_TRY(system::CheckJSONNesting(bytes));
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Error::New("malformed JSON");
  }
  // A bare null or an object without a version leaves 0 here and ends as
  // journal-version-unsupported.
  int64_t version = 0;
  std::optional<Lease> lease;
  if (!j.is_null()) {
    if (!j.is_object()) {
      return Error::New(std::string("cannot read ") + j.type_name() + " as object");
    }
    if (const Json* v = Member(j, "version"); v != nullptr && !v->is_null()) {
      // is_number_integer is also true for unsigned values, so this case must come first. A value
      // such as 9223372036854775808 is refused here, where a plain conversion to int64_t would
      // change it.
      if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
          return Error::Wrap("field \"version\"",
                             Error::New("number " + v->dump() + " out of range"));
        }
        version = static_cast<int64_t>(u);
      } else if (v->is_number_integer()) {
        version = v->get<int64_t>();
      } else {
        return Error::Wrap("field \"version\"", Error::New(std::string("cannot read ") +
                                                           v->type_name() + " as integer"));
      }
    }
    if (const Json* l = Member(j, "lease"); l != nullptr && !l->is_null()) {
      std::string text;
      try {
        // DecodeLease takes text, so the member is serialised again; a failure there becomes an
        // error instead of an exception.
        text = l->dump();
      } catch (const std::exception& e) {
        return Error::Wrap("field \"lease\"", Error::New(e.what()));
      }
      Result<Lease> decoded = system::DecodeLease(text, system::UnknownKeys::kIgnore);
      if (decoded.err()) return Error::Wrap("field \"lease\"", decoded.err());
      lease = std::move(decoded).value();
    }
  }
  // Tested after the lease is decoded, so a record with both an unknown version and an unreadable
  // lease reports the lease.
  if (version != kJournalVersion) {
    return Word("journal-version-unsupported");
  }
  if (!lease) return lease;
  QUIL_TRY(CheckLease(*lease));
  return lease;
}

Result<std::shared_ptr<DiskJournal>> OpenJournal(std::string_view directory) {
  if (directory.empty() || directory[0] != '/') return Word("journal-path-not-absolute");
  const std::string given(directory);
  // A directory that already exists is accepted here and judged below like a new one.
  if (::mkdir(given.c_str(), 0700) != 0 && errno != EEXIST) {
    return fsretry::PathError("mkdir", given, errno);
  }
  Result<std::string> canonical = filelock::CanonicalDirectory(given);
  if (canonical.err()) return canonical.err();

  // The path as given, not its canonical form: a link standing at the journal path itself is
  // refused, links further up are not. A trailing separator would make the look follow a link.
  std::string look = given;
  while (look.size() > 1 && look.back() == '/') look.pop_back();
  struct stat given_info;
  if (::lstat(look.c_str(), &given_info) != 0) {
    return fsretry::PathError("lstat", look, errno);
  }
  if (!S_ISDIR(given_info.st_mode) || (given_info.st_mode & 0777) != 0700 ||
      !journalOwned(&given_info)) {
    return Word("journal-directory-untrusted");
  }

  Fd root(::open(canonical.value().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fsretry::PathError("open", canonical.value(), errno);
  Fd self(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!self) return fsretry::PathError("open", canonical.value(), errno);
  // What the handle holds must be the directory just judged, not one swapped in meanwhile.
  struct stat held;
  // Mode and owner are judged again on the open handle, since they can change between the two
  // looks even when the directory stays the same.
  const bool same = ::fstat(self.get(), &held) == 0 && SameFile(held, given_info) &&
                    S_ISDIR(held.st_mode) && (held.st_mode & 0777) == 0700 && journalOwned(&held);
  if (!same) return Word("journal-directory-untrusted");
  if (!journalPrivateACL(self.get())) return Word("journal-directory-acl-untrusted");
  const std::string& dir = canonical.value();
  return std::shared_ptr<DiskJournal>(
      new DiskJournal(std::move(root), dir, PathIn(dir, kJournalFileName)));
}

DiskJournal::DiskJournal(Fd root, std::string directory, std::string path)
    : root_(std::move(root)), directory_(std::move(directory)), path_(std::move(path)) {}

// A journal already closed answers EBADF here, and a destructor has nobody to report to.
DiskJournal::~DiskJournal() { IgnoreError(Close()); }

Error DiskJournal::Close() {
  if (!root_) return fsretry::PathError("close", directory_, EBADF);
  // release() forgets the descriptor before the result is known, so a second Close reports EBADF
  // and cannot close a number since given to another file.
  if (::close(root_.release()) != 0) return fsretry::PathError("close", directory_, errno);
  return {};
}

// A missing file gives an absent value, an empty one a present empty string. Every other obstacle
// is an error, so callers never take an unreadable file for a missing one.
Result<std::optional<std::string>> DiskJournal::readPrivate(const char* name, size_t max) {
  const std::string path = PathIn(directory_, name);
  if (!root_) return fsretry::PathError("open", path, EBADF);
  struct stat info;
  if (::fstatat(root_.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fsretry::PathError("lstat", path, errno);
    return std::optional<std::string>();
  }
  if (!TrustedFile(info)) return Word("journal-file-untrusted");
  // Non-blocking, so that a pipe swapped in after the look cannot stall the guard.
  Fd fd(::openat(root_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fsretry::PathError("open", path, errno);
  struct stat opened;
  // The name may have been given to another file between the look and the open, so the opened file
  // must be the same one and pass the same test.
  if (::fstat(fd.get(), &opened) != 0 || !SameFile(opened, info) || !TrustedFile(opened)) {
    return Word("journal-file-untrusted");
  }
  if (!journalPrivateACL(fd.get())) return Word("journal-file-acl-untrusted");
  std::string bytes;
  // One byte beyond the limit tells a file that is too long from one that just fits: with max 100,
  // a 101-byte file fills the buffer and is refused, while a 100-byte file ends with a read of 0.
  bytes.resize(max + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsretry::PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) return Word("journal-too-large");
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

Error DiskJournal::writePrivate(const char* name, const std::string& bytes) {
  if (!root_) return fsretry::PathError("open", directory_, EBADF);
  // A directory renamed away and replaced since opening must not receive records that the next
  // guard would never find.
  Fd self(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!self) return fsretry::PathError("open", directory_, errno);
  struct stat held;
  if (::fstat(self.get(), &held) != 0) return fsretry::PathError("stat", directory_, errno);
  self.reset();
  struct stat at_path;
  // lstat does not follow a link, so a link now standing at the path is refused too.
  if (::lstat(directory_.c_str(), &at_path) != 0 || !S_ISDIR(at_path.st_mode) ||
      !SameFile(at_path, held)) {
    return Word("journal-directory-changed");
  }
  // Mode 0600 is what TrustedFile demands when the file is read back.
  return atomicfile::AtomicWriteAt(root_.get(), name, PathIn(directory_, name), bytes, 0600);
}

// The first value recorded for a boot wins over later ones. With boot "abc", a file holding "abc
// 500\n" and kernel 510, the digits between the space and the line feed are parsed and 500 is
// returned.
Result<uint64_t> DiskJournal::BootTime(std::string_view boot, uint64_t kernel) {
  // A space or line feed in the identifier would blur the record's separators, and 0 would be
  // rejected when read back.
  if (boot.empty() || boot.find_first_of(" \n") != std::string_view::npos || kernel == 0) {
    return Word("boot-time-unknown");
  }
  QUIL_TRY(const std::optional<std::string> bytes, readPrivate(kBootTimeFileName, kBootTimeMaxBytes));
  // "<boot id> <microseconds>\n"; anything else, or another boot's, is replaced.
  if (bytes && bytes->size() > boot.size() + 2 && bytes->starts_with(boot) &&
      (*bytes)[boot.size()] == ' ' && bytes->back() == '\n') {
    const char* first = bytes->data() + boot.size() + 1;
    const char* last = bytes->data() + bytes->size() - 1;
    uint64_t recorded = 0;
    auto [end, ec] = std::from_chars(first, last, recorded);
    if (ec == std::errc() && end == last && recorded != 0 && *first != '+') return recorded;
  }
  // A failed write is returned as an error, so a new value is handed out only once it is recorded.
  QUIL_TRY(writePrivate(kBootTimeFileName, std::string(boot) + " " + std::to_string(kernel) + "\n"));
  return kernel;
}

Result<std::optional<Lease>> DiskJournal::Load() {
  QUIL_TRY(const std::optional<std::string> bytes, readPrivate(kJournalFileName, kJournalMaxBytes));
  // No file means no lease, the same answer as a record whose lease is null.
  if (!bytes) return std::optional<Lease>();
  return DecodeJournalRecord(*bytes);
}

Error DiskJournal::Save(const std::optional<Lease>& lease) {
  const std::string record = EncodeJournalRecord(lease);
  // The same limit bounds Load, so a record too large to be read back is never written and the
  // previous one stays.
  if (record.size() > kJournalMaxBytes) return Word("journal-too-large");
  return writePrivate(kJournalFileName, record);
}

}  // namespace quil::keepawake
