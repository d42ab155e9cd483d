// Errors are values: an empty Error means success. Copies share one immutable node, so a shared
// error value (declared once, returned from many places) keeps its identity wherever it travels.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quil {

class Error;

// One node of an error chain. Typed errors derive from it and are found with As<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual const std::string& Text() const = 0;
  // The errors this one wraps (one for a wrap, several for a join, none for a plain word).
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error whose text is exactly the word.
  static Error New(std::string word);
  // "text: cause"; the cause stays reachable. Without a cause the result is the plain text.
  static Error Wrap(std::string text, Error cause);
  // The member texts separated by a line feed; empty members are dropped and no members at all
  // give no error.
  static Error Join(std::vector<Error> members);

  explicit operator bool() const { return node_ != nullptr; }
  // The empty text for no error.
  const std::string& Text() const;
  const ErrorNode* Node() const { return node_.get(); }
  std::vector<Error> Causes() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// True when target (by identity, not text) is err or is reachable from it through any wrap or join.
bool Is(const Error& err, const Error& target);

// Visits err and everything it wraps, depth first, until fn returns true.
template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const Error& cause : err.Causes()) {
    if (Walk(cause, fn)) return true;
  }
  return false;
}

// The first node of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Node());
    return found != nullptr;
  });
  return found;
}

// A value and an error, for operations that return both.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quil
