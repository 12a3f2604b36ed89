// gMock matchers for util::Result and util::Status. EXPECT_THAT(repo.Create(t), IsOk())
// prints the error's message when the call failed, where EXPECT_TRUE(st) says only "false".
// Header only: any test may include it.
#pragma once

#include <gmock/gmock.h>

#include <ostream>

#include "internal/util/error.h"

namespace pevrax::util {

// How gtest shows a Result or Status in a failure message (found by argument-dependent lookup).
template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (r) {
    *os << "ok";
  } else {
    *os << "error \"" << r.error().message() << "\"";
  }
}

}  // namespace pevrax::util

namespace pevrax::testing {

MATCHER(IsOk, negation ? "fails" : "succeeds") {
  if (arg) return true;
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return false;
}

}  // namespace pevrax::testing
