// The whole update path with the real programs: an agent registered as the
// service VarnholtCorvane in the emulated registry, running from a
// temporary install folder against the stand-in management server, which
// also serves the manifest and the artifacts; the agent refreshes and
// launches the built CorvaneUpdate.exe, which stops it, replaces its file
// and starts the new one. With the tray (corvane_headless_tray) the update
// starts from the tray's own check, and the installer replaces the tray
// too and starts it again in the desktop session a stand-in loginctl names.
//
// The test binary runs as pid 1 of PID and mount namespaces of its own
// (unshare, root only): the installer finds agents and trays by name among
// the processes of the namespace only, and the machine's registry folder is
// a tmpfs that only this namespace sees.
//
// CORVANE_E2E_AGENT is the agent program; CORVANE_E2E_FULL_AGENT says
// whether it is the whole CorvaneService.exe (the server's "agent:update"
// triggers the update and GET /update shows its states) or the stand-in
// (SIGUSR1 triggers it, the agent's log shows the launch).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentupdate/agentupdate.h"
#include "base/file.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "platform/proctable.h"
#include "platform/service.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kRegistry = "/var/lib/corvane/services";
constexpr const char* kStatusURL = "http://127.0.0.1:19847/status";
constexpr const char* kUpdateURL = "http://127.0.0.1:19847/update";
// GET /update of an agent with no update pending.
const nlohmann::json kNothingPending = {{"available", false}, {"managedByService", true}};

// Copies `from` to `to` with `trailer` appended: the same program with
// another SHA-256.
void copyWithTrailer(const std::string& from, const std::string& to, const std::string& trailer) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  std::ofstream(to, std::ios::app) << trailer;
  fs::permissions(to, fs::perms(0755));
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string hashOf(const std::string& path) {
  auto h = agentupdate::sha256HexFile(path);
  return h ? *h : "<" + h.error().Message() + ">";
}

