// The update progress window drawn under Xvfb (the Xvfb of screens_test.cpp's
// environment), fed by progress events as an apply sends them. With
// CORVANE_TRAY_SCREENSHOTS set the picture goes to that folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "gui/driver.h"
#include "gui/render/render.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;

class StillAgent : public AgentControl {
 public:
  bool IsRunning() const override { return true; }
  base::Error Start() const override { return {}; }
  base::Error Stop() const override { return {}; }
  base::Error Restart() const override { return {}; }
  std::string ModeText() const override { return "User (Processo)"; }
  std::string ServiceDir() const override { return ""; }
};

TEST(Screens, UpdateProgressWindow) {
  corvane::testing::TempDir tmp("tray-update-screen");
  const char* out = getenv("CORVANE_TRAY_SCREENSHOTS");
  std::string dir = out && *out ? out : tmp.Path();

  Options o;
  // No agent answers here; the window needs none.
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = tmp.Path();
  o.Control = std::make_shared<StillAgent>();
  o.NewGUIApp = [](gui::AppInfo info) { return gui::render::NewApp(std::move(info)); };
  auto app = App::New("2.4.7", "http://127.0.0.1:1", base::Logger("[tray] ", std::make_shared<base::MemorySink>()),
                      std::move(o));
  app->Build();
  gui::Driver d(app->guiApp());
  app->showUpdateProgressUI();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread reader([&] { app->handleUpdateProgress(ctx); });
  app->updater().sendProgress({"service", 6815744, 10485760, 65, "Baixando...", {}, false});
  auto& w = app->updateWidgets();
  for (int i = 0; i < 250 && w.statusLabel->Text() != "Baixando..."; ++i) {
    std::this_thread::sleep_for(10ms);
    d.Pump();
  }
  ctx.Cancel();
  reader.join();
  ASSERT_EQ(w.statusLabel->Text(), "Baixando...");

  std::string path = dir + "/tray-update-progress.png";
  ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), w.window, path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
  app->StopTasks();
}

}  // namespace
}  // namespace corvane::trayapp
