// The setup wizard, a printer page and the support page drawn under Xvfb
// against a scripted agent. With CORVANE_TRAY_SCREENSHOTS set the pictures
// go to that folder (the README's come from here), else to a temporary one.

#include <gtest/gtest.h>

#include <fstream>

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

TEST(Screens, WizardPrinterPageAndSupportPage) {
  corvane::testing::TempDir tmp("tray-pages-screens");
  std::string dir = testbed::ScreenshotFolder(tmp);
  std::ofstream(tmp.File("config.json")) << R"({"serverUrl":"https://corvane.example.com","agentToken":"t"})";

  auto provider = std::make_shared<corvane::testing::ScriptedProvider>();
  provider->status.Connected = true;
  provider->status.CustomerName = "ACME Contabilidade";
  api::Printer p;
  p.IP = "192.168.10.40";
  p.Model = "HP LaserJet M428fdw";
  p.Serial = "PHBQK12345";
  p.Status = "online";
  p.TotalPages = 48213;
  p.LastCollect = base::Time::Now();
  p.LastSuccessAt = base::Time::Now();
  provider->printers = {p};
  fleet::Device d;
  d.DeviceID = "d1";
  d.IP = "192.168.10.40";
  d.Nickname = "Recepção";
  d.Location = "Térreo, junto à entrada";
  d.Model = fleet::Model{};
  d.Model->Name = "HP LaserJet M428fdw";
  d.DriverLinks = std::vector<fleet::DriverLink>{
      {"print", "Driver PCL6", "https://drivers.example.com/m428-pcl6.exe", "windows", "x64",
       "HP Universal Printing PCL 6", "Instale antes de correr o script."},
      {"scan", "HP Scan", "https://drivers.example.com/m428-scan.exe", "windows", "any", "", ""},
      {"manual", "Manual do utilizador", "https://drivers.example.com/m428.pdf", "", "", "", ""}};
  fleet::Device d2;
  d2.DeviceID = "d2";
  d2.IP = "192.168.10.41";
  d2.Nickname = "Financeiro (cores)";
  provider->fleet.Devices = std::vector<fleet::Device>{d, d2};
  testbed::DrawnTray tray(provider, tmp.Path(), "https://corvane.example.com");
  ASSERT_NE(tray.port, 0);
  auto& app = tray.app;
  gui::Driver& drv = *tray.d;
  ASSERT_EQ(app->printerRowCount(), 2);

  auto wizard = ShowSetupWizard(*app->guiApp(), tmp.File("new/config.json"), nullptr);
  auto code = drv.Find(wizard, gui::Kind::Entry, "KTR-3517");
  ASSERT_TRUE(drv.SetText(wizard, code, "ktr 3517"));
  auto page = app->showPrinterPage(app->printerRowAt(0).first);
  auto support = app->showSupportPage("d1");
  ASSERT_TRUE(drv.SetText(support, drv.Find(support, gui::Kind::Entry, "Como o técnico o deve chamar"), "Ana Lima"));
  ASSERT_TRUE(drv.SetText(support, drv.Find(support, gui::Kind::Entry, "ramal, e-mail ou setor"), "ramal 21"));
  drv.Pump();

  const std::pair<const char*, gui::WindowPtr> shots[] = {
      {"tray-wizard.png", wizard}, {"tray-printer-page.png", page}, {"tray-support.png", support}};
  for (const auto& [name, win] : shots) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), win, path));
    EXPECT_GT(FileSize(path), 2000);
  }
}

}  // namespace
}  // namespace corvane::trayapp
