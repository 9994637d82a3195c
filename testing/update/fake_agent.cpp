// Stands in for CorvaneService.exe in the update installer's tests until the
// real agent is built. Its behaviour is read from a trailer appended to its
// own file ("\nCORVANE-FAKE mode=<ok|silent|crash> tag=<text>\n"), so a
// "new version" is a copy with another trailer: the same program with
// another SHA-256.
//   ok:     answers GET /status with 200 and {"tag":"<tag>"} on 127.0.0.1
//           at the port in "fake-agent.port" beside it (19847 without one)
//   silent: runs but never answers
//   crash:  exits at once with status 3
// "--check" exits 0 at once (the file is a runnable program). Every start
// appends "<tag> <pid>" to "fake-agent.starts" beside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
    p.resize(p.size() - deleted.size());
  }
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The trailer of the file this process runs (the inode, whatever its name now).
std::string trailer() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t size = lseek(fd, 0, SEEK_END);
  off_t from = size > 512 ? size - 512 : 0;
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf, from);
  close(fd);
  if (n <= 0) return "";
  std::string tail(buf, static_cast<size_t>(n));
  auto at = tail.rfind("\nCORVANE-FAKE ");
  if (at == std::string::npos) return "";
  std::string t = tail.substr(at + 14);
  return t.substr(0, t.find('\n'));
}

std::string field(const std::string& t, const std::string& key, const std::string& def) {
  auto at = t.find(key + "=");
  if (at == std::string::npos) return def;
  std::string v = t.substr(at + key.size() + 1);
  return v.substr(0, v.find(' '));
}

int readPort(const std::string& dir) {
  FILE* f = std::fopen((dir + "/fake-agent.port").c_str(), "r");
  int port = 19847;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &port) != 1) port = 19847;
    std::fclose(f);
  }
  return port;
}

void serve(int port, const std::string& tag, time_t until) {
  int s = -1;
  // The version before may still be closing its socket.
  for (int i = 0; i < 100 && s < 0; ++i) {
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
      close(s);
      s = -1;
      usleep(50000);
    }
  }
  if (s < 0) return;
  std::string body = "{\"running\":true,\"tag\":\"" + tag + "\"}";
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  while (time(nullptr) < until) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    (void)!write(c, reply.data(), reply.size());
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) return 0;
  std::string t = trailer();
  std::string mode = field(t, "mode", "ok");
  std::string tag = field(t, "tag", "v1");
  std::string dir = selfDir();
  if (FILE* f = std::fopen((dir + "/fake-agent.starts").c_str(), "a")) {
    std::fprintf(f, "%s %d\n", tag.c_str(), static_cast<int>(getpid()));
    std::fclose(f);
  }
  if (mode == "crash") return 3;
  time_t until = time(nullptr) + 600;  // should a test lose it
  if (mode == "silent") {
    while (time(nullptr) < until) sleep(1);
    return 0;
  }
  serve(readPort(dir), tag, until);
  return 0;
}
