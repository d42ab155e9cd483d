/*
 * Finds a small JSON record embedded in an executable between framing bytes, and compares its
 * identifier, team and optional version with a requirement. The checks by path, descriptor or
 * process come together in CheckFd, which tests the file's type, owner and mode before it asks
 * RecordOfFd for the record. RecordOfFd answers from a cache shared under a mutex, or maps and
 * scans the file. RecordText writes the same format that the scan reads, so the two must change
 * together.
 */
#include "backend/platform/codesign/codesign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "backend/contract/system/records.h"
#include "backend/platform/procinfo/procinfo.h"
#include "backend/primitives/fd/fd.h"

namespace quil::codesign {
namespace {

// The record's framing. It is kept scrambled here so that only an executable's real record,
// never this reader's own code, holds the framing bytes in the clear.
constexpr unsigned char kKey = 0x5A;
// The XOR is done at compile time, and Framing applies the same key again to restore the bytes.
// The last entry is the brace that opens the JSON, so a match needs one right after the marker.
constexpr std::array<unsigned char, 25> kScrambled = {
    0x1B ^ kKey, 'Q' ^ kKey, 'U' ^ kKey,  'I' ^ kKey, 'L' ^ kKey, '-' ^ kKey, 'C' ^ kKey,
    'O' ^ kKey,  'D' ^ kKey, 'E' ^ kKey,  '-' ^ kKey, 'S' ^ kKey, 'I' ^ kKey, 'G' ^ kKey,
    'N' ^ kKey,  'A' ^ kKey, 'T' ^ kKey,  'U' ^ kKey, 'R' ^ kKey, 'E' ^ kKey, '-' ^ kKey,
    'V' ^ kKey,  '1' ^ kKey, 0x1B ^ kKey, '{' ^ kKey};
// JSON does not allow a raw control character inside a string, so this byte cannot occur within a
// valid record and the first one found ends it.
constexpr char kEnd = 0x1B;
constexpr size_t kMaxRecord = 4096;

std::string Framing() {
  std::string s;
  for (unsigned char c : kScrambled) s += static_cast<char>(c ^ kKey);
  return s;  // ends with the record's opening brace
}

using FileKey = std::tuple<dev_t, ino_t, int64_t, int64_t, off_t>;
// Guards the map returned by Cache(); hold it for each lookup, insertion or clear.
std::mutex cache_mu;
std::map<FileKey, Result<SignatureRecord>>& Cache() {
  static std::map<FileKey, Result<SignatureRecord>> cache;
  return cache;
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. The three
// keys must be present and be strings; empty strings pass and other keys are ignored.
Result<SignatureRecord> ParseRecord(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("code-signature-invalid");
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  SignatureRecord record;
  if (!text("identifier", record.identifier) || !text("team", record.team) ||
      !text("version", record.version)) {
    return Error::New("code-signature-invalid");
  }
  return record;
}

Result<SignatureRecord> ScanFd(int fd, size_t size) {
  // mmap refuses a length of zero, so an empty file is answered before it is tried.
  if (size == 0) return Error::New("code-signature-missing");
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return Error::Wrap("map executable", Error::New(std::strerror(errno)));
  }
  Result<SignatureRecord> res = Error::New("code-signature-missing");
  const std::string_view file(static_cast<const char*>(map), size);
  const std::string framing = Framing();
  std::optional<std::string_view> found;
  for (size_t pos = file.find(framing); pos != std::string_view::npos;
       pos = file.find(framing, pos + 1)) {
    // The framing's 25 bytes include the brace, so a match at 100 puts the body at 124, on the
    // brace itself.
    const size_t body = pos + framing.size() - 1;  // keep the opening brace
    const size_t end = file.find(kEnd, body);
    if (end == std::string_view::npos || end - body > kMaxRecord) break;
    if (found) {
      // Two complete records are refused even when they are identical. Clearing found keeps the
      // parse after the loop from replacing this error.
      found.reset();
      res = Error::New("code-signature-ambiguous");
      break;
    }
    found = file.substr(body, end - body);
  }
  // found points into the mapping, so the record must be parsed, which copies its strings, before
  // munmap.
  if (found) res = ParseRecord(*found);
  munmap(map, size);
  return res;
}

// The key combines device, inode, modification time and size, so a changed file normally gets a
// new entry. Failures are cached like records.
Result<SignatureRecord> RecordOfFd(int fd, const struct stat& st) {
  const FileKey key{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  // The scan runs without the lock, so a large file does not hold up other lookups. Two threads
  // may scan the same file; emplace then keeps the first result.
  Result<SignatureRecord> res = ScanFd(fd, static_cast<size_t>(st.st_size));
  std::lock_guard<std::mutex> lock(cache_mu);
  // Bounds the map by emptying it whole: it can reach 65 entries, and the next insertion starts
  // over.
  if (Cache().size() > 64) Cache().clear();
  Cache().emplace(key, res);
  return res;
}

// Type, owner and mode come from the open descriptor, so they describe the very file that is
// scanned. They are not part of the cache key and are tested afresh on each call, before any
// cached record is used.
Error CheckFd(int fd, const Requirement& req) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("code-signature-missing");
  // Installed by the administrator: owned by root and writable by nobody else.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New("code-signature-untrusted");
  }
  QUIL_TRY(SignatureRecord rec, RecordOfFd(fd, st));
  if (rec.identifier != req.identifier || rec.team != req.team ||
      (req.version && rec.version != *req.version)) {
    return Error::New("code-requirement-unsatisfied");
  }
  return {};
}

}  // namespace

