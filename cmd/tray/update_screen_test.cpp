// The update progress window drawn under Xvfb (the one server of this test
// program), fed by progress events as an apply sends them. With
// CORVANE_TRAY_SCREENSHOTS set the picture goes to that folder.

#include <gtest/gtest.h>

#include <thread>

#include "gui/driver.h"
#include "gui/render/render.h"
#include "testing/tempdir.h"
#include "testing/xvfb_env.h"
#include "trayapp/screens_testing.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;

const auto* const kXvfbUpdateScreen = corvane::testing::UseXvfb();

TEST(Screens, UpdateProgressWindow) {
  corvane::testing::TempDir tmp("tray-update-screen");
  std::string dir = testbed::ScreenshotFolder(tmp);

  Options o;
  // No agent answers here; the window needs none.
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = tmp.Path();
  auto control = std::make_shared<testbed::ScriptedControl>();
  control->dir = "";
  o.Control = control;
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
  for (int i = 0; i < 6000 && w.statusLabel->Text() != "Baixando..."; ++i) {
    std::this_thread::sleep_for(10ms);
    d.Pump();
  }
  ctx.Cancel();
  reader.join();
  ASSERT_EQ(w.statusLabel->Text(), "Baixando...");

  EXPECT_TRUE(testbed::ShowsWhole(w.window));
  std::string path = dir + "/tray-update-progress.png";
  ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), w.window, path));
  EXPECT_GT(testbed::FileSize(path), 1000);
  app->StopTasks();
}

}  // namespace
}  // namespace corvane::trayapp
