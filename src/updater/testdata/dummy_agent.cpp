// A stand-in for the agent in the swap tests. It appends "<pid> <build>" to
// started.log beside itself, where <build> is the text after a trailing
// "\nCVT-BUILD:" line of its own file ("old" without one), then waits to be
// ended (two minutes at most, so that a failed test leaves nothing behind).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string exe(self, static_cast<size_t>(n));

  std::string build = "old";
  std::ifstream in(exe, std::ios::binary);
  std::string tail;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(size > 64 ? size - 64 : 0);
  tail.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (auto at = tail.rfind("\nCVT-BUILD:"); at != std::string::npos) {
    build = tail.substr(at + 11);
    if (auto nl = build.find('\n'); nl != std::string::npos) build.resize(nl);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string line = std::to_string(getpid()) + " " + build + "\n";
  int fd = open((exe.substr(0, exe.rfind('/')) + "/started.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  close(fd);

  timespec limit{120, 0};
  sigtimedwait(&set, nullptr, &limit);
  return 0;
}
