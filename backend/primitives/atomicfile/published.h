// The error of a file replacement whose new content is already in place but whose directory
// flush failed: callers must treat the new file as current, only its durability is unconfirmed.
#pragma once

#include <string>

#include "backend/contract/errors/error.h"

namespace quil::atomicfile {

class PublishedError final : public ErrorNode {
 public:
  PublishedError(std::string path, Error err);
  const std::string& Text() const override { return text_; }
  std::vector<Error> Causes() const override { return {Err}; }

  const std::string Path;
  const Error Err;

 private:
  std::string text_;
};

// A new PublishedError value for path with the given cause.
Error NewPublishedError(std::string path, Error err);

// True when err is, or wraps, a PublishedError.
bool IsPublished(const Error& err);

}  // namespace quil::atomicfile
