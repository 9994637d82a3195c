#include "testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "testing/inet.h"

extern char** environ;

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Scripts live beside this file; the build passes its directory.
constexpr const char* kTestingDir = CORVANE_TESTING_DIR;
// Debian's interpreter: it has pysnmp (the python3 first on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// Setup failures of a peer leave nothing sensible to test: say why, then stop
// the test program (each ctest test is its own process).
[[noreturn]] void AbortTest(const std::string& why) {
  ADD_FAILURE() << why;
  std::fflush(stdout);
  std::fprintf(stderr, "corvane::testing: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Errno(int err) { return base::ErrnoText(err); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of this process with some variables replaced.
class Env {
 public:
  explicit Env(const std::vector<std::pair<std::string, std::string>>& overrides) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& [k, v] : overrides) {
        if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
      }
      if (!replaced) vars_.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides) vars_.push_back(k + "=" + v);
    for (auto& s : vars_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Waits for pid to exit, at most `limit`; true when it did.
bool WaitExit(int pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM, a grace period, then SIGKILL; always reaps the child.
void Terminate(int pid) {
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, std::chrono::seconds(5), &status)) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string PeersDir() {
  const char* env = std::getenv("CORVANE_PEERS_DIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp/corvane-peers";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// --- SilentUdpPeer ------------------------------------------------------------

SilentUdpPeer::SilentUdpPeer(const std::string& ip, uint16_t port) {
  auto addr = SocketAddress(ip, port);
  if (!addr) AbortTest("SilentUdpPeer: bad IPv4 address " + ip);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) AbortTest("SilentUdpPeer: socket: " + Errno(errno));
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    AbortTest("SilentUdpPeer: bind " + ip + ":" + std::to_string(port) + ": " + Errno(errno));
  }
}

SilentUdpPeer::~SilentUdpPeer() { CloseFd(fd_); }

// --- FakeSnmpAgent ------------------------------------------------------------

FakeSnmpAgent::FakeSnmpAgent(const std::string& ip, const std::string& scenarioJson) {
  std::string where = "FakeSnmpAgent " + ip + ": ";
  std::string base = PeersDir() + "/fake";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string templ = base + "/agent-" + ip + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) AbortTest(where + "mkdtemp " + templ + ": " + Errno(errno));
  dir_ = templ;
  std::string scenarioPath = dir_ + "/scenario.json";
  logPath_ = dir_ + "/requests.log";
  {
    std::ofstream f(scenarioPath, std::ios::binary);
    f << scenarioJson;
    std::ofstream log(logPath_, std::ios::binary);
    if (!f || !log) AbortTest(where + "cannot write " + dir_);
  }

  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    AbortTest(where + "pipe: " + Errno(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::vector<std::string> args = {
      kPython, std::string(kTestingDir) + "/snmp/fake_snmp_agent.py", "--ip", ip, "--scenario", scenarioPath, "--log",
      logPath_};
  auto argv = Argv(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) AbortTest(where + "cannot start " + kPython + ": " + Errno(rc));
  pid_ = pid;
  stdinFd_ = toChild[1];

  // Wait for "ready"; the agent's stderr (inherited) says why it did not come.
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fromChild[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t r = ::read(fromChild[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fromChild[0]);
  if (got.rfind("ready\n", 0) != 0) {
    Terminate(pid_);
    pid_ = -1;
    std::filesystem::remove_all(dir_, ec);
    AbortTest(where + "agent did not get ready within 10 s (output " + Quoted(got) +
              "; its messages are on stderr above)");
  }
}

FakeSnmpAgent::~FakeSnmpAgent() {
  Terminate(pid_);
  CloseFd(stdinFd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> FakeSnmpAgent::Requests() const {
  std::vector<std::string> out;
  std::ifstream f(logPath_, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// --- CLI tools --------------------------------------------------------------

CliResult RunSnmpCli(const std::vector<std::string>& argvIn, std::chrono::milliseconds limit) {
  CliResult res;
  if (argvIn.empty()) return res;
  std::string state = PeersDir() + "/snmp-cli";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  Env env({{"MIBS", ""}, {"MIBDIRS", ""}, {"SNMPCONFPATH", state}, {"SNMP_PERSISTENT_DIR", state}});

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.err = "pipe: " + Errno(errno);
    return res;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = "pipe: " + Errno(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return res;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<std::string> args = argvIn;
  auto argv = Argv(args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    res.err = "cannot start " + args[0] + ": " + Errno(rc);
    return res;
  }

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int openFds = 2;
  bool timedOut = false;
  auto deadline = Clock::now() + limit;
  while (openFds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openFds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(r));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.err += "\n(killed after " + std::to_string(limit.count()) + " ms)";
    return res;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

uint64_t SnmpdGetRequestCount(const std::string& ip, const std::string& version, const std::string& community) {
  std::string v = version;
  if (v.rfind('v', 0) == 0) v.erase(0, 1);
  CliResult r = RunSnmpCli(
      {"snmpget", "-v" + v, "-c", community, "-On", "-Oqv", "-t", "2", "-r", "2", ip, ".1.3.6.1.2.1.11.15.0"});
  std::string text = r.out;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  char* end = nullptr;
  errno = 0;
  unsigned long long n = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
  if (r.exitCode != 0 || text.empty() || errno != 0 || end == nullptr || *end != '\0') {
    ADD_FAILURE() << "snmpInGetRequests of " << ip << " (" << version << "/" << community << ") unreadable: exit "
                  << r.exitCode << ", out " << Quoted(r.out) << ", err " << Quoted(r.err);
    return 0;
  }
  return n;
}

}  // namespace corvane::testing
