#include "platform/host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace corvane::platform {
namespace {

TEST(Host, ExecutableIsThisTestBinaryAndItsFolderHoldsIt) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("/platform_test")) << *exe;
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir + "/platform_test", *exe);
}

TEST(Host, HostNameIsTheKernelsName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string want;
  std::getline(in, want);
  auto got = HostName();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace corvane::platform
