// The value of a result a test needs in order to go on; an error fails the test.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "backend/contract/errors/error.h"

namespace quil {

template <class T>
T Must(Result<T> result) {
  EXPECT_FALSE(result.err()) << result.err().Text();
  return std::move(result).value();
}

}  // namespace quil
