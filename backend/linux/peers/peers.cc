/*
 * Judges executables by the signature record they carry in an ELF section. A file, descriptor or
 * process is first turned into an open descriptor. CheckFd then tests file type, owner and mode,
 * and takes the record from ScanOfFd, which caches results under a mutex. ScanImage does the
 * reading in a fixed order: ELF header, section headers, section names, signature section. Each
 * step relies on bounds the one before has checked. The same framing bytes serve RecordText, which
 * writes a record, and RecordOfSection, which reads one.
 */
#include "backend/linux/peers/peers.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "backend/contract/system/records.h"
#include "backend/linux/procinfo/procinfo.h"
#include "backend/primitives/fd/fd.h"

namespace quil::peers {
namespace {

// The record's framing. It is kept scrambled here so that only an executable's real record,
// never this reader's own code, holds the framing bytes in the clear.
constexpr unsigned char kKey = 0x5A;
// The last element is the brace that opens the JSON, so the framing matches only where an object
// follows at once. RecordOfSection and RecordText both allow for that one shared byte.
constexpr std::array<unsigned char, 25> kScrambled = {
    0x1B ^ kKey, 'Q' ^ kKey, 'U' ^ kKey,  'I' ^ kKey, 'L' ^ kKey, '-' ^ kKey, 'C' ^ kKey,
    'O' ^ kKey,  'D' ^ kKey, 'E' ^ kKey,  '-' ^ kKey, 'S' ^ kKey, 'I' ^ kKey, 'G' ^ kKey,
    'N' ^ kKey,  'A' ^ kKey, 'T' ^ kKey,  'U' ^ kKey, 'R' ^ kKey, 'E' ^ kKey, '-' ^ kKey,
    'V' ^ kKey,  '1' ^ kKey, 0x1B ^ kKey, '{' ^ kKey};
constexpr char kEnd = 0x1B;
// Counts the JSON from its opening brace up to, not including, kEnd. A record of exactly 4096
// bytes still passes.
constexpr size_t kMaxRecord = 4096;

// Caps on what is read of an executable. Ours have a few dozen sections and a few hundred bytes
// of section names; the record's section holds one record and its terminating zero.
constexpr uint64_t kMaxSections = 1024;
// The largest single reads are equal: 1024 section headers of 64 bytes make 65536 bytes, the same
// as this cap on names. The test's reader fails on anything larger, so raising either cap means
// changing it too.
constexpr uint64_t kMaxNames = 64 * 1024;
constexpr uint64_t kMaxSection = 8192;

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine number for this processor"
#endif
// The section headers are copied into native structs without byte swapping, so a file of the other
// byte order has to be refused in Header.
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Also the word for a file that could not be opened or read, not only for one without a record.
// kInvalid is for content that was read and found malformed, over a cap or built for another
// machine.
constexpr char kMissing[] = "code-signature-missing";
constexpr char kInvalid[] = "code-signature-invalid";
constexpr char kAmbiguous[] = "code-signature-ambiguous";
constexpr char kUntrusted[] = "code-signature-untrusted";

// XOR with the same key twice gives the byte back: 'Q' ^ kKey ^ kKey is 'Q'.
std::string Framing() {
  std::string s;
  for (unsigned char c : kScrambled) s += static_cast<char>(c ^ kKey);
  return s;  // ends with the record's opening brace
}

// What was found in one file: its record, or the word callers match on and the reason. Kept
// apart from the file's name, which differs between the paths one file is reached by.
struct Scan {
  // Meaningful only while word is null; Refused leaves it empty.
  SignatureRecord record;
  // Points at one of the constant words above, which live as long as the program, so a Scan can be
  // copied into and out of the cache freely.
  const char* word = nullptr;
  std::string reason;
};

Scan Refused(const char* word, std::string reason) { return {{}, word, std::move(reason)}; }

// The nested wraps put the parts in the order word, name, reason, as in "code-signature-missing:
// /x: not a regular file".
Error Refusal(const char* word, const std::string& name, const std::string& reason) {
  return Error::Wrap(word, Error::Wrap(name, Error::New(reason)));
}

// Adds the name after the scan, so that one cached Scan can answer for several paths to the same
// file.
Result<SignatureRecord> Named(const Scan& scan, const std::string& name) {
  if (scan.word != nullptr) return Refusal(scan.word, name, scan.reason);
  return scan.record;
}

Scan ParseRecord(std::string_view json) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // on the next line, instead of throwing through callers that expect a Result.
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Refused(kInvalid, "record is not a JSON object");
  // Tests the type before the conversion, since get<std::string>() throws on a number or null. An
  // empty string is accepted, and keys other than the three are ignored.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  Scan scan;
  if (!text("identifier", scan.record.identifier) || !text("team", scan.record.team) ||
      !text("version", scan.record.version)) {
    return Refused(kInvalid, "record lacks an identifier, a team or a version");
  }
  return scan;
}

// The one record a signature section holds: the record and nothing after it but zero bytes.
Scan RecordOfSection(std::string_view section) {
  const std::string framing = Framing();
  const std::string where = std::string(" in section ") + kSignatureSection;
  if (!section.starts_with(framing)) return Refused(kInvalid, "no record at the start" + where);
  // The framing is 25 bytes, so body is 24, the index of the brace.
  const size_t body = framing.size() - 1;  // keep the opening brace
  // The search starts at the brace because the framing itself contains the kEnd byte. JSON does
  // not allow a raw control character inside a string, so the first one found after the brace ends
  // the record.
  const size_t end = section.find(kEnd, body);
  if (end == std::string_view::npos) return Refused(kInvalid, "unterminated record" + where);
  if (end - body > kMaxRecord) return Refused(kInvalid, "record too long" + where);
  const std::string_view rest = section.substr(end + 1);
  // Tested before the stray bytes: a second record is also made of non-zero bytes and would
  // otherwise be reported as invalid instead of ambiguous.
  if (rest.find(framing) != std::string_view::npos) {
    return Refused(kAmbiguous, "more than one record" + where);
  }
  // Any number of zero bytes may follow, or none, as an empty rest also gives npos.
  if (rest.find_first_not_of('\0') != std::string_view::npos) {
    return Refused(kInvalid, "stray bytes after the record" + where);
  }
  return ParseRecord(section.substr(body, end - body));
}

// a + b <= limit, without overflow.
bool Within(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

// An executable read through read_at, one capped piece at a time. Each step answers with a
// refusal, or nothing when the file passed it.
struct ElfImage {
  // A reference, so the ReadAt must outlive this object. ScanImage keeps the image as a local and
  // returns the Scan by value.
  const ReadAt& read_at;
  uint64_t size;

  // Why a piece could not be read; empty when it was.
  std::string Read(uint64_t offset, std::span<char> out, const char* what) const {
    const Error err = read_at(offset, out);
    // The fixed prefix keeps the answer non-empty for every failure, which matters because callers
    // take an empty string as success.
    return err ? std::string("reading the ") + what + ": " + err.Text() : std::string();
  }

  // Reads the four magic bytes on their own first. A short script is then reported as not an ELF
  // file, while a file with the magic but fewer than 64 bytes is reported as truncated.
  std::optional<Scan> Header(Elf64_Ehdr* eh) const {
    static_assert(sizeof *eh == 64);
    std::array<char, sizeof *eh> head{};
    if (size < SELFMAG) return Refused(kMissing, "not an ELF file");
    if (std::string why = Read(0, std::span(head).first(SELFMAG), "ELF header"); !why.empty()) {
      return Refused(kMissing, why);
    }
    if (std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return Refused(kMissing, "not an ELF file");
    if (size < sizeof *eh) return Refused(kInvalid, "ELF header truncated");
    if (std::string why = Read(0, head, "ELF header"); !why.empty()) return Refused(kMissing, why);
    // Copied instead of cast, since a char array need not have the alignment of the header struct.
    std::memcpy(eh, head.data(), sizeof *eh);
    // ET_DYN has to be accepted beside ET_EXEC because position-independent executables carry that
    // type.
    if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_ident[EI_DATA] != kByteOrder ||
        eh->e_ident[EI_VERSION] != EV_CURRENT || eh->e_machine != kMachine ||
        (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)) {
      return Refused(kInvalid, "not a 64-bit ELF executable of this machine");
    }
    return std::nullopt;
  }

  std::optional<Scan> SectionHeaders(const Elf64_Ehdr& eh,
                                     std::vector<Elf64_Shdr>* sections) const {
    // ELF also stores zero here when the real count is 65280 or more and sits in the first section
    // header. Such a file is refused as well, being far over kMaxSections.
    if (eh.e_shnum == 0) return Refused(kMissing, "no section headers");
    // The table is read straight into an array of Elf64_Shdr, so a different entry size would
    // misalign each header after the first.
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
      return Refused(kInvalid, "section header size " + std::to_string(eh.e_shentsize));
    }
    if (eh.e_shnum > kMaxSections) {
      return Refused(kInvalid, std::to_string(eh.e_shnum) + " sections, more than " +
                                   std::to_string(kMaxSections));
    }
    const uint64_t table = uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
    // With e_shoff at 2^64 - 9 and four headers (256 bytes), a plain sum would wrap to 247 and
    // seem to lie inside the file. Within compares the offset with the size first and refuses it.
    if (!Within(eh.e_shoff, table, size)) {
      return Refused(kInvalid, "section headers past the end of the file");
    }
    // Sized only after the cap and the bounds check, so a forged count cannot ask for more than 64
    // KiB.
    sections->resize(eh.e_shnum);
    if (std::string why =
            Read(eh.e_shoff, std::span(reinterpret_cast<char*>(sections->data()), table),
                 "section headers");
        !why.empty()) {
      return Refused(kMissing, why);
    }
    return std::nullopt;
  }

  std::optional<Scan> SectionNames(const Elf64_Ehdr& eh, const std::vector<Elf64_Shdr>& sections,
                                   std::string* names) const {
    // The index must be below e_shnum before it is used on sections, which SectionHeaders sized to
    // that same count.
    if (eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum) {
      return Refused(kInvalid, "no section names");
    }
    const Elf64_Shdr& names_header = sections[eh.e_shstrndx];
    if (names_header.sh_type != SHT_STRTAB || names_header.sh_size > kMaxNames ||
        !Within(names_header.sh_offset, names_header.sh_size, size)) {
      return Refused(kInvalid, "section names malformed or past the end of the file");
    }
    names->assign(names_header.sh_size, '\0');
    if (std::string why = Read(names_header.sh_offset, std::span(*names), "section names");
        !why.empty()) {
      return Refused(kMissing, why);
    }
    return std::nullopt;
  }

  // The one section of our name, read whole.
  Scan SignatureSection(const std::vector<Elf64_Shdr>& sections, std::string_view names) const {
    // Comparing 16 bytes, the 15 of the name and its zero, keeps a longer name that merely begins
    // the same way from matching.
    const std::string_view wanted(kSignatureSection, sizeof kSignatureSection);  // with its zero
    const Elf64_Shdr* found = nullptr;
    for (const Elf64_Shdr& sh : sections) {
      // The offset comes from the file, and substr throws when it starts past the end, so the
      // range test has to come first.
      if (sh.sh_name >= names.size() || names.substr(sh.sh_name, wanted.size()) != wanted) {
        continue;
      }
      // The loop goes on after a match to find a duplicate; picking the first of two would let
      // their order decide which record counts.
      if (found != nullptr) {
        return Refused(kAmbiguous, std::string("two sections ") + kSignatureSection);
      }
      found = &sh;
    }
    const std::string section_name = std::string("section ") + kSignatureSection;
    if (found == nullptr) return Refused(kMissing, "no " + section_name);
    // A SHT_NOBITS section has a size but no bytes in the file, so its offset would lead to
    // unrelated data.
    if (found->sh_type != SHT_PROGBITS || found->sh_size == 0) {
      return Refused(kMissing, section_name + " holds no bytes");
    }
    // The cap comes before the bounds check and the allocation, so an absurd size is reported as
    // such and never allocated.
    if (found->sh_size > kMaxSection) {
      return Refused(kInvalid, section_name + " is " + std::to_string(found->sh_size) +
                                   " bytes, more than " + std::to_string(kMaxSection));
    }
    if (!Within(found->sh_offset, found->sh_size, size)) {
      return Refused(kInvalid, section_name + " runs past the end of the file");
    }
    std::string bytes(found->sh_size, '\0');
    if (std::string why = Read(found->sh_offset, std::span(bytes), section_name.c_str());
        !why.empty()) {
      return Refused(kMissing, why);
    }
    return RecordOfSection(bytes);
  }
};

Scan ScanImage(const ReadAt& read_at, uint64_t size) {
  const ElfImage image{read_at, size};
  Elf64_Ehdr eh{};
  if (std::optional<Scan> refused = image.Header(&eh)) return *refused;
  std::vector<Elf64_Shdr> sections;
  if (std::optional<Scan> refused = image.SectionHeaders(eh, &sections)) return *refused;
  std::string names;
  if (std::optional<Scan> refused = image.SectionNames(eh, sections, &names)) return *refused;
  return image.SignatureSection(sections, names);
}

// Uses pread, which leaves the descriptor's file position alone, so a caller that passed its own
// descriptor can go on reading where it was. Short reads are continued until out is full.
Error PreadAll(int fd, uint64_t offset, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    // Happens when the file shrank after fstat gave its size.
    if (n == 0) return Error::New("the file ended early");
    done += static_cast<size_t>(n);
  }
  return {};
}

