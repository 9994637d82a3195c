#include "platform/netif.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace corvane::platform {
namespace {

std::string Describe(const Interface& i) {
  std::string s = fmt::format("up={} loopback={} p2p={} mac={} ipv4=", i.up, i.loopback, i.pointToPoint, i.MAC());
  for (size_t k = 0; k < i.ipv4.size(); ++k) {
    if (k > 0) s += ",";
    s += i.ipv4[k].IP() + "/" + i.ipv4[k].Mask();
  }
  return s;
}

TEST(NetInterfaces, SystemListHasTheLoopbackWithItsAddressAndNoMAC) {
  auto list = SystemNetInterfaces().List();
  ASSERT_TRUE(list) << list.error().Message();
  const Interface* lo = nullptr;
  for (const auto& i : *list) {
    if (i.name == "lo") lo = &i;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_GT(lo->index, 0);
  EXPECT_EQ(lo->MAC(), "");  // the kernel holds 00:00:00:00:00:00 for lo
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4[0].IP(), "127.0.0.1");
  EXPECT_EQ(lo->ipv4[0].PrefixLength(), 8);
}

// Builds links in a network namespace of its own (root only) and lists them
// there: names, flags, MACs, alias addresses and masks as the kernel has them.
TEST(NetInterfaces, ListsLinksOfAPrivateNamespaceWithFlagsMACsAndMasks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    const char* setup =
        "ip link add va type veth peer name vb && "
        "ip link set va address 02:11:22:33:44:55 && "
        "ip link set vb address 02:AA:BB:CC:DD:EE && "
        "ip addr add 192.0.2.5/24 dev va && "
        "ip addr add 198.51.100.7/16 dev va label va:1 && "
        "ip link set va up && "
        "ip tuntap add t0 mode tun && ip addr add 203.0.113.1/32 dev t0 && ip link set t0 up";
    if (std::system(setup) != 0) _exit(4);
    auto list = SystemNetInterfaces().List();
    if (!list) _exit(5);
    std::string out;
    for (const auto& i : *list) out += i.name + " " + Describe(i) + "\n";
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(6);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 1000) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;

  std::map<std::string, std::string> got;
  std::vector<std::string> order;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    order.push_back(line.substr(0, sp));
    got[line.substr(0, sp)] = line.substr(sp + 1);
  }
  // A fresh namespace's loopback is down; the alias label's address belongs to va.
  EXPECT_EQ(got["lo"], "up=false loopback=true p2p=false mac= ipv4=");
  EXPECT_EQ(
      got["va"],
      "up=true loopback=false p2p=false mac=02:11:22:33:44:55 ipv4=192.0.2.5/255.255.255.0,198.51.100.7/255.255.0.0");
  EXPECT_EQ(got["vb"], "up=false loopback=false p2p=false mac=02:aa:bb:cc:dd:ee ipv4=");
  EXPECT_EQ(got["t0"], "up=true loopback=false p2p=true mac= ipv4=203.0.113.1/255.255.255.255");
  EXPECT_EQ(got.count("va:1"), 0u);
  // Kernel link order: lo first, then the links as they were made.
  ASSERT_EQ(order.size(), 4u) << text;
  EXPECT_EQ(order[0], "lo");
}

TEST(IPv4Address, PrefixLengthOnlyForContiguousMasks) {
  struct Case {
    uint32_t mask;
    int want;
  };
  const Case cases[] = {
      {0xffffff00, 24}, {0xffff0000, 16}, {0xffffffff, 32}, {0, 0},
      {0x80000000, 1},  {0xff00ff00, -1}, {0x00ffffff, -1}, {0xfffffffe, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ((IPv4Address{0, c.mask}).PrefixLength(), c.want);
  }
}

TEST(FormatHardwareAddr, PairsOfLowerCaseHexJoinedByColons) {
  EXPECT_EQ(FormatHardwareAddr({0x00, 0x1A, 0x2b, 0xFF, 0x04, 0x50}), "00:1a:2b:ff:04:50");
  EXPECT_EQ(FormatHardwareAddr({0x02, 0, 0, 0, 0, 0, 0, 0x01}), "02:00:00:00:00:00:00:01");
  EXPECT_EQ(FormatHardwareAddr({}), "");
}

}  // namespace
}  // namespace corvane::platform
