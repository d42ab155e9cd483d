/*
 * Turns failed system calls into errors that carry readable text as well as the error number.
 * PathError wraps an Errno with the operation and path, and ErrnoOf finds the number again beneath
 * such wraps, so callers can branch on it.
 */
#include "backend/primitives/fsretry/fsretry.h"

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quil::fsretry {

namespace {

std::string Describe(int number) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(number, buf, sizeof buf);
  // Lowers the first letter only: 'N' is 78 and 78 + 32 is 'n', so "No such file" becomes "no such
  // file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Errno::Errno(int number) : Number(number), text_(Describe(number)) {}

Error ErrnoError(int number) { return Error(std::make_shared<Errno>(number)); }

Error PathError(std::string_view op, std::string_view path, int number) {
  std::string text(op);
  text += ' ';
  text += path;
  return Error::Wrap(std::move(text), ErrnoError(number));
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  // A failed call never sets errno to 0, so 0 can stand for a chain without an Errno.
  return e ? e->Number : 0;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::Wrap("rename " + from + " " + to, ErrnoError(errno));
  }
  return {};
}

Error RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    return Error::Wrap("rename " + from + " " + to, ErrnoError(errno));
  }
  return {};
}

}  // namespace quil::fsretry
