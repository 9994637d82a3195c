// The tray's main window on each tab and its notification-area menu, drawn
// under Xvfb against an agent with a few printers. With
// CORVANE_TRAY_SCREENSHOTS set the pictures go to that folder (the
// README's come from here), else to a temporary one.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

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
  provider->printers = {printer("192.168.10.40", "HP LaserJet M428fdw", "PHBQK12345", "online", 48213),
                        printer("192.168.10.41", "Brother HL-L8360CDW", "E78123K9N", "online", 20931),
                        printer("192.168.10.77", "Epson WF-C5790", "", "unknown", 0)};
  provider->fleet.Collector = true;
  provider->fleet.Devices =
      std::vector<fleet::Device>{device("d1", "192.168.10.40", "Recepção", "HP LaserJet M428fdw"),
                                 device("d2", "192.168.10.41", "Financeiro (cores)", "Brother HL-L8360CDW")};
  auto stamp = [](const char* t) { return base::Time::Parse(t).value(); };
  provider->logs = {
      {stamp("2026-12-16T08:00:02-03:00"), "INFO", "Corvane Agent v2.4.7 starting"},
      {stamp("2026-12-16T08:00:03-03:00"), "INFO", "connected to server, agent registered"},
      {stamp("2026-12-16T08:15:00-03:00"), "INFO", "collection round: 3 printers, 2 readings sent"},
      {stamp("2026-12-16T08:15:04-03:00"), "WARN", "192.168.10.77: no SNMP answer (3 s)"},
      {stamp("2026-12-16T09:00:00-03:00"), "INFO", "scan finished: 3 printers, 1 new"},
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
    EXPECT_TRUE(testbed::ShowsWhole(app->mainWindow()));
    std::string path = dir + "/" + names[i];
    ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), app->mainWindow(), path));
    EXPECT_GT(FileSize(path), 2000);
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
