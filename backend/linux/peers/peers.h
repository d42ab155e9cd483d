// Code signing as the guard relies on it. Each of our executables carries one signature record,
// compiled at build time into an allocated ELF section of its own (identifier, team identifier,
// bundle version). A peer meets a code requirement when its executable carries a matching record
// and is installed by the administrator: owned by root and writable by nobody else, which is what
// the certificate anchor vouches for on the original platform.
//
// Only the ELF header, the section headers, the section names and the record's section are read,
// each with a cap on its size, so judging an executable costs the same whatever its size or its
// debug information. Errors start with one word callers match on (code-signature-missing,
// -invalid, -ambiguous, -untrusted), followed by the file and the reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace quil::peers {

struct SignatureRecord {
  std::string identifier;
  std::string team;
  std::string version;
  bool operator==(const SignatureRecord&) const = default;
};

// The section that holds an executable's record. Allocated sections survive strip.
inline constexpr char kSignatureSection[] = ".quil_signature";

// The record carried by the executable file at path, or an error when it has none or several.
Result<SignatureRecord> ReadRecord(const std::string& path);

// Fills out with the image's bytes at offset, all of them or an error.
using ReadAt = std::function<Error(uint64_t offset, std::span<char> out)>;

// The record in the signature section of an ELF image of size bytes read through read_at; name
// is what errors call the image.
Result<SignatureRecord> RecordOfImage(const ReadAt& read_at, uint64_t size,
                                      const std::string& name);

// The running program's own record.
Result<SignatureRecord> OwnRecord();

// The team identifier of this program's own signature when it is signed as expected and the
// team is ten upper-case letters or digits; none otherwise.
std::optional<std::string> signingTeamIdentifier(const std::string& expected);

// A parsed requirement of the form
//   identifier "<id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
// optionally followed by  and info[CFBundleVersion] = "<version>".
struct Requirement {
  std::string identifier;
  std::string team;
  std::optional<std::string> version;
  bool operator==(const Requirement&) const = default;
};

Result<Requirement> ParseRequirement(std::string_view text);

// Whether the executable at path meets the requirement. The file is opened once and judged by
// what that descriptor shows, so a swap of the path in between cannot pass another file.
Error CheckExecutable(const std::string& path, const Requirement& req);

// Whether the open executable file fd meets the requirement.
Error CheckDescriptor(int fd, const Requirement& req);

// Whether the live process pid, started at start_us (microseconds since the epoch), meets the
// requirement. A process that has exited, or whose pid now names another process, does not.
Error CheckProcess(pid_t pid, uint64_t start_us, const Requirement& req);

// The text of the record the build embeds, for the build's generator and for tests.
std::string RecordText(const SignatureRecord& record);

}  // namespace quil::peers
