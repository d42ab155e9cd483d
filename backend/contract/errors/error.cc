/*
 * Builds the nodes behind Error values and searches the chains they form. Wrap and join nodes
 * compose their text once, on construction, and hold their causes as Errors, which keeps the
 * causes' nodes alive. New, Wrap and Join pick the node type, and Is follows Causes through Walk,
 * comparing node pointers. Two errors with equal text from separate New calls therefore do not
 * match.
 */
#include "backend/contract/errors/error.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quil {
namespace {

class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  // text_ is declared before cause_, so it is composed before cause is moved away: "open" over
  // "denied" reads "open: denied".
  WrapNode(std::string text, Error cause)
      : text_(std::move(text) + ": " + cause.Text()), cause_(std::move(cause)) {}
  const std::string& Text() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> members) : members_(std::move(members)) {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) text_ += '\n';
      text_ += members_[i].Text();
    }
  }
  const std::string& Text() const override { return text_; }
  std::vector<Error> Causes() const override { return members_; }

 private:
  std::string text_;
  std::vector<Error> members_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

Error Error::New(std::string word) { return Error(std::make_shared<PlainNode>(std::move(word))); }

Error Error::Wrap(std::string text, Error cause) {
  if (!cause) return New(std::move(text));
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

// Even a single kept member gets a join node, so the result is not equal to that member, though Is
// finds it.
Error Error::Join(std::vector<Error> members) {
  std::vector<Error> kept;
  for (Error& m : members) {
    if (m) kept.push_back(std::move(m));
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinNode>(std::move(kept)));
}

const std::string& Error::Text() const {
  // Static because Text returns a reference, which must outlive the call.
  static const std::string empty;
  return node_ ? node_->Text() : empty;
}

std::vector<Error> Error::Causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }

bool Is(const Error& err, const Error& target) {
  // Walk never visits an empty error, so an empty target is answered here: it matches only an
  // empty err.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

void ResultReadUnchecked(const char* type) {
  std::fprintf(stderr, "result of %s read before its error was checked\n", type);
  std::abort();
}

}  // namespace quil
