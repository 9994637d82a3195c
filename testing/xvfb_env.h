#pragma once

// A private X server (testing/xvfb.h) for a whole gtest program, started
// before its first test and ended with the program. Header-only.

#include <gtest/gtest.h>

#include "testing/xvfb.h"

namespace corvane::testing {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(x_.Start()) << "Xvfb did not start"; }

 private:
  Xvfb x_;
};

// Gives the program its X server; however many files ask, one starts.
inline ::testing::Environment* UseXvfb() {
  static ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
  return env;
}

}  // namespace corvane::testing
