// The identity of a build, carried in the executable as one marker text set at build time and
// read back with a strict parser. A missing, broken or foreign marker yields the development
// identity, so a development build always reports itself as one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace quil::buildidentity {

struct Identity {
  int64_t SchemaVersion = 0;
  std::string Product;
  std::string AppVersion;
  std::string BuildID;
  std::string SourceRepo;
  std::string SourceRef;
  std::string SourceCommitSHA;
  bool SourceDirty = false;
  std::string Target;
  std::string SentryRelease;
  std::string SentryDist;
  bool RemoteReportingReady = false;

  bool IsKnown() const;
  bool operator==(const Identity&) const = default;
};

inline constexpr char kMarkerPrefix[] = "QUIL-DESKTOP-BUILD-IDENTITY-V1:";
inline constexpr char kMarkerSuffix[] = ":END";

// The identity to report for the executable's version; never fails.
Identity Snapshot(std::string_view version);
// Snapshot over a given marker text instead of the executable's own.
Identity SnapshotOf(std::string_view marker, std::string_view version);

Result<Identity> ParseMarker(std::string_view marker);

std::string Release(std::string_view product, std::string_view version);

std::string RuntimeTarget();
// The target text for an operating-system word and a processor word.
std::string RuntimeTargetFor(std::string_view os, std::string_view arch);

// Compact JSON in field order, the three optional members left out when empty.
std::string EncodeJSON(const Identity& id);

// Unpadded URL-safe base64 (RFC 4648 section 5).
Result<std::string> DecodeRawURLBase64(std::string_view text);
std::string EncodeRawURLBase64(std::string_view data);

// The marker text compiled into this executable.
std::string_view EmbeddedMarker();

}  // namespace quil::buildidentity
