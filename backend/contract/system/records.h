// The plain records that cross the service boundary and are stored in the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/error.h"

namespace quil::system {

// The identity of one client process. Two peers are the same only when all four fields agree.
struct Peer {
  uint32_t UID = 0;
  int64_t PID = 0;
  uint64_t Start = 0;  // microseconds since the Unix epoch; 0 when unreadable
  bool Pre = false;
  bool operator==(const Peer&) const = default;
};

struct Config {
  int64_t Seconds = 0;
  int64_t LowPowerFloor = 0;
  int64_t EndFloor = 0;
  std::vector<std::string> Apps;
  bool Hotspot = false;
  std::string SSID;
  bool operator==(const Config&) const = default;
};

struct Power {
  bool SleepDisabled = false;
  std::optional<bool> LowPower;
  std::optional<int64_t> Percent;
  bool Battery = false;
  bool Charging = false;
  int64_t Thermal = 0;
  std::optional<bool> LidClosed;
  bool operator==(const Power&) const = default;
};

struct Process {
  int64_t PID = 0;
  int64_t Parent = 0;
  uint32_t UID = 0;
  uint64_t Start = 0;
  std::string Bundle;
  std::string Name;
  std::string Executable;
  bool Protected = false;
  bool Stopped = false;
  std::vector<std::string> PauseApps;
  bool operator==(const Process&) const = default;
};

struct AppRow {
  std::string Bundle;
  std::string Name;
  std::string Reason;
  bool Paused = false;
  bool operator==(const AppRow&) const = default;
};

struct Lease {
  std::string ID;
  ::quil::system::Peer Peer;
  std::string Boot;
  int64_t Deadline = 0;
  int64_t Started = 0;
  ::quil::system::Config Config;
  bool SleepClaim = false;
  bool SleepPending = false;
  bool HandoffPending = false;
  ::quil::system::Peer HandoffPeer;
  bool LowPowerClaim = false;
  bool LowPowerPending = false;
  std::vector<Process> Frozen;
  std::string Reason;
  bool operator==(const Lease&) const = default;
};

struct Snapshot {
  bool Supported = false;
  bool Owned = false;
  uint64_t Revision = 0;
  std::string Phase;
  std::string Reason;
  std::string SessionID;
  int64_t Deadline = 0;
  int64_t Remaining = 0;
  bool SleepManaged = false;
  ::quil::system::Power Power;
  std::vector<AppRow> Apps;
  std::string Network;
  bool operator==(const Snapshot&) const = default;
};

struct Request {
  std::string Method;
  std::string SessionID;
  int64_t Seconds = 0;
  bool Enabled = false;
  ::quil::system::Config Config;
  std::string Scope;
  std::string SSID;
  std::string Password;
  bool operator==(const Request&) const = default;
};

struct Reply {
  Snapshot Status;
  std::string Error;
  bool operator==(const Reply&) const = default;
};

// Compact JSON in the records' key order. Strings are written as valid UTF-8 (stray bytes become
// U+FFFD) with "<", ">", "&", U+2028 and U+2029 escaped, so the text is safe to embed anywhere.
std::string EncodeJSON(const Peer& v);
std::string EncodeJSON(const Config& v);
std::string EncodeJSON(const Power& v);
std::string EncodeJSON(const Process& v);
std::string EncodeJSON(const AppRow& v);
std::string EncodeJSON(const Lease& v);
std::string EncodeJSON(const Snapshot& v);
std::string EncodeJSON(const Request& v);
std::string EncodeJSON(const Reply& v);
std::string EncodeJSON(const std::vector<Process>& v);

// How a reader treats keys that name no field of the record.
enum class UnknownKeys { kRefuse, kIgnore };

// Decodes exactly one JSON value (white space around it allowed). Keys match fields regardless
// of letter case, an exact match winning; JSON null leaves a field as it is (and clears an
// optional or a list), as the top-level null leaves the whole record empty.
Result<Peer> DecodePeer(std::string_view text, UnknownKeys mode);
Result<Config> DecodeConfig(std::string_view text, UnknownKeys mode);
Result<Power> DecodePower(std::string_view text, UnknownKeys mode);
Result<Process> DecodeProcess(std::string_view text, UnknownKeys mode);
Result<std::vector<Process>> DecodeProcesses(std::string_view text, UnknownKeys mode);
Result<AppRow> DecodeAppRow(std::string_view text, UnknownKeys mode);
Result<Lease> DecodeLease(std::string_view text, UnknownKeys mode);
Result<Snapshot> DecodeSnapshot(std::string_view text, UnknownKeys mode);
Result<Request> DecodeRequest(std::string_view text, UnknownKeys mode);
Result<Reply> DecodeReply(std::string_view text, UnknownKeys mode);

// Letter-case folding of a member name as the readers match names: ASCII letters, and the two
// non-ASCII characters whose simple case folding lands on an ASCII letter (long s, Kelvin sign).
std::string FoldJSONKey(std::string_view s);

// Refuses text nested deeper than any record needs, before a parser sees it: the JSON library
// copies nested values recursively, so a deep enough text would exhaust the stack.
inline constexpr size_t kMaxJSONNesting = 512;
Error CheckJSONNesting(std::string_view text);

// Appends s to out as a JSON string literal with the escapes described above.
void AppendJSONString(std::string& out, std::string_view s);

// Judges a lease configuration; the error text is exactly one of the configuration words.
Error Validate(const Config& c);

// True when the bundle identifier names an application that must never be paused.
bool ProtectedBundle(std::string_view bundle);

// Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerUTF8(std::string_view s);

}  // namespace quil::system