// What an open file is called, for errors about it.
std::string NameOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink neither adds a zero nor reports truncation, so a result that fills the whole buffer
  // may be cut short and is not used.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "descriptor " + std::to_string(fd);
  return std::string(buf, static_cast<size_t>(n));
}

using FileKey = std::tuple<dev_t, ino_t, int64_t, int64_t, off_t>;
// Guards each use of the map below; hold it for lookups and inserts, not while reading a file.
std::mutex cache_mu;
std::map<FileKey, Scan>& Cache() {
  static std::map<FileKey, Scan> cache;
  return cache;
}

// A regular file's scan, kept for as long as the file stays unchanged.
Scan ScanOfFd(int fd, const struct stat& st) {
  // Owner and mode are left out of the key on purpose of the lookup: a chmod or chown keeps the
  // entry valid, because CheckFd tests both from a fresh fstat on every call.
  const FileKey key{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  {
    // Released before the scan, so a slow file does not hold up other threads. Two threads may
    // then scan the same file; emplace keeps the first result.
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  Scan scan =
      ScanImage([fd](uint64_t offset, std::span<char> out) { return PreadAll(fd, offset, out); },
                static_cast<uint64_t>(st.st_size));
  std::lock_guard<std::mutex> lock(cache_mu);
  // Bounds the map: it grows to 65 entries, and the next new file empties it and starts again at
  // one. Results are handed out as copies, so clearing leaves no caller with a dangling reference.
  if (Cache().size() > 64) Cache().clear();
  Cache().emplace(key, scan);
  return scan;
}

Result<SignatureRecord> RecordOfFd(int fd, const struct stat& st, const std::string& name) {
  // Owner and mode are not looked at here, so a record read this way says what a file carries, not
  // that it meets a requirement.
  if (!S_ISREG(st.st_mode)) return Refusal(kMissing, name, "not a regular file");
  return Named(ScanOfFd(fd, st), name);
}

// name is null when the caller has none: the descriptor's own name is looked up for an error.
Error CheckFd(int fd, const Requirement& req, const std::string* name) {
  // Called only on a refusal, which spares the readlink when a check passes.
  auto named = [&] { return name != nullptr ? *name : NameOf(fd); };
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved before named() runs, as NameOf makes a system call that can overwrite errno.
    const std::string why = std::strerror(errno);
    return Refusal(kMissing, named(), why);
  }
  if (!S_ISREG(st.st_mode)) return Refusal(kMissing, named(), "not a regular file");
  // Installed by the administrator: owned by root and writable by nobody else.
  if (st.st_uid != 0) {
    return Refusal(kUntrusted, named(), "owned by uid " + std::to_string(st.st_uid));
  }
  // Mode 0775 has the group write bit 0020 set and is refused; 0755 has neither bit and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Refusal(kUntrusted, named(),
                   std::string("writable by group or others (mode ") + mode + ")");
  }
  const Scan scan = ScanOfFd(fd, st);
  if (scan.word != nullptr) return Refusal(scan.word, named(), scan.reason);
  const SignatureRecord& rec = scan.record;
  // The version counts only when the requirement names one, and then as an exact string: "1.0"
  // does not satisfy "1.0-pre.1".
  if (rec.identifier != req.identifier || rec.team != req.team ||
      (req.version && rec.version != *req.version)) {
    return Error::New("code-requirement-unsatisfied");
  }
  return {};
}

