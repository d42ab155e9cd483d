// Generic-password items of the user's keychain, as the client relies on them: read one item's
// data without user interaction, update the data of a matching item, add an item. The stand-in
// keeps the items in the user's private state file "keychain.json" (0600 in a 0700 folder of
// the user): {"locked": bool, "items": [{"class": "genp", "service": s, "account": a,
// "data": hex}]}. Item data is never logged or printed by this layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quil::keychain {

inline constexpr int kSuccess = 0;
inline constexpr int kErrIO = -36;
inline constexpr int kErrNotAvailable = -25291;
inline constexpr int kErrDuplicateItem = -25299;
inline constexpr int kErrItemNotFound = -25300;
inline constexpr int kErrInteractionNotAllowed = -25308;

inline constexpr char kStateFile[] = "keychain.json";

// A generic-password item is found by its service and account.
struct Query {
  std::string service;
  std::string account;
};

// The data of the matching item. A locked keychain cannot be read without the user's
// interaction, which the caller does not allow.
int CopyData(const Query& query, std::string* data);
// Replaces the data of the matching item; kErrItemNotFound when there is none.
int Update(const Query& query, std::string_view data);
// Adds an item; kErrDuplicateItem when a matching one exists.
int Add(const Query& query, std::string_view data);

// Service and account of every item, for listings that must not show data.
std::vector<Query> List();

}  // namespace quil::keychain