// Polls (real time) until `ok` holds, at most `limit`.
template <typename F>
bool eventually(F ok, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

class WholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only as the init of the namespaces unshare made: the mounts below must
    // never reach the machine.
    if (getpid() != 1 || geteuid() != 0) GTEST_SKIP() << "runs only as pid 1 of its own namespaces, as root";
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << base::ErrnoText(errno);
    ASSERT_EQ(mount("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << base::ErrnoText(errno);
    // A machine booted with systemd would send the installer to systemctl.
    if (fs::exists("/run/systemd/system")) {
      ASSERT_EQ(mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    }
    fs::create_directories(kRegistry);
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    // The run log and the lock of the installer the agent starts.
    setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    fs::create_directories(install());
    fs::create_directories(files());
    auto s = MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    services = platform::NewEmulatedServiceManager(kRegistry);
  }
  void TearDown() override {
    if (services) (void)services->Stop("VarnholtCorvane", 10s);
  }

  std::string install() const { return root.Path() + "/Corvane"; }
  std::string files() const { return root.Path() + "/files"; }
  std::string runtime() const { return root.Path() + "/run"; }
  std::string in(const std::string& name) const { return install() + "/" + name; }

  int status(const std::string& url, std::string* body = nullptr) {
    auto r = http.Get(base::Context::Background(), url, {}, 64 * 1024);
    if (!r) return 0;
    if (body != nullptr) *body = r->Body;
    return r->Status;
  }
  std::vector<int> agents() { return running("CorvaneService.exe"); }
  std::vector<int> running(const std::string& name) {
    auto pids = platform::FindProcessesByName(name);
    return pids ? *pids : std::vector<int>{};
  }
  std::string log() const { return base::ReadFile(in("agent.log")).value_or(""); }
  std::string trayLog() const { return base::ReadFile(in("tray.log")).value_or(""); }
  std::string runLog() const { return base::ReadFile(runtime() + "/CorvaneUpdate-run.log").value_or(""); }
  nlohmann::json updateRecord() {
    std::string body;
    if (status(kUpdateURL, &body) != 200) return nullptr;
    return nlohmann::json::parse(body, nullptr, false);
  }
  std::string updateState() {
    auto j = updateRecord();
    return j.is_object() ? j.value("state", "") : "";
  }

  void serve(const std::string& path, nlohmann::json how) {
    how["cmd"] = "serve";
    how["path"] = path;
    ASSERT_TRUE(server->Command(how));
  }
  // The server's "agent:update" for version 9.9.9 of the published agent,
  // once the agent is linked (an event sent before reaches no one).
  base::Error announce(const std::string& sha256) {
    if (!eventually([&] { return server->Live() > 0; }, 20s)) return base::New("the agent never linked");
    return server->Emit(
        "agent:update",
        {{"version", "9.9.9"}, {"url", server->URL() + "/files/CorvaneService.exe"}, {"sha256", sha256}});
  }
  int post(const std::string& url, std::string* body) {
    auto r = http.Post(base::Context::Background(), url, "application/json", "", 64 * 1024);
    if (!r) return 0;
    *body = r->Body;
    return r->Status;
  }

  // Installs the agent (and, when given, CorvaneUpdate.exe) in the install
  // folder, registers and starts it, and waits until it answers on
  // /status; its process id.
  int startAgent(const std::string& agentTrailer, const std::string& updater) {
    copyWithTrailer(CORVANE_E2E_AGENT, in("CorvaneService.exe"), agentTrailer);
    if (!updater.empty()) copyWithTrailer(CORVANE_UPDATE_EXE, in("CorvaneUpdate.exe"), updater);
    config::Config cfg;
    cfg.ServerURL = server->URL();
    cfg.InstallCode = "code-e2e";
    cfg.InstanceID = "inst-e2e";
    cfg.DisplayName = "PC de teste";
    cfg.LogFile = in("agent.log");
    EXPECT_FALSE(config::Save(in("config.json"), cfg));
    platform::ServiceConfig svc;
    svc.Name = "VarnholtCorvane";
    svc.DisplayName = "Corvane";
    svc.Program = {in("CorvaneService.exe"), {"-config", in("config.json")}, install()};
    EXPECT_FALSE(services->Install(svc));
    EXPECT_FALSE(services->Start("VarnholtCorvane"));
    EXPECT_TRUE(eventually([&] { return status(kStatusURL) == 200; }, 20s)) << log();
    auto pids = agents();
    return pids.size() == 1 ? pids[0] : -1;
  }

  TempDir root{"cvt-whole-update", 0755};
  std::unique_ptr<MgmtServer> server;
  std::unique_ptr<platform::ServiceManager> services;
  httpclient::Client http{[] {
    httpclient::Options o;
    o.Timeout = 2s;
    return o;
  }()};
};

TEST_F(WholeUpdate, ThePublishedAgentReplacesTheRunningOneThroughARefreshedInstaller) {
  // Published: a new agent and the built installer; installed: the agent
  // and an older installer.
  copyWithTrailer(CORVANE_E2E_AGENT, files() + "/CorvaneService.exe", "\nCORVANE-E2E v2\n");
  const std::string newAgent = hashOf(files() + "/CorvaneService.exe");
  const std::string newUpdater = hashOf(CORVANE_UPDATE_EXE);
  const nlohmann::json manifest = {
      {"version", "9.9.9"},
      {"service", {{"url", "/files/CorvaneService.exe"}, {"sha256", newAgent}, {"filename", "CorvaneService.exe"}}},
      {"tray", nlohmann::json::object()},
      {"update", {{"url", "files/CorvaneUpdate.exe"}, {"sha256", newUpdater}}},
  };
  serve("/public/downloads/version-v2.json", {{"body", manifest.dump()}});
  serve("/files/CorvaneService.exe", {{"file", files() + "/CorvaneService.exe"}});
  serve("/files/CorvaneUpdate.exe", {{"file", CORVANE_UPDATE_EXE}});
  const int first = startAgent("\nCORVANE-E2E v1\n", "\nCORVANE-E2E old\n");
  ASSERT_GT(first, 0);

  const std::string manifestURL = server->URL() + "/public/downloads/version-v2.json";
  if (CORVANE_E2E_FULL_AGENT) {
    ASSERT_FALSE(announce(newAgent));
    EXPECT_TRUE(eventually([&] { return updateState() == "available"; }, 10s));
    EXPECT_TRUE(eventually([&] { return updateState() == "applying"; }, 20s));
  } else {
    ASSERT_EQ(kill(first, SIGUSR1), 0);
  }
  ASSERT_TRUE(eventually([&] { return log().find("CorvaneUpdate.exe lançado (pid=") != std::string::npos; }, 20s))
      << log();
  EXPECT_THAT(log(), HasSubstr("agent:update: CorvaneUpdate.exe substituído pela versão do manifesto"));
  EXPECT_THAT(log(), HasSubstr(") motivo=agent:update manifest=" + manifestURL));

  // The installer stops the agent, replaces its file, starts it and waits
  // for its /status before it ends.
  ASSERT_TRUE(eventually([&] { return runLog().find("lock libertado") != std::string::npos; }, 90s)) << runLog();
  EXPECT_THAT(runLog(), HasSubstr("precisa serviço=true bandeja=false"));
  EXPECT_THAT(runLog(), HasSubstr("concluído OK"));

  EXPECT_EQ(hashOf(in("CorvaneUpdate.exe")), newUpdater);
  EXPECT_EQ(hashOf(in("CorvaneService.exe")), newAgent);
  for (const char* left : {"CorvaneUpdate.exe.new", "CorvaneUpdate.exe.old", "CorvaneService.exe.backup"}) {
    EXPECT_FALSE(fs::exists(in(left))) << left;
  }
  const std::vector<int> after = agents();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], first);
  EXPECT_EQ(hashOf("/proc/" + std::to_string(after[0]) + "/exe"), newAgent) << "runs the new file";
  EXPECT_EQ(status(kStatusURL), 200);
  std::string update;
  EXPECT_EQ(status(kUpdateURL, &update), 200);
  if (CORVANE_E2E_FULL_AGENT) {
    EXPECT_EQ(nlohmann::json::parse(update, nullptr, false), kNothingPending);
  }
}

