// Errors are values: an empty Error means success. Copies share one immutable node, so a shared
// error value (declared once, returned from many places) keeps its identity wherever it travels.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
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

class [[nodiscard]] Error {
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

// Drops an error on purpose. Every call says why nothing is lost by dropping it: an error is
// otherwise handled or passed on, and one dropped unawares is a failure reported as success.
inline void IgnoreError(const Error&) {}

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

// Stops the process: a result's value was read before anyone looked at its error.
[[noreturn]] void ResultReadUnchecked(const char* type);

template <class T>
class Result;

// What converts to a successful Result<T>: a value for T, but neither an error nor a result.
template <class U, class T>
concept ResultValue =
    std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
    !std::is_same_v<std::remove_cvref_t<U>, Result<T>>;

// A value or an error, never both. The value is reachable only after the error has been looked
// at (err() or ok()); reading it first is a programming fault and stops the process at once, in
// every build, because a value read past its error fails silently otherwise. A failed result
// holds no value of its own: read anyway, it is T's empty value. An operation that answers with
// a state and an error together returns a type of its own that names both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  template <ResultValue<T> U = T>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)

  const Error& err() const {
    checked_ = true;
    return err_;
  }
  bool ok() const { return !err(); }

  T& value() & {
    check();
    return value_;
  }
  const T& value() const& {
    check();
    return value_;
  }
  T&& value() && {
    check();
    return std::move(value_);
  }
  // The value, or fallback when there is an error; for callers to whom a failure means "none".
  T value_or(T fallback) const& { return err() ? std::move(fallback) : value_; }
  T value_or(T fallback) && { return err() ? std::move(fallback) : std::move(value_); }

 private:
  void check() const {
    if (!checked_) ResultReadUnchecked(typeid(T).name());
  }

  T value_{};
  Error err_;
  mutable bool checked_ = false;
};

// QUIL_TRY(decl, expr) declares decl from the value of expr, a Result, or returns its error from
// the enclosing function. QUIL_TRY(expr), for an expr that gives an Error, returns that error
// when there is one. Either works in a function that returns an Error or a Result.
#define QUIL_TRY(...) QUIL_TRY_PICK_(__VA_ARGS__, QUIL_TRY_DECL_, QUIL_TRY_ERROR_)(__VA_ARGS__)
#define QUIL_TRY_PICK_(_1, _2, name, ...) name
#define QUIL_TRY_ERROR_(expr)                                       \
  do {                                                              \
    if (::quil::Error quil_try_err_ = (expr)) return quil_try_err_; \
  } while (false)
#define QUIL_TRY_DECL_(decl, expr) QUIL_TRY_(QUIL_TRY_CAT_(quil_try_, __LINE__), decl, expr)
#define QUIL_TRY_(tmp, decl, expr) \
  auto tmp = (expr);               \
  if (tmp.err()) return tmp.err(); \
  decl = std::move(tmp).value()
#define QUIL_TRY_CAT_(a, b) QUIL_TRY_CAT2_(a, b)
#define QUIL_TRY_CAT2_(a, b) a##b

}  // namespace quil
