// An owned file descriptor: closed when its owner goes, on every way out of the step that opened
// it, so an early return can neither leak a descriptor nor close one twice.
#pragma once

#include <unistd.h>

#include <utility>

namespace quil {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; a negative fd holds nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (a close error has nothing left to report to) and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quil
