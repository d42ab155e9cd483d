/*
 * Stores password items as hex text in a per-user JSON file and answers with keychain status codes
 * instead of Error values. Update and Add share Change, which looks for the item and alters the
 * list under the lock of simstate::Update. CopyData and List only read, without that lock. Items
 * are matched by class, service and account together, and a locked state refuses reading, updating
 * and adding before any item is looked at.
 */
#include "backend/simulated/keychain/keychain.h"

#include <unistd.h>

#include "backend/simulated/simstate/simstate.h"
#include "backend/primitives/hex/hex.h"

namespace quil::keychain {
namespace {

constexpr char kClass[] = "genp";

// Turns pairs of hex digits into bytes: "6f6b" gives 6*16+15 = 111 and 6*16+11 = 107, which is
// "ok". Only lower-case digits are accepted, the form LowerHex writes. An odd length fails before
// out is touched, while a bad digit can leave out partly filled.
bool Unhex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool Matches(const nlohmann::json& item, const Query& q) {
  return item.is_object() && simstate::Get(item, "class", std::string()) == kClass &&
         simstate::Get(item, "service", std::string()) == q.service &&
         simstate::Get(item, "account", std::string()) == q.account;
}

int Change(const Query& query, std::string_view data, bool add) {
  // Keeps this value when Update fails before the callback has decided anything, for example when
  // the directory or the lock file cannot be opened.
  int status = kErrNotAvailable;
  Error err = simstate::Update(geteuid(), kStateFile, [&](nlohmann::json& state) -> Error {
    if (simstate::Get(state, "locked", false)) {
      status = kErrInteractionNotAllowed;
      // Any error returned from the callback makes Update stop before writing, so a refusal leaves
      // the file as it was. The caller learns the reason from status; the error text is dropped.
      return Error::New("locked");
    }
    nlohmann::json& items = state["items"];
    if (!items.is_array()) items = nlohmann::json::array();
    for (auto& item : items) {
      if (!Matches(item, query)) continue;
      // The same match means opposite things: adding must not create a second item for one service
      // and account, while updating needs the item to exist.
      if (add) {
        status = kErrDuplicateItem;
        return Error::New("duplicate");
      }
      item["data"] = LowerHex(data);
      status = kSuccess;
      return Error();
    }
    if (!add) {
      status = kErrItemNotFound;
      return Error::New("not-found");
    }
    items.push_back({{"class", kClass},
                     {"service", query.service},
                     {"account", query.account},
                     {"data", LowerHex(data)}});
    status = kSuccess;
    return Error();
  });
  // The callback sets kSuccess before the file is written, so an error together with kSuccess can
  // only come from encoding or writing afterwards.
  if (err && status == kSuccess) return kErrIO;  // changed in memory but not written
  if (err && status == kErrNotAvailable) return kErrNotAvailable;
  return status;
}

}  // namespace

int CopyData(const Query& query, std::string* data) {
  // Uses Read and parses here because ReadJSON turns malformed text into an empty object. A
  // damaged file would then look like a missing item instead of an I/O error.
  Result<std::optional<std::string>> text = simstate::Read(geteuid(), kStateFile);
  if (text.err()) return kErrIO;
  if (!text.value()) return kErrItemNotFound;
  nlohmann::json state = nlohmann::json::parse(*text.value(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) return kErrIO;
  if (simstate::Get(state, "locked", false)) return kErrInteractionNotAllowed;
  auto items = state.find("items");
  if (items == state.end() || !items->is_array()) return kErrItemNotFound;
  for (const auto& item : *items) {
    if (!Matches(item, query)) continue;
    auto hex = item.find("data");
    if (hex == item.end() || !hex->is_string() || !Unhex(hex->get<std::string>(), data)) {
      return kErrIO;
    }
    return kSuccess;
  }
  return kErrItemNotFound;
}

int Update(const Query& query, std::string_view data) { return Change(query, data, false); }

int Add(const Query& query, std::string_view data) { return Change(query, data, true); }

std::vector<Query> List() {
  std::vector<Query> out;
  const nlohmann::json state =
      simstate::ReadJSON(geteuid(), kStateFile).value_or(nlohmann::json::object());
  auto items = state.find("items");
  if (items == state.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    out.push_back(Query{simstate::Get(item, "service", std::string()),
                        simstate::Get(item, "account", std::string())});
  }
  return out;
}

}  // namespace quil::keychain