TEST_F(WholeUpdate, AnInstallerWithNothingToReplaceEndsTheAnnouncedUpdate) {
  if (!CORVANE_E2E_FULL_AGENT) GTEST_SKIP() << "needs the agent's local API provider";
  const int agent = startAgent("\nCORVANE-E2E v1\n", "\nCORVANE-E2E old\n");
  ASSERT_GT(agent, 0);
  // The manifest publishes the agent that runs.
  const std::string installed = hashOf(in("CorvaneService.exe"));
  const nlohmann::json manifest = {
      {"version", "9.9.9"},
      {"service", {{"url", "/files/CorvaneService.exe"}, {"sha256", installed}, {"filename", "CorvaneService.exe"}}},
      {"tray", nlohmann::json::object()},
  };
  serve("/public/downloads/version-v2.json", {{"body", manifest.dump()}});
  ASSERT_FALSE(announce(installed));
  EXPECT_TRUE(eventually([&] { return updateState() == "applying"; }, 20s)) << log();
  ASSERT_TRUE(eventually([&] { return updateRecord() == kNothingPending; }, 60s)) << updateRecord().dump() << log();
  EXPECT_THAT(runLog(), HasSubstr("nada a substituir (já alinhado com o manifesto)"));
  EXPECT_THAT(log(), HasSubstr("agent:update: CorvaneUpdate.exe terminou sem substituir o serviço — estado de "
                               "atualização limpo"));
  EXPECT_EQ(agents(), std::vector<int>{agent});
}