// Reports what the file says without testing its owner or mode; use CheckExecutable where those
// matter.
Result<SignatureRecord> ReadRecord(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::New("code-signature-missing");
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::New("code-signature-missing");
  return RecordOfFd(fd.get(), st);
}

Result<SignatureRecord> OwnRecord() { return ReadRecord("/proc/self/exe"); }

namespace {

// Takes the literal from the front of text.
bool Take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes a non-empty run of characters up to the next double quote, and the quote.
bool TakeQuoted(std::string_view& text, std::string& out) {
  // There is no escape for a quote inside a value. A quote at position 0 means an empty value and
  // is refused, which ParseRequirement relies on.
  const size_t quote = text.find('"');
  if (quote == 0 || quote == std::string_view::npos) return false;
  out = std::string(text.substr(0, quote));
  text.remove_prefix(quote + 1);
  return true;
}

}  // namespace

Result<Requirement> ParseRequirement(std::string_view text) {
  Requirement req;
  std::string version;
  // Each step consumes its part of text, so the order of the operands is the grammar. After the
  // team the text must either end or hold exactly one version clause; anything left over fails.
  const bool ok = Take(text, "identifier \"") && TakeQuoted(text, req.identifier) &&
                  Take(text, " and anchor apple generic and certificate leaf[subject.OU] = \"") &&
                  TakeQuoted(text, req.team) &&
                  (text.empty() || (Take(text, " and info[CFBundleVersion] = \"") &&
                                    TakeQuoted(text, version) && text.empty()));
  if (!ok) return Error::New("code-requirement-invalid");
  // TakeQuoted refuses empty values, so an empty version can only mean that the clause was absent,
  // and any version then satisfies the requirement.
  if (!version.empty()) req.version = version;
  return req;
}

Error CheckDescriptor(int fd, const Requirement& req) { return CheckFd(fd, req); }

Error CheckExecutable(const std::string& path, const Requirement& req) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::New("code-signature-missing");
  return CheckFd(fd.get(), req);
}

Error CheckProcess(pid_t pid, uint64_t start_us, const Requirement& req) {
  // StartMicros returns 0 for a process it cannot read, so a start_us of 0 would match one that is
  // gone.
  if (pid < 1 || start_us == 0) return Error::New("peer-unidentified");
  if (procinfo::StartMicros(pid) != start_us) return Error::New("peer-exited");
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  Fd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::New("code-signature-missing");
  // The pid may have been reused between the two looks; the start time tells.
  if (procinfo::StartMicros(pid) != start_us) return Error::New("peer-exited");
  // The descriptor stays on the opened executable even if the process exits now, so no third look
  // is needed.
  return CheckFd(fd.get(), req);
}

// Builds the bytes ScanFd looks for: marker, JSON object, end byte. The JSON must stay within
// kMaxRecord for the scan to accept it.
std::string RecordText(const SignatureRecord& record) {
  std::string json = "{\"identifier\":";
  system::AppendJSONString(json, record.identifier);
  json += ",\"team\":";
  system::AppendJSONString(json, record.team);
  json += ",\"version\":";
  system::AppendJSONString(json, record.version);
  json += "}";
  std::string framing = Framing();
  framing.pop_back();  // the JSON brings its own brace
  return framing + json + kEnd;
}

std::optional<std::string> signingTeamIdentifier(const std::string& expected) {
  Result<SignatureRecord> own = OwnRecord();
  // The error is tested first, so value() is read only when a record exists.
  if (own.err() || own.value().identifier != expected) return std::nullopt;
  const std::string& team = own.value().team;
  // The team is returned only if it is ten characters, each A to Z or 0 to 9; a lower-case letter
  // gives nullopt.
  if (team.size() != 10) return std::nullopt;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return team;
}

}  // namespace quil::codesign
