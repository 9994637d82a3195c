// The tray's main window on each tab and its notification-area menu, drawn
// under Xvfb against an agent with a few printers. With
// CORVANE_TRAY_SCREENSHOTS set the pictures go to that folder (the
// README's come from here), else to a temporary one.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "gui/driver.h"
#include "gui/render/render.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "testing/xvfb_env.h"
#include "trayapp/screens_testing.h"
#include "trayapp/trayapp.h"

// Mesa leaves a few bytes behind when its driver is unloaded at exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace corvane::trayapp {
namespace {

using testbed::FileSize;

const auto* const kXvfb = corvane::testing::UseXvfb();

api::Printer printer(std::string ip, std::string model, std::string serial, std::string status, int64_t pages) {
  api::Printer p;
  p.IP = std::move(ip);
  p.Model = std::move(model);
  p.Serial = std::move(serial);
  p.Status = std::move(status);
  p.TotalPages = pages;
  return p;
}

fleet::Device device(std::string id, std::string ip, std::string nick, std::string model) {
  fleet::Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  d.Nickname = std::move(nick);
  d.Model = fleet::Model{};
  d.Model->Name = std::move(model);
  return d;
}

TEST(Screens, MainWindowTabsAndTrayMenu) {
  corvane::testing::TempDir tmp("tray-screens");
  std::string dir = testbed::ScreenshotFolder(tmp);
  std::ofstream(tmp.File("config.json"))
      << R"({"serverUrl":"https://corvane.example.com","displayName":"RECEPCAO-01","logLevel":"info"})";

  auto provider = std::make_shared<corvane::testing::ScriptedProvider>();
  provider->status.Version = "2.4.7";
  provider->status.Connected = true;
  provider->status.Collector = true;
  provider->status.CustomerName = "ACME Contabilidade";
  provider->status.DisplayName = "RECEPCAO-01";
  provider->machine = {"recepcao-01", "192.168.10.21", "Debian 12"};
  // Every status a row shows: OK, Off, Nova (read here, unknown to the
  // server) and — (known to the server, not read here).
  provider->printers = {printer("192.168.10.40", "HP LaserJet M428fdw", "PHBQK12345", "online", 48213),
                        printer("192.168.10.41", "Brother HL-L8360CDW", "E78123K9N", "offline", 20931),
                        printer("192.168.10.77", "Epson WF-C5790", "", "unknown", 0)};
  provider->fleet.Collector = true;
  provider->fleet.Devices =
      std::vector<fleet::Device>{device("d1", "192.168.10.40", "Recepção", "HP LaserJet M428fdw"),
                                 device("d2", "192.168.10.41", "Financeiro (cores)", "Brother HL-L8360CDW"),
                                 device("d3", "192.168.10.90", "Sala de reuniões", "Kyocera ECOSYS P3145dn")};
  auto stamp = [](const char* t) { return base::Time::Parse(t).value(); };
  provider->logs = {
      {stamp("2026-12-16T08:00:02-03:00"), "INFO", "Corvane Agent v2.4.7 starting"},
      {stamp("2026-12-16T08:00:03-03:00"), "INFO", "connected to server, agent registered"},
      {stamp("2026-12-16T08:15:00-03:00"), "INFO", "collection round: 3 printers, 2 readings sent"},
      {stamp("2026-12-16T08:15:04-03:00"), "WARN", "192.168.10.77: no SNMP answer (3 s)"},
      {stamp("2026-12-16T09:00:00-03:00"), "INFO", "scan finished: 3 printers, 1 new"},
      {stamp("2026-12-16T09:05:07-03:00"), "ERROR",
       "update: download of https://corvane.example.com/downloads/corvane/2.4.8/CorvaneService.exe failed: "
       "SHA256 mismatch: got 9f2c41d0a8e3b7c6, expected 3b7c69f2c41d0a8e; the agent stays at 2.4.7"},
  };
  testbed::DrawnTray tray(provider, tmp.Path(), "https://corvane.example.com");
  ASSERT_NE(tray.port, 0);
  auto& app = tray.app;
  gui::Driver& d = *tray.d;
  ASSERT_EQ(app->widgets().statusLabel->Text(), "Ligado ao servidor");

  const char* names[] = {"tray-printers.png", "tray-logs.png", "tray-settings.png", "tray-about.png"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    app->showTab(i);
    app->WaitTasks();
    d.Pump();
    if (i != 1) EXPECT_TRUE(testbed::ShowsWhole(app->mainWindow()));
    std::string path = dir + "/" + names[i];
    ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), app->mainWindow(), path));
    EXPECT_GT(FileSize(path), 2000);
    if (i == 0) {
      // The titles start at one x whatever the status beside them says.
      auto list = app->widgets().printerList;
      std::set<float> xs;
      std::set<std::string> statuses;
      for (const auto& [row, t] : list->ShownRows()) {
        auto parts = App::printerRowParts(t);
        ASSERT_TRUE(parts);
        statuses.insert(parts->status->Text());
        xs.insert(parts->title->Bounds().X);
      }
      EXPECT_EQ(statuses, (std::set<std::string>{"OK", "Off", "Nova", "—"}));
      EXPECT_EQ(xs.size(), 1u);
    }
  }

  // The logs tab: the long line is cut in its row, and read whole, wrapped,
  // under the list once selected.
  {
    app->showTab(1);
    app->WaitTasks();
    d.Pump();
    auto list = app->widgets().logList;
    ASSERT_EQ(list->Length(), 6);
    ASSERT_TRUE(d.SelectRow(app->mainWindow(), list, 5));
    const std::string whole = d.FillRow(list, 5)->Text();
    EXPECT_EQ(app->widgets().logLineLabel->Text(), whole);
    EXPECT_TRUE(d.Shown(app->mainWindow(), app->widgets().logLineLabel));
    for (const auto& cut : gui::ClippedTexts(app->mainWindow(), gui::render::TextMetrics())) {
      EXPECT_EQ(cut.Text, whole) << "only the long line's row is cut: " << cut.String();
    }
    EXPECT_GT(app->widgets().logLineLabel->Lines(gui::render::TextMetrics()).size(), 1u);
    std::string path = dir + "/tray-logs-line.png";
    ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), app->mainWindow(), path));
    EXPECT_GT(FileSize(path), 2000);
    list->UnselectAll();
    d.Pump();
    EXPECT_FALSE(d.Shown(app->mainWindow(), app->widgets().logLineLabel));
  }

  // The menu in the popup the tray icon opens.
  auto popup = gui::render::NewMenuPopup(*app->guiApp(), app->buildTrayMenuFor(true), nullptr);
  EXPECT_TRUE(testbed::ShowsWhole(popup));
  std::string path = dir + "/tray-menu.png";
  ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), popup, path));
  EXPECT_GT(FileSize(path), 1000);
}