// The user's "Verificar atualização" in the tray (the tray's App on a
// headless toolkit) on an install whose agent applies updates.
TEST_F(WholeUpdate, TheTraysCheckHandsTheUpdateToTheAgentAndTheTrayComesBackOnce) {
  if (!CORVANE_E2E_FULL_AGENT) GTEST_SKIP() << "needs the agent's local API provider";
  // The desktop session the installer starts the tray in, as logind would
  // tell it: this account's.
  const std::string bin = root.Path() + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/loginctl") << "#!/bin/sh\n"
                                      "if [ \"$1\" = list-sessions ]; then echo ' 2 0 root seat0 tty7'; exit 0; fi\n"
                                      "printf 'Type=x11\\nActive=yes\\nClass=user\\nRemote=no\\nUser=0\\n"
                                      "Name=root\\nDisplay=:0\\n'\n";
  fs::permissions(bin + "/loginctl", fs::perms(0755));
  setenv("PATH", (bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);

  copyWithTrailer(CORVANE_E2E_AGENT, files() + "/CorvaneService.exe", "\nCORVANE-E2E v2\n");
  copyWithTrailer(CORVANE_HEADLESS_TRAY, files() + "/CorvaneTray.exe", "\nCORVANE-E2E tray v2\n");
  const std::string newAgent = hashOf(files() + "/CorvaneService.exe");
  const std::string newTray = hashOf(files() + "/CorvaneTray.exe");
  const nlohmann::json manifest = {
      {"version", "9.9.9"},
      {"service", {{"url", "/files/CorvaneService.exe"}, {"sha256", newAgent}, {"filename", "CorvaneService.exe"}}},
      {"tray", {{"url", "/files/CorvaneTray.exe"}, {"sha256", newTray}, {"filename", "CorvaneTray.exe"}}},
      {"update", {{"url", "/files/CorvaneUpdate.exe"}, {"sha256", hashOf(CORVANE_UPDATE_EXE)}}},
  };
  serve("/public/downloads/version-v2.json", {{"body", manifest.dump()}});
  serve("/files/CorvaneService.exe", {{"file", files() + "/CorvaneService.exe"}});
  serve("/files/CorvaneTray.exe", {{"file", files() + "/CorvaneTray.exe"}});
  serve("/files/CorvaneUpdate.exe", {{"file", CORVANE_UPDATE_EXE}});
  copyWithTrailer(CORVANE_HEADLESS_TRAY, in("CorvaneTray.exe"), "\nCORVANE-E2E tray v1\n");
  const int agent = startAgent("\nCORVANE-E2E v1\n", "\nCORVANE-E2E old\n");
  ASSERT_GT(agent, 0);
  auto first = platform::StartDetached({in("CorvaneTray.exe"), {"-check-update"}, install()});
  ASSERT_TRUE(first) << first.error();

  ASSERT_TRUE(eventually([&] { return runLog().find("lock libertado") != std::string::npos; }, 90s))
      << runLog() << log() << trayLog();
  EXPECT_THAT(log(), HasSubstr(") motivo=tray manifest=" + server->URL() + "/public/downloads/version-v2.json"));
  EXPECT_THAT(runLog(), HasSubstr("precisa serviço=true bandeja=true"));
  EXPECT_THAT(runLog(), HasSubstr("concluído OK"));
  EXPECT_EQ(hashOf(in("CorvaneService.exe")), newAgent);
  EXPECT_EQ(hashOf(in("CorvaneTray.exe")), newTray);
  const std::string update = base::ReadFile(in("Corvane-update.log")).value_or("");
  EXPECT_THAT(update, HasSubstr("[update] UI: serviço aceitou aplicar a atualização 9.9.9"));
  EXPECT_THAT(update, HasSubstr("[update] UI: serviço a aplicar"));

  // The new tray runs, started once by the installer, and stays: it polls
  // the new agent, which has nothing pending.
  // Polls since the second start (none before it).
  auto polls = [&] {
    std::string t = trayLog();
    auto at = t.find("started pid=");
    if (at != std::string::npos) at = t.find("started pid=", at + 1);
    return at == std::string::npos ? 0 : count(t.substr(at), "update poll state=\"\"");
  };
  ASSERT_TRUE(eventually([&] { return polls() >= 3; }, 20s)) << trayLog();
  const std::vector<int> trays = running("CorvaneTray.exe");
  ASSERT_EQ(trays.size(), 1u) << trayLog();
  EXPECT_NE(trays[0], *first);
  EXPECT_EQ(hashOf("/proc/" + std::to_string(trays[0]) + "/exe"), newTray);
  const std::string t = trayLog();
  EXPECT_EQ(count(t, "started pid="), 2u) << t;
  EXPECT_EQ(count(t, "started pid=" + std::to_string(trays[0]) + "\n"), 1u) << t;
  EXPECT_EQ(count(runLog(), "bandeja lançada na sessão"), 1u) << runLog();
  EXPECT_EQ(count(t, "already running"), 0u) << t;
  const std::vector<int> after = agents();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], agent);
  EXPECT_EQ(updateRecord(), kNothingPending);
}

