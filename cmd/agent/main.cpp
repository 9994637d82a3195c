// CorvaneService.exe, the agent. Without -action it runs the agent (in a
// console or as the service VarnholtCorvane) until SIGINT or SIGTERM; with
// one it installs, uninstalls, starts, stops or restarts the registered
// service and exits. Every path first loads config.json, makes sure it has
// an instance id and builds the whole Agent. Exit codes: 0 success, 1 a
// start-up, run or action failure, 2 an unusable command line.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/service.h"
#include "snmpx/snmpx.h"
#include "svc/svc.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

const base::Error ErrHelp = base::New("flag: help requested");

struct Flags {
  std::string config;
  bool configGiven = false;
  std::string action;
};

std::string usage(const std::string& program, const std::string& defaultConfig) {
  return fmt::format(
      "Usage of {}:\n"
      "  -action string\n"
      "    \tinstall | uninstall | start | stop | status\n"
      "  -config string\n"
      "    \tcaminho para config.json (default {})\n",
      program, base::Quote(defaultConfig));
}

// Single or double leading hyphen; the value after '=' or as the next
// argument. The first argument that is no flag, or "--", ends the flags.
base::Result<Flags> parseFlags(const std::vector<std::string>& args, const std::string& defaultConfig) {
  Flags f{defaultConfig, false, ""};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: {}", arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "config" && name != "action") {
      if (name == "h" || name == "help") return ErrHelp;
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (name == "config") {
      f.config = *value;
      f.configGiven = true;
    } else {
      f.action = *value;
    }
  }
  return f;
}

// The service framework: the agent's registration with the machine's
// service manager, the control verbs, and the run.
class ServiceFramework {
 public:
  ServiceFramework(std::unique_ptr<platform::ServiceManager> services, platform::ServiceConfig reg)
      : services_(std::move(services)), reg_(std::move(reg)) {}

  // One of "start", "stop", "restart", "install", "uninstall"; every failure
  // reads "Failed to <action> <display name>: <cause>".
  base::Error Control(const std::string& action) {
    base::Error err;
    if (action == "install") {
      err = services_->Install(reg_);
    } else if (action == "uninstall") {
      err = services_->Uninstall(reg_.Name);
    } else if (action == "start") {
      err = services_->Start(reg_.Name);
    } else if (action == "stop") {
      err = stop();
    } else if (action == "restart") {
      err = stop();
      if (!err) err = services_->Start(reg_.Name);
    } else {
      err = base::Errorf("Unknown action {}", action);
    }
    if (err) return base::Wrapf(err, "Failed to {} {}: {}", action, reg_.DisplayName, err.Message());
    return {};
  }

  // Start, then Stop once SIGINT or SIGTERM (blocked in every thread) comes.
  base::Error Run(svc::Agent& agent, const sigset_t& stops) {
    if (auto err = agent.Start()) return err;
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    return agent.Stop();
  }

  // The restart delay of the service's recovery is part of its
  // registration: here only its presence is checked.
  base::Error EnsureServiceRecovery(const std::string& name) {
    if (services_->Rights() != platform::ServiceRights::Full) {
      auto cause = base::New("acesso negado");
      return base::Wrapf(cause, "falha ao ligar ao SCM: {}", cause.Message());
    }
    auto state = services_->State(name);
    if (state && *state == platform::ServiceState::NotInstalled) state = platform::ErrServiceNotInstalled;
    if (!state) return base::Wrapf(state.error(), "serviço {} não encontrado: {}", name, state.error().Message());
    return {};
  }

 private:
  base::Error stop() {
    auto state = services_->State(reg_.Name);
    if (!state) return state.error();
    if (*state == platform::ServiceState::NotInstalled) {
      return base::Wrapf(platform::ErrServiceNotInstalled, "service {}: {}", reg_.Name,
                         platform::ErrServiceNotInstalled.Message());
    }
    return services_->Stop(reg_.Name, 30s);
  }

  std::unique_ptr<platform::ServiceManager> services_;
  const platform::ServiceConfig reg_;
};

base::Result<ServiceFramework> newFramework(const Flags& flags) {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  platform::ServiceConfig reg;
  reg.Name = platform::kServiceName;
  reg.DisplayName = "Varnholt - Corvane";
  reg.Description = "Agente de bilhetagem de impressoras Varnholt";
  reg.Program.Path = *exe;
  // The service reads the configuration it was installed with.
  if (flags.configGiven) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(flags.config, ec);
    reg.Program.Args = {"-config", ec ? flags.config : abs.string()};
  }
  reg.RestartDelay = 5s;  // the first failure's restart
  return ServiceFramework(platform::NewSystemServiceManager(), std::move(reg));
}

// Ends the agent's tasks, but never waits for a round or a scan for long:
// past the bound the process ends without them.
[[noreturn]] void leave(std::unique_ptr<svc::Agent> agent, int code) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread reaper([&] {
    agent.reset();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  if (cv.wait_for(lk, 10s, [&] { return done; })) {
    lk.unlock();
    reaper.join();
    std::exit(code);
  }
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

// The local API holds waiting clients without threads, up to half the
// descriptors the process may open: a soft limit of 1,024 (the usual
// default) would leave it and the scans little room, the hard one seldom.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = r.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(r.rlim_max, 8192);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &r);
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  // Before any thread starts, so that every thread inherits the mask and
  // only the run's sigwait takes these.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const std::string program = argc > 0 ? argv[0] : platform::kAgentExeName;
  const std::string defaultConfig = config::DefaultConfigPath();
  auto flags = parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaultConfig);
  if (!flags) {
    if (base::Is(flags.error(), ErrHelp)) {
      std::fputs(usage(program, defaultConfig).c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", flags.error().Message().c_str(), usage(program, defaultConfig).c_str());
    return 2;
  }

  const base::Logger stdLog("", base::StderrSink());
  auto cfg = config::Load(flags->config);
  if (!cfg) {
    stdLog.Printf("falha ao carregar configuração: {}", cfg.error());
    return 1;
  }
  if (auto err = config::EnsureInstanceID(*cfg, flags->config)) {
    stdLog.Printf("falha ao gerar instanceId: {}", err);
    return 1;
  }
  // The SNMP library's set-up writes the environment, which the agent's
  // threads read (libcurl looks up its proxy variables): it runs before the
  // first of them starts.
  snmpx::Init();
  // A deactivated configuration ends the process here.
  svc::Options opts;
  auto agent = svc::New(*cfg, flags->config, base::kVersion, std::move(opts));

  auto framework = newFramework(*flags);
  if (!framework) {
    stdLog.Printf("falha ao criar serviço: {}", framework.error());
    return 1;
  }
  if (flags->action.empty()) {
    // A run that ends with an error exits 1, so that the service manager
    // starts the service again.
    int code = 0;
    if (auto err = framework->Run(*agent, stops)) {
      stdLog.Print(err.Message());
      code = 1;
    }
    leave(std::move(agent), code);
  }
  const std::string& action = flags->action;
  if (auto err = framework->Control(action)) {
    std::fprintf(stderr, "erro ao executar ação '%s': %s\n", action.c_str(), err.Message().c_str());
    return 1;
  }
  if (action == "install") {
    if (auto err = framework->EnsureServiceRecovery(platform::kServiceName)) {
      std::fprintf(stderr, "aviso: recovery do serviço não configurado: %s\n", err.Message().c_str());
    }
  }
  std::printf("ação '%s' concluída com sucesso\n", action.c_str());
  return 0;
}