// The main window of a tray without a configuration, and every kind of
// dialog it shows with the texts the tray puts in them, whole at the
// window's size.
TEST(Screens, MainWindowDialogsShowTheirTextsWhole) {
  corvane::testing::TempDir tmp("tray-dialog-screens");
  auto provider = std::make_shared<corvane::testing::ScriptedProvider>();
  provider->status.Version = "2.4.7";
  provider->status.Connected = true;
  testbed::DrawnTray tray(provider, tmp.Path(), "https://corvane.example.com");
  ASSERT_NE(tray.port, 0);
  auto& app = tray.app;
  auto win = app->mainWindow();
  // The tabs as they are without a config.json and with no printer.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    app->showTab(i);
    app->WaitTasks();
    tray.d->Pump();
    EXPECT_TRUE(testbed::ShowsWhole(win));
  }
  const std::pair<const char*, std::function<void()>> dialogs[] = {
      {"about", [&] { app->showAbout(); }},
      {"information",
       [&] {
         app->showInfo("Atualização",
                       "Já está atualizado para o manifesto publicado.\n\nServiço: "
                       "2.4.7\nBandeja: 2.4.7");
       }},
      {"error",
       [&] {
         app->showError("Erro",
                        "Não foi possível verificar atualizações:\nrequest failed: Get "
                        "\"https://corvane.example.com/downloads/corvane/version-v2.json\": dial tcp "
                        "203.0.113.7:443: connect: connection refused");
       }},
      {"service error",
       [&] {
         app->showError("Erro ao Iniciar",
                        "Não foi possível iniciar o serviço:\nsystemctl start "
                        "VarnholtCorvane.service: exit status 4: Unit VarnholtCorvane.service "
                        "not found.");
       }},
      {"confirmation",
       [&] {
         UpdateManifest m;
         m.Version = "2.4.8";
         app->showUpdateConfirmation(m);
       }},
      {"form", [&] { app->addPrinterByIP(); }},
  };
  for (const auto& [name, show] : dialogs) {
    SCOPED_TRACE(name);
    show();
    tray.d->Pump();
    ASSERT_TRUE(gui::Driver::TopDialog(win));
    EXPECT_TRUE(testbed::ShowsWhole(win));
    gui::Driver::TopDialog(win)->Hide();
  }
}

}  // namespace
}  // namespace corvane::trayapp
