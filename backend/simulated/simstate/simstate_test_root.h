// A fresh sandbox root for the stand-ins' state, for the length of one test.
#pragma once

#include <string>

#include "backend/simulated/simstate/simstate.h"
#include "tests/scratch_dir.h"

namespace quil::simstate::testing {

class ScopedRoot {
 public:
  ScopedRoot() { SetRoot(scratch_.path()); }
  ~ScopedRoot() { SetRoot(""); }
  const std::string& dir() const { return scratch_.path(); }

 private:
  ::quil::testing::ScratchDir scratch_;
};

}  // namespace quil::simstate::testing
