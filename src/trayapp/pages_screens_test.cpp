// The setup wizard, a printer page and the support page drawn under Xvfb
// against a scripted agent. With CORVANE_TRAY_SCREENSHOTS set the pictures
// go to that folder (the README's come from here), else to a temporary one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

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
  // Longer than the entry's five rows: it wraps between words and scrolls.
  ASSERT_TRUE(drv.SetText(support, drv.Find(support, gui::Kind::Entry, "Conte o que está a acontecer"),
                          "Desde ontem à tarde a impressora da recepção não imprime nada: os trabalhos ficam na "
                          "fila com o estado \"a imprimir\" e depois desaparecem sem sair papel. Já desliguei e "
                          "voltei a ligar a impressora e o computador, troquei o cabo de rede e o visor mostra "
                          "\"Pronta\". As outras pessoas do andar também não conseguem imprimir nela. "
                          "Precisamos dela para as faturas de amanhã de manhã."));
  drv.Pump();

  const std::pair<const char*, gui::WindowPtr> shots[] = {
      {"tray-wizard.png", wizard}, {"tray-printer-page.png", page}, {"tray-support.png", support}};
  for (const auto& [name, win] : shots) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testbed::ShowsWhole(win));
    std::string path = dir + "/" + name;
    ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), win, path));
    EXPECT_GT(FileSize(path), 2000);
  }

  // What the three windows show later: the wizard's messages and its
  // confirmation, the printer page's dialogs, the support page's answer.
  std::ofstream(tmp.File("file")) << "";
  ::setenv("HOME", tmp.Path().c_str(), 1);
  std::filesystem::create_directory(tmp.File("Área de Trabalho"));
  auto wizardSavingUnder = ShowSetupWizard(*app->guiApp(), tmp.File("file/Corvane/config.json"), nullptr);
  std::filesystem::create_directory(tmp.File("latin1"));
  std::ofstream(tmp.File("latin1/config.json")) << "{\"agentToken\":\"t\",\"displayName\":\"Recep\xe7\xe3o\"}";
  auto wizardRepairing = ShowSetupWizard(*app->guiApp(), tmp.File("latin1/config.json"), nullptr);
  drv.Pump();
  const std::tuple<const char*, gui::WindowPtr, std::function<void()>> states[] = {
      {"wizard: a field missing", wizard,
       [&] {
         drv.SetText(wizard, code, "");
         drv.Tap(wizard, drv.Find(wizard, gui::Kind::Button, "Conectar"));
       }},
      {"wizard: the save failed", wizardSavingUnder,
       [&] {
         auto w = wizardSavingUnder;
         drv.SetText(w, drv.Find(w, gui::Kind::Entry, "KTR-3517"), "KTR-3517");
         drv.SetText(w, drv.Find(w, gui::Kind::Entry, "Escritório Principal"), "Recepção");
         drv.Tap(w, drv.Find(w, gui::Kind::Button, "Conectar"));
       }},
      {"wizard: the file was repaired", wizardRepairing,
       [&] {
         auto w = wizardRepairing;
         drv.SetText(w, drv.Find(w, gui::Kind::Entry, "KTR-3517"), "KTR-3517");
         drv.Tap(w, drv.Find(w, gui::Kind::Button, "Conectar"));
         ASSERT_TRUE(gui::Driver::TopDialog(w));
         ASSERT_FALSE(gui::render::Screenshot(*app->guiApp(), w, dir + "/tray-wizard-repaired.png"));
       }},
      {"wizard: cancelling", wizard, [&] { drv.Tap(wizard, drv.Find(wizard, gui::Kind::Button, "Cancelar")); }},
      {"printer page: install scripts", page,
       [&] { drv.Tap(page, drv.Find(page, gui::Kind::Button, "Gerar script de instalação")); }},
      {"printer page: forgetting", page,
       [&] { drv.Tap(page, drv.Find(page, gui::Kind::Button, "Esquecer nesta máquina")); }},
      {"printer page: ignoring", page,
       [&] { drv.Tap(page, drv.Find(page, gui::Kind::Button, "Ignorar no servidor")); }},
      {"printer page: an error", page,
       [&] {
         gui::ShowError(
             "não foi possível salvar o apelido:\nrequest failed: Put "
             "\"http://127.0.0.1:19847/fleet/devices/d1/nickname\": context deadline exceeded",
             page);
       }},
      {"support page: a field missing", support,
       [&] { drv.Tap(support, drv.Find(support, gui::Kind::Button, "Enviar")); }},
      {"support page: opened", support,
       [&] {
         gui::ShowInformation("Chamado aberto", "Chamado 2026-000123 aberto — o chat abriu no navegador", support);
       }},
  };
  for (const auto& [name, win, act] : states) {
    SCOPED_TRACE(name);
    act();
    drv.Pump();
    EXPECT_TRUE(testbed::ShowsWhole(win));
    while (auto dlg = gui::Driver::TopDialog(win)) dlg->Hide();
  }
  ::unsetenv("HOME");
}

// The check the screens above pass fails on a text made too wide on
// purpose, with the font the screen draws with.
TEST(Screens, ACutTextFailsTheCheck) {
  auto app = gui::render::NewApp(gui::AppInfo{"com.example.corvane.test", "CorvaneTray", "2.4.7", 1, {}});
  auto wizard = ShowSetupWizard(*app, "", nullptr);
  ASSERT_TRUE(testbed::ShowsWhole(wizard));
  auto code = gui::Driver(app).Find(wizard, gui::Kind::Label, "Chave de Cliente:");
  ASSERT_TRUE(code);
  auto label = gui::Driver::As<gui::Label>(code);
  label->SetText("Chave de Cliente, a que o painel mostra em Coleta → Chaves de cliente para esta empresa:");
  label->SetWrap(false);
  // It reaches past the window's right edge (the fields beside it, laid
  // out as wide, do too).
  auto cut = gui::ClippedTexts(wizard, gui::render::TextMetrics());
  auto it = std::find_if(cut.begin(), cut.end(), [&](const gui::ClippedText& c) { return c.Text == label->Text(); });
  ASSERT_NE(it, cut.end());
  EXPECT_EQ(it->What, "label");
  EXPECT_FALSE(it->Down);
  EXPECT_GT(it->Need, it->Have);
  EXPECT_EQ(it->Have, 450 - 2 * gui::kPadding);  // inset by two paddings
  EXPECT_FALSE(testbed::ShowsWhole(wizard));
  // The same text wrapped shows whole.
  label->SetWrap(true);
  EXPECT_TRUE(testbed::ShowsWhole(wizard));
}

}  // namespace
}  // namespace corvane::trayapp
