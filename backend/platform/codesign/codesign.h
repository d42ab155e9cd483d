// Code signing as the guard relies on it. Each of our executables carries one signature record,
// compiled in at build time (identifier, team identifier, bundle version). A peer meets a code
// requirement when its executable carries a matching record and is installed by the
// administrator: owned by root and writable by nobody else, which is what the certificate
// anchor vouches for on the original platform.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace quil::codesign {

struct SignatureRecord {
  std::string identifier;
  std::string team;
  std::string version;
  bool operator==(const SignatureRecord&) const = default;
};

// The record carried by the executable file at path, or an error when it has none or several.
Result<SignatureRecord> ReadRecord(const std::string& path);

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

}  // namespace quil::codesign