// Opens path for reading without waiting on a FIFO planted in its place.
Fd OpenForReading(const std::string& path) {
  // O_NONBLOCK lets the open return at once, and the callers' regular-file test then refuses the
  // FIFO. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  return Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace

Result<SignatureRecord> RecordOfImage(const ReadAt& read_at, uint64_t size,
                                      const std::string& name) {
  return Named(ScanImage(read_at, size), name);
}

Result<SignatureRecord> ReadRecord(const std::string& path) {
  Fd fd = OpenForReading(path);
  if (!fd) return Refusal(kMissing, path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Refusal(kMissing, path, std::strerror(errno));
  return RecordOfFd(fd.get(), st, path);
}

// The kernel resolves this link to the file being run, so it works without knowing the install
// path.
Result<SignatureRecord> OwnRecord() { return ReadRecord("/proc/self/exe"); }

namespace {

// Takes the literal from the front of text.
bool Take(std::string_view& text, std::string_view literal) {
  // On failure text stays as it was, so a caller can go on to try something else.
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes a non-empty run of characters up to the next double quote, and the quote.
bool TakeQuoted(std::string_view& text, std::string& out) {
  const size_t quote = text.find('"');
  // A quote at index 0 means an empty value, which is refused. There is no escape syntax, so a
  // value cannot contain a quote.
  if (quote == 0 || quote == std::string_view::npos) return false;
  out = std::string(text.substr(0, quote));
  text.remove_prefix(quote + 1);
  return true;
}

}  // namespace

Result<Requirement> ParseRequirement(std::string_view text) {
  Requirement req;
  std::string version;
  // The operands run from left to right, and each one shortens text for the next. After the team
  // either nothing is left or a whole version clause that ends the text, so a single trailing
  // space is enough to fail.
  const bool ok = Take(text, "identifier \"") && TakeQuoted(text, req.identifier) &&
                  Take(text, " and anchor apple generic and certificate leaf[subject.OU] = \"") &&
                  TakeQuoted(text, req.team) &&
                  (text.empty() || (Take(text, " and info[CFBundleVersion] = \"") &&
                                    TakeQuoted(text, version) && text.empty()));
  if (!ok) return Error::New("code-requirement-invalid");
  // TakeQuoted refuses an empty value, so an empty version here can only mean that the clause was
  // absent.
  if (!version.empty()) req.version = version;
  return req;
}

Error CheckDescriptor(int fd, const Requirement& req) { return CheckFd(fd, req, nullptr); }

Error CheckExecutable(const std::string& path, const Requirement& req) {
  Fd fd = OpenForReading(path);
  if (!fd) return Refusal(kMissing, path, std::strerror(errno));
  return CheckFd(fd.get(), req, &path);
}

Error CheckProcess(pid_t pid, uint64_t start_us, const Requirement& req) {
  if (pid < 1 || start_us == 0) return Error::New("peer-unidentified");
  // Looked at before and after the open. If pid 500 exits in between and a new process takes the
  // number, the descriptor shows the newcomer's executable, but the second start time differs and
  // the answer is "peer-exited".
  if (procinfo::StartMicros(pid) != start_us) return Error::New("peer-exited");
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  Fd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Refusal(kMissing, exe, std::strerror(errno));
  // The pid may have been reused between the two looks; the start time tells.
  if (procinfo::StartMicros(pid) != start_us) return Error::New("peer-exited");
  // No name is passed, so an error shows the executable's path from NameOf instead of the /proc
  // link.
  return CheckFd(fd.get(), req, nullptr);
}

std::string RecordText(const SignatureRecord& record) {
  std::string json = "{\"identifier\":";
  system::AppendJSONString(json, record.identifier);
  json += ",\"team\":";
  system::AppendJSONString(json, record.team);
  json += ",\"version\":";
  system::AppendJSONString(json, record.version);
  json += "}";
  std::string framing = Framing();
  // Leaves 24 of the 25 bytes; with the brace that starts json the full framing is whole again.
  // The result has no terminating zero.
  framing.pop_back();  // the JSON brings its own brace
  return framing + json + kEnd;
}

// Any failure gives none without a reason: an unreadable record, another identifier or a team of
// the wrong shape.
std::optional<std::string> signingTeamIdentifier(const std::string& expected) {
  Result<SignatureRecord> own = OwnRecord();
  if (own.err() || own.value().identifier != expected) return std::nullopt;
  const std::string& team = own.value().team;
  if (team.size() != 10) return std::nullopt;
  for (char c : team) {
    // Plain ASCII ranges, so the answer does not depend on the locale as isupper would.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return team;
}

}  // namespace quil::peers
