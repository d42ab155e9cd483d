// The rename step of file replacement, and the error values of failed file-system calls.
#pragma once

#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace quil::fsretry {

// The error of one system call: its text is the system's description of the error number, in
// lower case ("no such file or directory"), and callers find the number with ErrnoOf.
class Errno final : public ErrorNode {
 public:
  explicit Errno(int number);
  const std::string& Text() const override { return text_; }
  const int Number;

 private:
  std::string text_;
};

// A new Errno error for the error number.
Error ErrnoError(int number);

// "op path: description", the error number reachable through the wrap.
Error PathError(std::string_view op, std::string_view path, int number);

// The error number of the first Errno in err's chain, or 0.
int ErrnoOf(const Error& err);

// Renames from over to with one rename call. No failure is retried: a rename either happened or
// it did not, and repeating it after an unclear failure could move a newer file.
Error Rename(const std::string& from, const std::string& to);

// The same as Rename, with each name taken relative to its open directory.
Error RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to);

}  // namespace quil::fsretry
