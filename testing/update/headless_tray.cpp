// Stands in for CorvaneTray.exe in the whole-program tests: the tray's App
// as the program runs it (its agent controller, updater and poll), on a
// headless toolkit that acts as if a notification area exists. As a user
// would, once its loop runs it chooses from its tray menu "Verificar
// atualização" with -check-update and each item given with -menu LABEL (in
// order), and "Sair" once the file named by -quit-on exists. It logs to
// tray.log beside it, as the tray does, with one "started pid=<pid>" line
// per start, "single-instance guard held" once it holds the guard, one
// "menu: <label>" line per choice and one "update poll state=..." line per
// look at the agent's update record.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "gui/app.h"
#include "trayapp/trayapp.h"

namespace {

using namespace corvane;

class FDSink : public base::LogSink {
 public:
  explicit FDSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { (void)!::write(fd_, line.data(), line.size()); }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> choices;
  std::string quitOn;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-check-update") == 0) {
      choices.emplace_back("Verificar atualização");
    } else if (std::strcmp(argv[i], "-menu") == 0 && i + 1 < argc) {
      choices.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "-quit-on") == 0 && i + 1 < argc) {
      quitOn = argv[++i];
    } else {
      return 2;
    }
  }
  std::error_code ec;
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  const int fd = ::open((dir + "/tray.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  auto sink = std::make_shared<FDSink>(fd);
  base::SetDefaultSink(sink);
  base::Logger log("[tray] ", sink);
  log.Print(fmt::format("started pid={}", getpid()));

  auto guard = trayapp::acquireTraySingleInstance();
  if (!guard.acquired) {
    log.Print("another tray instance is already running — exiting");
    return 0;
  }
  log.Print("single-instance guard held");
  {
    // Set once the window toolkit is up: "Sair" can be chosen only then.
    auto built = std::make_shared<std::atomic<bool>>(false);
    trayapp::Options opts;
    opts.ConfigDir = dir;
    opts.NewGUIApp = [](gui::AppInfo info) {
      gui::AppOptions o;
      o.HeadlessNotificationArea = true;
      return gui::NewApp(std::move(info), std::move(o));
    };
    // The tray's own poll, quicker: the installer waits for the tray to go.
    opts.PollInterval = std::chrono::milliseconds(300);
    // Asked at the end of the build, on the UI thread: the menu choices are
    // queued for the loop's first turns. The install is configured: no
    // setup wizard.
    opts.hooks.NeedsConfiguration = [choices, built](trayapp::App& a) {
      *built = true;
      for (const auto& label : choices) {
        a.ui([&a, label] {
          a.logger().Print(fmt::format("menu: {}", label));
          gui::Desktop* desk = a.guiApp()->GetDesktop();
          if (desk == nullptr || !desk->Activate(label)) a.logger().Print(fmt::format("no menu item {}", label));
        });
      }
      return false;
    };
    // Each poll's view of the agent's update record, for the test to follow.
    opts.hooks.HandleUpdateInfo = [](trayapp::App& a, const api::UpdateInfo& u) {
      a.logger().Print(fmt::format("update poll state={}", base::Quote(u.State)));
      a.handleUpdatePoll(u);
    };
    auto app = trayapp::App::New("dev", trayapp::ChooseServerURL("", dir, ""), log, std::move(opts));
    std::atomic<bool> ended{false};
    std::thread quitter;
    if (!quitOn.empty()) {
      quitter = std::thread([&] {
        while (!ended) {
          if (*built && ::access(quitOn.c_str(), F_OK) == 0) {
            app->ui([&a = *app] {
              a.logger().Print("menu: Sair");
              if (gui::Desktop* desk = a.guiApp()->GetDesktop()) desk->Activate("Sair");
            });
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    app->Run();
    ended = true;
    if (quitter.joinable()) quitter.join();
  }
  log.Print("exiting");
  guard.release();
  base::SetDefaultSink(nullptr);
  ::close(fd);
  return 0;
}
