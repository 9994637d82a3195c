#pragma once

// What the tray's screenshot tests share: the tray drawn by the renderer
// against a scripted agent, and where its pictures go. The program needs
// its X server (testing/xvfb_env.h). Header-only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/log.h"
#include "gui/driver.h"
#include "gui/render/render.h"
#include "testing/tempdir.h"
#include "trayapp/tray_testing.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp::testbed {

// The tray of server `serverURL`, drawn by the renderer, against the local
// API server answering from `provider`, polled once. `port` stays 0 when
// that server did not start.
struct DrawnTray : TrayBed {
  uint16_t port = 0;

  DrawnTray(std::shared_ptr<api::DataProvider> provider, const std::string& configDir, const std::string& serverURL) {
    using namespace std::chrono_literals;
    server = api::NewServer(std::move(provider), base::Logger("[agent] ", std::make_shared<base::MemorySink>()),
                            "127.0.0.1:0");
    server->Start();
    port = server->Port(5s).value_or(0);
    if (port == 0) return;
    Options o;
    o.APIBaseURL = "http://127.0.0.1:" + std::to_string(port);
    o.ConfigDir = configDir;
    o.Control = std::make_shared<ScriptedControl>();
    o.NewGUIApp = [](gui::AppInfo info) { return gui::render::NewApp(std::move(info)); };
    app = App::New("dev", serverURL, base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));
    app->Build();
    d = std::make_unique<gui::Driver>(app->guiApp());
    Cycle();
  }
  ~DrawnTray() { End(); }
};

// Where a screenshot test puts its pictures: $CORVANE_TRAY_SCREENSHOTS when
// set (the README's come from there), else the test's own folder.
inline std::string ScreenshotFolder(const corvane::testing::TempDir& tmp) {
  const char* out = std::getenv("CORVANE_TRAY_SCREENSHOTS");
  return out && *out ? out : tmp.Path();
}

// Every text of the window (its content and its open dialogs) shows whole
// at the window's own size, measured with the font the screen draws with.
inline ::testing::AssertionResult ShowsWhole(const gui::WindowPtr& win) {
  auto cut = gui::ClippedTexts(win, gui::render::TextMetrics());
  if (cut.empty()) return ::testing::AssertionSuccess();
  auto fail = ::testing::AssertionFailure() << "texts cut in \"" << (win ? win->Title() : "") << "\":";
  for (auto& c : cut) fail << "\n  " << c.String();
  return fail;
}

// The size of the file at `path`; 0 when there is none.
inline off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace corvane::trayapp::testbed
