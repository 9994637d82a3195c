#pragma once

// The guard of tests that run in a namespace pair of testing/netns/netns.sh
// (ctest starts them there): before such a test adds addresses, routes or
// peers, it makes sure the namespace is the harness's and the one this
// process runs in, so that nothing it does can reach the host's network.
// Header-only.
//
//   ns_ = corvane::testing::HarnessNetns();
//   if (ns_.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
//   ASSERT_TRUE(corvane::testing::InsideNetns(ns_, "cvt-scan-"));

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::testing {

// One of the variables the harness gives the test (CORVANE_NETNS_GATEWAY_IP
// and the others netns.sh lists); "" when it is not set.
inline std::string NetnsVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The agent namespace the harness made for this test (CORVANE_NETNS); ""
// when the test runs outside the harness.
inline std::string HarnessNetns() { return NetnsVar("CORVANE_NETNS"); }

// Success when `ns` starts with `prefix` (the harness's --prefix for this
// test binary) and is the network namespace this process runs in.
inline ::testing::AssertionResult InsideNetns(const std::string& ns, std::string_view prefix) {
  if (ns.rfind(prefix, 0) != 0) return ::testing::AssertionFailure() << ns << " does not start with " << prefix;
  struct stat mine {
  }, named{};
  if (::stat("/proc/self/ns/net", &mine) != 0) return ::testing::AssertionFailure() << "no /proc/self/ns/net";
  if (::stat(("/run/netns/" + ns).c_str(), &named) != 0) return ::testing::AssertionFailure() << "no /run/netns/" << ns;
  if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
    return ::testing::AssertionFailure() << "not inside " << ns;
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
