#pragma once

// A private X server (testing/xvfb.h) for a whole gtest program, started
// before its first test and ended with the program. When it cannot start,
// the program ends at once with exit code 1. Header-only.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "testing/xvfb.h"

namespace corvane::testing {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (x_.Start()) return;
    // A failed environment only makes gtest skip every test, which ctest
    // counts as skipped: a broken X set-up must fail the run instead.
    std::fprintf(stderr, "Xvfb did not start (%d attempts): the tests of this program cannot run\n", Xvfb::kAttempts);
    std::fflush(nullptr);
    std::_Exit(1);
  }

 private:
  Xvfb x_;
};

// Gives the program its X server; however many files ask, one starts.
inline ::testing::Environment* UseXvfb() {
  static ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
  return env;
}

}  // namespace corvane::testing
