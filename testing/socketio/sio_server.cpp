#include "testing/socketio/sio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json.h"

extern char** environ;

namespace corvane::testing {

using namespace std::chrono_literals;

std::string SocketIODir() { return CORVANE_SOCKETIO_DIR; }

namespace {

struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

}  // namespace

int RunCommand(const std::vector<std::string>& argv, bool quiet) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  Argv a(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, a.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::Result<std::unique_ptr<SocketIOServer>> SocketIOServer::Start(const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = SocketIODir();
  struct stat st {};
  if (stat((dir + "/node_modules/socket.io/package.json").c_str(), &st) != 0) {
    return base::Errorf("socket.io is not installed in {}/node_modules: run scripts/setup.sh", dir);
  }

  std::vector<std::string> args = {"node",
                                   dir + "/server.js",
                                   "--ports",
                                   "0",
                                   "--ping-interval",
                                   std::to_string(options.pingIntervalMs),
                                   "--ping-timeout",
                                   std::to_string(options.pingTimeoutMs)};
  if (!options.certFile.empty()) {
    args.insert(args.end(), {"--tls", options.certFile, options.keyFile});
  }

  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return base::Errorf("pipe: {}", base::ErrnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  Argv a(args);
  std::unique_ptr<SocketIOServer> s(new SocketIOServer());
  int rc = posix_spawnp(&s->pid_, "node", &fa, nullptr, a.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  s->in_ = inPipe[1];
  s->out_ = outPipe[0];
  if (rc != 0) {
    s->pid_ = -1;
    return base::Errorf("start node: {}", base::ErrnoText(rc));
  }
  s->tls_ = !options.certFile.empty();

  std::lock_guard lk(s->mu_);
  auto line = s->readLine(20s);
  if (!line) return base::Wrap(line.error(), "socket.io server did not start");
  auto j = base::ParseJSON(*line);
  if (!j || !j->contains("port")) return base::Errorf("socket.io server: unexpected first line {}", *line);
  s->port_ = (*j)["port"].get<int>();
  return s;
}

SocketIOServer::~SocketIOServer() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      gone = r == pid_ || (r < 0 && errno != EINTR);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

std::string SocketIOServer::URL() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

base::Result<std::string> SocketIOServer::readLine(base::Duration timeout) {
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return base::New("no answer from the socket.io server in time");
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[65536];
    ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::New("the socket.io server exited");
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

base::Result<nlohmann::json> SocketIOServer::Command(const nlohmann::json& cmd, base::Duration timeout) {
  std::lock_guard lk(mu_);
  std::string line = base::DumpJSON(cmd) + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(in_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write to the socket.io server: {}", base::ErrnoText(errno));
    off += static_cast<size_t>(n);
  }
  auto reply = readLine(timeout);
  if (!reply) return reply.error();
  auto j = base::ParseJSON(*reply);
  if (!j) return base::Wrap(j.error(), "socket.io server answer");
  if (j->contains("error")) return base::Errorf("socket.io server: {}", (*j)["error"].get<std::string>());
  return std::move(*j);
}

std::vector<std::string> SocketIOServer::Frames(size_t since) {
  std::vector<std::string> out;
  auto r = Command({{"cmd", "frames"}, {"since", since}});
  if (!r) return out;
  for (const auto& f : (*r)["frames"]) out.push_back(f["text"].get<std::string>());
  return out;
}

base::Result<TestCerts> MakeTestCerts(const std::string& dir) {
  TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/rogue-ca.pem"};
  const std::string ext = dir + "/server.ext";
  {
    FILE* f = fopen(ext.c_str(), "w");
    if (!f) return base::Errorf("write {}: {}", ext, base::ErrnoText(errno));
    fputs(
        "subjectAltName=IP:127.0.0.1,DNS:sio.test\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n",
        f);
    fclose(f);
  }
  auto ca = [&](const std::string& cert, const std::string& key, const std::string& cn) {
    return RunCommand({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:prime256v1",
                       "-nodes",
                       "-keyout",
                       key,
                       "-out",
                       cert,
                       "-days",
                       "2",
                       "-subj",
                       "/CN=" + cn,
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  };
  if (ca(c.ca, dir + "/ca.key", "Corvane Test CA") != 0) return base::New("openssl: making the CA failed");
  if (ca(c.rogueCA, dir + "/rogue-ca.key", "Corvane Rogue CA") != 0) {
    return base::New("openssl: making the second CA failed");
  }
  if (RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  c.key, "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) != 0) {
    return base::New("openssl: making the server key failed");
  }
  if (RunCommand({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.ca, "-CAkey", dir + "/ca.key",
                  "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext}) != 0) {
    return base::New("openssl: signing the server certificate failed");
  }
  return c;
}

}  // namespace corvane::testing
