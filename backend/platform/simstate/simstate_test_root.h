// A fresh sandbox root for the stand-ins' state, for the length of one test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "backend/platform/simstate/simstate.h"

namespace quil::simstate::testing {

class ScopedRoot {
 public:
  ScopedRoot() {
    char tmpl[] = "/tmp/quil-simstate-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    SetRoot(dir_);
  }
  ~ScopedRoot() {
    SetRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace quil::simstate::testing