// The installer as pkexec runs it for the tray of an ordinary account: as
// root, with PKEXEC_UID naming that account. It neither waits for that tray
// (which waits for the installer) nor starts a tray of root's, which would
// have no display: afterwards the user's tray is the only one, and it is
// the one that starts its new executable.
TEST_F(WholeUpdate, ThroughPkexecTheInstallerLeavesTheTrayToItsUser) {
  copyWithTrailer(CORVANE_E2E_AGENT, files() + "/CorvaneService.exe", "\nCORVANE-E2E v2\n");
  copyWithTrailer(CORVANE_HEADLESS_TRAY, files() + "/CorvaneTray.exe", "\nCORVANE-E2E tray v2\n");
  const std::string newAgent = hashOf(files() + "/CorvaneService.exe");
  const std::string newTray = hashOf(files() + "/CorvaneTray.exe");
  const nlohmann::json manifest = {
      {"version", "9.9.9"},
      {"service", {{"url", "/files/CorvaneService.exe"}, {"sha256", newAgent}, {"filename", "CorvaneService.exe"}}},
      {"tray", {{"url", "/files/CorvaneTray.exe"}, {"sha256", newTray}, {"filename", "CorvaneTray.exe"}}},
  };
  serve("/public/downloads/version-v2.json", {{"body", manifest.dump()}});
  serve("/files/CorvaneService.exe", {{"file", files() + "/CorvaneService.exe"}});
  serve("/files/CorvaneTray.exe", {{"file", files() + "/CorvaneTray.exe"}});
  copyWithTrailer(CORVANE_HEADLESS_TRAY, in("CorvaneTray.exe"), "\nCORVANE-E2E tray v1\n");
  const int agent = startAgent("\nCORVANE-E2E v1\n", "\nCORVANE-E2E old\n");
  ASSERT_GT(agent, 0);

  // The desktop user's tray (nobody), on its display.
  const std::string userRun = root.Path() + "/run-user";
  fs::create_directories(userRun);
  ASSERT_EQ(chown(userRun.c_str(), 65534, 65534), 0);
  fs::permissions(userRun, fs::perms::owner_all);
  std::ofstream(in("tray.log")) << "";
  fs::permissions(in("tray.log"), fs::perms(0666));
  platform::DetachOptions asUser;
  asUser.Via = platform::DetachVia::Direct;
  asUser.UID = 65534;
  asUser.Env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "XDG_RUNTIME_DIR=" + userRun, "DISPLAY=:7"};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(k)) asUser.Env.push_back(std::string(k) + "=" + v);
  }
  auto tray = platform::StartDetached({in("CorvaneTray.exe"), {}, install()}, asUser);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(eventually([&] { return trayLog().find("single-instance guard held") != std::string::npos; }, 20s))
      << trayLog();

  setenv("PKEXEC_UID", "65534", 1);
  auto run = platform::RunAndWait(
      {in("CorvaneUpdate.exe"),
       {"-manifest-url", server->URL() + "/public/downloads/version-v2.json", "-install-dir", install()},
       install()},
      120s);
  unsetenv("PKEXEC_UID");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->ExitCode, 0) << run->Output << runLog();
  const std::string r = runLog();
  EXPECT_THAT(r, HasSubstr("precisa serviço=true bandeja=true"));
  EXPECT_THAT(r, HasSubstr("a bandeja do utilizador 65534 reinicia-se sozinha no fim desta execução"));
  EXPECT_THAT(r, HasSubstr("concluído OK"));
  EXPECT_EQ(count(r, "aguardando encerramento de CorvaneTray.exe"), 0u) << r;
  EXPECT_EQ(count(r, "bandeja lançada"), 0u) << r;
  EXPECT_EQ(hashOf(in("CorvaneService.exe")), newAgent);
  EXPECT_EQ(hashOf(in("CorvaneTray.exe")), newTray);

  // One tray: the user's, with its display.
  const std::vector<int> trays = running("CorvaneTray.exe");
  ASSERT_EQ(trays.size(), 1u) << trayLog();
  EXPECT_EQ(trays[0], *tray);
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(trays[0])).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  const std::string environ = base::ReadFile("/proc/" + std::to_string(trays[0]) + "/environ").value_or("");
  EXPECT_THAT(environ, HasSubstr(std::string("DISPLAY=:7\0", 11)));
  EXPECT_EQ(count(trayLog(), "started pid="), 1u) << trayLog();
  const std::vector<int> after = agents();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], agent);
  kill(*tray, SIGTERM);
}

TEST_F(WholeUpdate, TheTraysRequestIsAnsweredWhileTheManifestServerStallsAndASecondOneIsRefused) {
  if (!CORVANE_E2E_FULL_AGENT) GTEST_SKIP() << "needs the agent's local API provider";
  serve("/public/downloads/version-v2.json", {{"stall", true}});
  ASSERT_GT(startAgent("\nCORVANE-E2E v1\n", "\nCORVANE-E2E old\n"), 0);
  std::string body;
  EXPECT_EQ(post("http://127.0.0.1:19847/update/apply", &body), 200) << body;
  EXPECT_EQ(post("http://127.0.0.1:19847/update/apply", &body), 409);
  EXPECT_EQ(body, "update already in progress\n");
  // Both answers came while the manifest request goes unanswered.
  auto seen = server->Command({{"cmd", "requests"}});
  ASSERT_TRUE(seen);
  EXPECT_LE((*seen)["requests"].size(), 1u);
  EXPECT_EQ(log().find("lançado (pid="), std::string::npos);
}

TEST_F(WholeUpdate, WithoutTheInstallerTheTraysRequestFailsAndLeavesTheLeaseFree) {
  if (!CORVANE_E2E_FULL_AGENT) GTEST_SKIP() << "needs the agent's local API provider";
  ASSERT_GT(startAgent("\nCORVANE-E2E v1\n", ""), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body;
    EXPECT_EQ(post("http://127.0.0.1:19847/update/apply", &body), 500);
    EXPECT_EQ(body, "CorvaneUpdate.exe não encontrado na pasta de instalação: " + in("CorvaneUpdate.exe") + "\n");
  }
}

}  // namespace
}  // namespace corvane::testing
