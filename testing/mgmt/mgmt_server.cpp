#include "testing/mgmt/mgmt_server.h"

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

base::Result<std::unique_ptr<MgmtServer>> MgmtServer::Start() {
  signal(SIGPIPE, SIG_IGN);
  const std::string script = std::string(CORVANE_MGMT_DIR) + "/mgmt_server.js";
  struct stat st {};
  if (stat(CORVANE_MGMT_DIR "/../socketio/node_modules/socket.io/package.json", &st) != 0) {
    return base::New("socket.io is not installed in testing/socketio/node_modules: run scripts/setup.sh");
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Errorf("pipe: {}", base::ErrnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string node = "node";
  char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
  std::unique_ptr<MgmtServer> s(new MgmtServer());
  int rc = posix_spawnp(&s->pid_, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  s->in_ = in[1];
  s->out_ = out[0];
  if (rc != 0) {
    s->pid_ = -1;
    return base::Errorf("start node: {}", base::ErrnoText(rc));
  }
  std::lock_guard lk(s->mu_);
  auto line = s->readLine(20s);
  if (!line) return base::Wrap(line.error(), "management server did not start");
  auto j = base::ParseJSON(*line);
  if (!j || !j->contains("port")) return base::Errorf("management server: unexpected first line {}", *line);
  s->port_ = (*j)["port"].get<int>();
  return s;
}

MgmtServer::~MgmtServer() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    int status = 0;
    pid_t r = 0;
    for (int i = 0; i < 500 && r == 0; ++i) {
      r = waitpid(pid_, &status, WNOHANG);
      if (r == 0) std::this_thread::sleep_for(10ms);
    }
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

std::string MgmtServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

base::Result<std::string> MgmtServer::readLine(base::Duration timeout) {
  const auto deadline = base::Clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return base::New("no answer from the management server in time");
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    ssize_t got = read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::New("the management server exited");
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

base::Result<nlohmann::json> MgmtServer::Command(const nlohmann::json& cmd, base::Duration timeout) {
  std::lock_guard lk(mu_);
  const std::string text = cmd.dump() + "\n";
  for (size_t off = 0; off < text.size();) {
    ssize_t n = write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write to the management server: {}", base::ErrnoText(errno));
    off += static_cast<size_t>(n);
  }
  auto line = readLine(timeout);
  if (!line) return line.error();
  auto j = base::ParseJSON(*line);
  if (!j) return base::Wrap(j.error(), "management server answer");
  if (j->contains("error")) return base::Errorf("management server: {}", (*j)["error"].get<std::string>());
  return *j;
}

std::vector<MgmtEvent> MgmtServer::Events(const std::string& event) {
  nlohmann::json cmd = {{"cmd", "events"}};
  if (!event.empty()) cmd["event"] = event;
  std::vector<MgmtEvent> out;
  auto r = Command(cmd);
  if (!r) return out;
  for (const auto& e : (*r)["events"]) {
    MgmtEvent m{e["conn"].get<int>(), e["event"].get<std::string>(), e["data"], std::nullopt};
    if (!e["ackId"].is_null()) m.ackId = e["ackId"].get<int64_t>();
    out.push_back(std::move(m));
  }
  return out;
}

base::Error MgmtServer::WaitEvents(const std::string& event, int count, base::Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return Command({{"cmd", "wait"}, {"event", event}, {"count", count}, {"timeoutMs", ms}}, timeout + 5s).error();
}

base::Error MgmtServer::Reply(const std::string& event, const nlohmann::json& with) {
  return Command({{"cmd", "reply"}, {"event", event}, {"with", with}}).error();
}

base::Error MgmtServer::Emit(const std::string& event, const nlohmann::json& data) {
  return Command({{"cmd", "emit"}, {"event", event}, {"data", data}}).error();
}

base::Error MgmtServer::Disconnect() { return Command({{"cmd", "disconnect"}}).error(); }
base::Error MgmtServer::Down() { return Command({{"cmd", "down"}}).error(); }
base::Error MgmtServer::Up() { return Command({{"cmd", "up"}}).error(); }

int MgmtServer::Live() {
  auto r = Command({{"cmd", "state"}});
  return r ? (*r)["live"].get<int>() : -1;
}

}  // namespace corvane::testing
