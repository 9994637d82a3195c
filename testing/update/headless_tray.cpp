// Stands in for CorvaneTray.exe in the whole-update test: the tray's App
// as the program runs it (its agent controller, updater and poll), on a
// headless toolkit that acts as if a notification area exists. With
// -check-update it chooses "Verificar atualização" from its tray menu once
// its loop runs, as a user would. It logs to tray.log beside it, as the
// tray does, with one "started pid=<pid>" line per start and one
// "update poll state=..." line per look at the agent's update record.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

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
  const bool checkUpdate = argc > 1 && std::strcmp(argv[1], "-check-update") == 0;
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
  {
    trayapp::Options opts;
    opts.ConfigDir = dir;
    opts.NewGUIApp = [](gui::AppInfo info) {
      gui::AppOptions o;
      o.HeadlessNotificationArea = true;
      return gui::NewApp(std::move(info), std::move(o));
    };
    // The tray's own poll, quicker: the installer waits for the tray to go.
    opts.PollInterval = std::chrono::milliseconds(300);
    // Asked at the end of the build, on the UI thread: the menu choice is
    // queued for the loop's first turn. The install is configured: no
    // setup wizard.
    opts.hooks.NeedsConfiguration = [checkUpdate](trayapp::App& a) {
      if (checkUpdate) {
        a.ui([&a] {
          gui::Desktop* desk = a.guiApp()->GetDesktop();
          if (desk == nullptr || !desk->Activate("Verificar atualização")) a.logger().Print("no update menu item");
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
    app->Run();
  }
  log.Print("exiting");
  guard.release();
  base::SetDefaultSink(nullptr);
  ::close(fd);
  return 0;
}
