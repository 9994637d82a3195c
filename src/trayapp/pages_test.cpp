// The printers tab, the printer page and the support page of a headless
// tray against the real local API server with a scripted agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/file.h"
#include "base/log.h"
#include "gui/driver.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "trayapp/tray_testing.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
using gui::Driver;
using gui::Kind;
using testbed::ScriptedControl;
using testbed::TrayBed;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The scripted agent, with the answers of the routes these pages use.
class Agent : public testing::ScriptedProvider {
 public:
  base::Error scanErr;  // TriggerScan's refusal other than a running scan
  base::Result<api::AddPrinterResult> add = api::AddPrinterResult{};
  api::SupportOutcome support;
  std::vector<api::SupportRequestBody> supportBodies;
  // While set, AddPrinter and RequestSupport wait (for at most 10 s), so
  // that a test sees the request in flight however fast the answer would come.
  bool hold = false;
  std::condition_variable holdCV;
  void Release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    holdCV.notify_all();
  }
  base::Error nicknameErr, ignoreErr;
  bool forgets = true;

  base::Error TriggerScan() override {
    note("TriggerScan");
    std::lock_guard l(mu);
    if (scan.Running) return api::ErrScanRunning;
    if (scanErr) return scanErr;
    scan.Running = true;
    return {};
  }
  api::ScanStatus GetScanStatus() override {
    note("GetScanStatus");
    std::lock_guard l(mu);
    return scan;
  }
  std::vector<api::Printer> GetPrinters() override {
    note("GetPrinters");
    std::lock_guard l(mu);
    return printers;
  }
  base::Result<api::AddPrinterResult> AddPrinter(const base::Context&, const std::string& ip) override {
    note("AddPrinter " + ip);
    std::unique_lock l(mu);
    holdCV.wait_for(l, 10s, [&] { return !hold; });
    return add;
  }
  api::SupportOutcome RequestSupport(const api::SupportRequestBody& body) override {
    note("RequestSupport");
    std::unique_lock l(mu);
    holdCV.wait_for(l, 10s, [&] { return !hold; });
    supportBodies.push_back(body);
    return support;
  }
  base::Error SetDeviceNickname(const std::string& id, const std::string& nick) override {
    note("SetDeviceNickname " + id + " " + nick);
    std::lock_guard l(mu);
    if (nicknameErr) return nicknameErr;
    // The server's list carries it from now on.
    if (fleet.Devices) {
      for (auto& d : *fleet.Devices) {
        if (d.DeviceID == id) d.Nickname = nick;
      }
    }
    return {};
  }
  base::Error IgnoreDevice(const std::string& id) override {
    note("IgnoreDevice " + id);
    std::lock_guard l(mu);
    return ignoreErr;
  }
  bool ForgetPrinter(const std::string& ip) override {
    note("ForgetPrinter " + ip);
    std::lock_guard l(mu);
    return forgets;
  }
};

api::Printer printer(std::string ip, std::string model, std::string status = "online") {
  api::Printer p;
  p.IP = std::move(ip);
  p.Model = std::move(model);
  p.Status = std::move(status);
  return p;
}

fleet::Device device(std::string id, std::optional<std::string> ip, std::string nick) {
  fleet::Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  if (!nick.empty()) d.Nickname = std::move(nick);
  return d;
}

// One tray on one agent. The 1 s wait of the scan watcher is the test's:
// it returns when the test ticks.
struct Bed : TrayBed {
  testing::TempDir dir{"traypages"};
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;                           // guarded by mu
  int secondWaits = 0;                     // guarded by mu: 1 s waits begun
  std::vector<std::string> urls, folders;  // guarded by mu

  Bed() {
    {
      std::lock_guard l(agent->mu);
      agent->status.Connected = true;
      agent->printers = {printer("10.0.0.9", "M2"), printer("10.0.0.10", "M1")};
    }
    // A configured agent: no wizard.
    std::ofstream(dir.File("config.json")) << R"({"serverUrl":"https://s","agentToken":"t"})";
    server = api::NewServer(agent, base::Logger("[agent] ", std::make_shared<base::MemorySink>()), "127.0.0.1:0");
    server->Start();
    Options o;
    o.APIBaseURL = "http://127.0.0.1:" + std::to_string(server->Port(5s).value_or(0));
    o.ConfigDir = dir.Path();
    o.Control = std::make_shared<ScriptedControl>();
    o.NewGUIApp = [this](gui::AppInfo info) {
      return gui::NewApp(std::move(info), {.HeadlessNotificationArea = true, .URLOpener = [this](const std::string& u) {
                                             std::lock_guard l(mu);
                                             urls.push_back(u);
                                             return base::Error{};
                                           }});
    };
    o.Sleep = [this](const base::Context& ctx, base::Duration dur) -> base::Error {
      if (dur != base::Duration(1s)) return ctx.Err();
      std::unique_lock l(mu);
      ++secondWaits;
      cv.notify_all();
      // Bounded, so that a second watcher ends a test instead of hanging it.
      auto until = std::chrono::steady_clock::now() + 5s;
      while (ticks == 0 && !ctx.Done() && std::chrono::steady_clock::now() < until) cv.wait_for(l, 10ms);
      if (ticks == 0) return ctx.Err() ? ctx.Err() : base::New("no tick");
      --ticks;
      return {};
    };
    o.FolderOpener = [this](const std::string& f) {
      std::lock_guard l(mu);
      folders.push_back(f);
      return base::Error{};
    };
    app = App::New("dev", "https://s", base::Logger("[tray] ", log), std::move(o));
    app->Build();
    d = std::make_unique<Driver>(app->guiApp());
    app->showTab(0);
    d->Pump();
  }
  ~Bed() { End(); }
  void Tick() {
    std::lock_guard l(mu);
    ++ticks;
    cv.notify_all();
  }
  // Waits (bounded) until n 1 s waits have begun.
  bool WaitSecondWaits(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return secondWaits >= n; });
  }
  int SecondWaits() {
    std::lock_guard l(mu);
    return secondWaits;
  }
  std::vector<std::string> URLs() {
    std::lock_guard l(mu);
    return urls;
  }
  void SetScan(bool running, std::vector<std::string> subnets = {}) {
    std::lock_guard l(agent->mu);
    agent->scan.Running = running;
    agent->scan.Subnets = std::move(subnets);
  }
  gui::WindowPtr win() { return app->mainWindow(); }
  bool Logged(const std::string& part) {
    for (const auto& l : log->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The newest open window with this title.
  gui::WindowPtr Window(const std::string& title) {
    gui::WindowPtr found;
    for (const auto& w : app->guiApp()->Windows()) {
      if (w->Title() == title) found = w;
    }
    return found;
  }
  gui::WidgetPtr Button(const gui::WindowPtr& w, const std::string& text) { return d->Find(w, Kind::Button, text); }
};

// The main window's top dialog as "title: label texts".
std::string dialogText(const gui::WindowPtr& w) {
  auto dlg = Driver::TopDialog(w);
  if (!dlg) return "<none>";
  std::string out = dlg->Title() + ":";
  gui::Walk(dlg->Body(), [&](const gui::WidgetPtr& x, bool) {
    if (x->kind() == Kind::Label && !x->Text().empty()) out += " " + x->Text();
  });
  return out;
}

// ---- printers tab ----

TEST(PrintersTab, ButtonsLinesAndTheEmptyState) {
  Bed b;
  auto& w = b.app->widgets();
  ASSERT_TRUE(w.scanBtn);
  EXPECT_EQ(w.scanBtn->Text(), "Varrer a rede");
  EXPECT_EQ(w.scanBtn->GetIcon(), gui::Icon::Search);
  EXPECT_EQ(Driver::As<gui::Button>(b.Button(b.win(), "Atualizar"))->GetIcon(), gui::Icon::Refresh);
  EXPECT_EQ(Driver::As<gui::Button>(b.Button(b.win(), "Adicionar por IP"))->GetIcon(), gui::Icon::Add);
  EXPECT_EQ(w.printerStatusLabel->Text(), "Em espera — outro PC lê os contadores");
  EXPECT_FALSE(w.scanStatusLabel->Visible());
  EXPECT_TRUE(w.printerEmptyLabel->Visible());
  EXPECT_EQ(w.printerEmptyLabel->Text(), "Nenhuma impressora ainda. Use \"Varrer a rede\" ou \"Adicionar por IP\".");
  EXPECT_EQ(w.printerList->Length(), 0);

  // The first rebuild with rows hides it; the collector line follows.
  {
    std::lock_guard l(b.agent->mu);
    b.agent->status.Collector = true;
  }
  b.Cycle();
  EXPECT_FALSE(w.printerEmptyLabel->Visible());
  EXPECT_EQ(w.printerList->Length(), 2);
  EXPECT_EQ(w.printerStatusLabel->Text(), "Este PC é o leitor da rede");
}

TEST(PrintersTab, RowsTheirColoursAndAStaleIndex) {
  Bed b;
  {
    std::lock_guard l(b.agent->mu);
    b.agent->printers = {printer("10.0.0.1", "A"), printer("10.0.0.2", "B", "offline"),
                         printer("10.0.0.3", "C", "unknown")};
    b.agent->fleet.Devices = std::vector<fleet::Device>{device("d1", "10.0.0.1", "Recepção"),
                                                        device("d2", "10.0.0.2", "Sala"), device("d4", "", "Sem IP")};
  }
  b.Cycle();
  auto list = b.app->widgets().printerList;
  struct Want {
    std::string status, title;
    gui::Importance importance;
  };
  const Want want[] = {{"OK", "Recepção", gui::Importance::Success},
                       {"Off", "Sala", gui::Importance::Danger},
                       {"Nova", "C", gui::Importance::High},
                       {"—", "Sem IP", gui::Importance::Medium}};
  ASSERT_EQ(list->Length(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto parts = App::printerRowParts(Driver::FillRow(list, i));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->status->Text(), want[i].status);
    EXPECT_EQ(parts->status->GetImportance(), want[i].importance);
    EXPECT_EQ(parts->title->Text(), want[i].title);
    EXPECT_TRUE(parts->open->HasOnTapped());
  }
  // The template as made, and one of another shape.
  auto fresh = App::newPrinterRowTemplate();
  auto parts = App::printerRowParts(fresh);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->status->Text(), "—");
  EXPECT_EQ(parts->title->Text(), "Impressora");
  EXPECT_TRUE(parts->title->Bold());
  EXPECT_TRUE(parts->title->Ellipsis());
  EXPECT_EQ(parts->subtitle->Text(), "ip · modelo · série");
  EXPECT_EQ(parts->open->Text(), "Abrir");
  EXPECT_EQ(parts->open->GetImportance(), gui::Importance::Low);
  EXPECT_EQ(parts->open->GetIcon(), gui::Icon::Forward);
  EXPECT_FALSE(App::printerRowParts(gui::NewLabel("x")));
  b.app->updatePrinterRow(0, gui::NewLabel("x"));  // left alone

  // Rows shrank meanwhile: an empty row whose button does nothing.
  b.app->updatePrinterRow(9, fresh);
  EXPECT_EQ(parts->title->Text(), "");
  EXPECT_EQ(parts->subtitle->Text(), "");
  EXPECT_EQ(parts->status->Text(), "");
  EXPECT_FALSE(parts->open->HasOnTapped());
}

TEST(PrintersTab, TappingARowOrItsButtonOpensTheSamePage) {
  Bed b;
  b.Cycle();
  auto list = b.app->widgets().printerList;
  ASSERT_TRUE(b.d->SelectRow(b.win(), list, 0));
  EXPECT_EQ(list->SelectedRow(), -1) << "no row stays selected";
  auto first = b.Window("Impressora — M2");
  ASSERT_TRUE(first);
  auto parts = App::printerRowParts(list->ShownRows().at(0).second);
  ASSERT_TRUE(parts);
  parts->open->Tap();
  b.d->Pump();
  auto second = b.Window("Impressora — M2");
  EXPECT_NE(first, second) << "each opening makes a window";
  EXPECT_EQ(b.d->FindAll(second, Kind::Label).size(), b.d->FindAll(first, Kind::Label).size());
  b.app->openPrinterRow(7);  // stale: nothing
}

TEST(PrintersTab, RefreshReloadsPrintersAndTheFleet) {
  Bed b;
  b.Cycle();
  int fleets = b.agent->Count("GetFleet");
  {
    std::lock_guard l(b.agent->mu);
    b.agent->printers.push_back(printer("10.0.0.11", "M3"));
  }
  ASSERT_TRUE(b.d->Tap(b.win(), b.Button(b.win(), "Atualizar")));
  b.Settle();
  EXPECT_EQ(b.agent->Count("GetFleet"), fleets + 1) << "forced, though the cache is fresh";
  EXPECT_EQ(b.app->widgets().printerList->Length(), 3);
  EXPECT_EQ(b.app->widgets().printerCountLabel->Text(), "Impressoras: 3");
}

TEST(Scan, TheWatcherPollsEachSecondUntilTheScanEnds) {
  Bed b;
  b.Cycle();
  int statusCalls = b.agent->Count("GetScanStatus");
  int fleets = b.agent->Count("GetFleet");
  b.SetScan(false, {"10.0.0.0/24"});
  auto& w = b.app->widgets();
  ASSERT_TRUE(b.d->Tap(b.win(), w.scanBtn));
  EXPECT_EQ(w.scanBtn->Text(), "Varrendo…");
  EXPECT_FALSE(w.scanBtn->Enabled());
  ASSERT_TRUE(b.WaitSecondWaits(1));
  b.d->Pump();
  EXPECT_EQ(b.agent->Count("TriggerScan"), 1);
  EXPECT_EQ(w.scanStatusLabel->Text(), "Varrendo 10.0.0.0/24 (1 de 1)… 0 impressora(s) até agora");
  EXPECT_TRUE(w.scanStatusLabel->Visible());
  EXPECT_FALSE(w.scanBtn->Enabled());

  b.Tick();  // still running
  ASSERT_TRUE(b.WaitSecondWaits(2));
  {
    std::lock_guard l(b.agent->mu);
    b.agent->scan.Running = false;
    b.agent->scan.FinishedAt = base::Time::Now();
    b.agent->scan.Printers = 3;
    b.agent->printers.push_back(printer("10.0.0.11", "M3"));
  }
  b.Tick();
  b.Settle();
  // Three polls of the watcher; the reply to POST /scan carries one too.
  EXPECT_EQ(b.agent->Count("GetScanStatus"), statusCalls + 3 + 1);
  EXPECT_EQ(b.SecondWaits(), 2);
  EXPECT_EQ(b.agent->Count("GetFleet"), fleets + 1);
  EXPECT_EQ(w.printerList->Length(), 3);
  EXPECT_EQ(w.scanBtn->Text(), "Varrer a rede");
  EXPECT_TRUE(w.scanBtn->Enabled());
  EXPECT_THAT(w.scanStatusLabel->Text(),
              ::testing::MatchesRegex("Última varredura às [0-9]{2}:[0-9]{2}: 3 impressora\\(s\\)"));
  EXPECT_FALSE(b.app->state().scanWatching);
}

TEST(Scan, APressRacingThePollGivesOneWatcher) {
  struct Case {
    const char* name;
    bool pollFirst;
  };
  const Case cases[] = {{"the poll saw the scan first", true}, {"the press came first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    if (c.pollFirst) {
      b.SetScan(true);
      b.Cycle();  // starts the watcher
      ASSERT_TRUE(b.WaitSecondWaits(1));
      // The press's task, on this thread: refused as running, and watched already.
      b.app->requestScan(base::Context::Background());
    } else {
      ASSERT_TRUE(b.d->Tap(b.win(), b.app->widgets().scanBtn));
      ASSERT_TRUE(b.WaitSecondWaits(1));
      b.Cycle();  // sees the scan that the press's watcher follows
    }
    b.SetScan(false);
    b.Tick();
    b.Settle();
    // One watcher: two polls of its own, one of the cycle, one in the reply
    // to POST /scan.
    EXPECT_EQ(b.agent->Count("GetScanStatus"), 4);
    EXPECT_EQ(b.SecondWaits(), 1);
    EXPECT_EQ(dialogText(b.win()), "<none>") << "a running scan is no error";
    EXPECT_FALSE(b.Logged("varredura não iniciada"));
    EXPECT_EQ(b.app->widgets().scanBtn->Text(), "Varrer a rede");
  }
}

TEST(Scan, ARefusalShowsTheErrorAndPutsTheButtonBack) {
  Bed b;
  {
    std::lock_guard l(b.agent->mu);
    b.agent->scanErr = base::New("sem sub-redes para varrer");
  }
  ASSERT_TRUE(b.d->Tap(b.win(), b.app->widgets().scanBtn));
  b.Settle();
  EXPECT_EQ(dialogText(b.win()), "Varredura: Não foi possível iniciar a varredura:\nsem sub-redes para varrer");
  EXPECT_TRUE(b.Logged("varredura não iniciada: sem sub-redes para varrer"));
  EXPECT_EQ(b.app->widgets().scanBtn->Text(), "Varrer a rede");
  EXPECT_TRUE(b.app->widgets().scanBtn->Enabled());
  EXPECT_EQ(b.SecondWaits(), 0);
}

TEST(Scan, AWatchWhoseStatusFailsStops) {
  Bed b;
  b.SetScan(true);
  b.Cycle();
  ASSERT_TRUE(b.WaitSecondWaits(1));
  b.server->Stop();
  b.Tick();
  b.Settle();
  EXPECT_TRUE(b.Logged("estado da varredura indisponível: request failed"));
  EXPECT_FALSE(b.app->state().scanWatching);
}

TEST(AddByIP, TheFormAndWhatTheAgentAnswers) {
  struct Case {
    const char* name;
    base::Result<api::AddPrinterResult> answer;
    std::string wantDialog;
    bool wantError;
    std::string wantLog;  // "" for none
    bool wantRefresh;
  };
  auto result = [](bool ok, bool added, bool collected, std::string message) {
    api::AddPrinterResult r;
    r.OK = ok;
    r.Added = added;
    r.IP = "10.0.0.50";
    r.Collected = collected;
    r.Message = std::move(message);
    if (added) {
      r.Model = "HP M404";
      r.Serial = "S9";
    }
    return r;
  };
  const Case cases[] = {
      {"added and read", result(true, true, true, "Impressora adicionada"),
       "Adicionar impressora: Impressora adicionada em 10.0.0.50\nModelo: HP M404\nSérie: S9", false,
       "adicionar por IP 10.0.0.50: Impressora adicionada (HP M404, série S9)", true},
      {"added, first read failed", result(true, true, false, "A primeira leitura falhou"),
       "Adicionar impressora: Impressora adicionada em 10.0.0.50\nModelo: HP M404\nSérie: S9\n\nA primeira leitura "
       "falhou",
       false, "adicionar por IP", true},
      {"already known", result(true, false, true, "Impressora já conhecida"),
       "Adicionar impressora: Impressora já conhecida", false, "", true},
      {"no printer there (404)", result(false, false, false, "Nenhuma impressora respondeu em 10.0.0.50"),
       "Adicionar impressora: Nenhuma impressora respondeu em 10.0.0.50", true, "", true},
      {"the probe failed (502)", base::New("sonda interrompida"), "Adicionar impressora: sonda interrompida", true,
       "adicionar por IP 10.0.0.50: sonda interrompida", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    {
      std::lock_guard l(b.agent->mu);
      b.agent->add = c.answer;
      b.agent->hold = true;
    }
    ASSERT_TRUE(b.d->Tap(b.win(), b.Button(b.win(), "Adicionar por IP")));
    auto form = Driver::TopDialog(b.win());
    ASSERT_TRUE(form);
    EXPECT_EQ(form->kind(), gui::DialogKind::Form);
    EXPECT_EQ(form->Title(), "Adicionar impressora por IP");
    EXPECT_EQ(form->RequestedSize().W, 360);
    EXPECT_EQ(form->RequestedSize().H, 140);
    EXPECT_EQ(Driver::Text(form->ConfirmButton()), "Adicionar");
    EXPECT_EQ(Driver::Text(form->DismissButton()), "Cancelar");
    auto entry = Driver::FindIn(form->Body(), Kind::Entry, "Ex.: 192.168.1.50");
    ASSERT_TRUE(entry);
    EXPECT_EQ(b.win()->Focused(), entry);
    ASSERT_TRUE(b.d->SetText(b.win(), entry, " 10.0.0.50 "));
    int printers = b.agent->Count("GetPrinters");
    ASSERT_TRUE(b.d->AnswerDialog(b.win(), true));
    EXPECT_EQ(b.app->widgets().scanStatusLabel->Text(), "A sondar 10.0.0.50…");
    EXPECT_TRUE(b.app->widgets().scanBtn->Enabled());
    b.agent->Release();
    b.Settle();
    EXPECT_EQ(b.agent->Count("AddPrinter 10.0.0.50"), 1);
    EXPECT_EQ(dialogText(b.win()), c.wantDialog);
    auto dlg = Driver::TopDialog(b.win());
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->kind(), c.wantError ? gui::DialogKind::Custom : gui::DialogKind::Information);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(b.Logged(c.wantLog));
    }
    EXPECT_EQ(b.agent->Count("GetPrinters") > printers, c.wantRefresh);
    EXPECT_FALSE(b.app->widgets().scanStatusLabel->Visible()) << "the probing line gives way to the scan line";
  }
}

TEST(AddByIP, ABlankEntryOrDismissingDoesNothing) {
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    Bed b;
    ASSERT_TRUE(b.d->Tap(b.win(), b.Button(b.win(), "Adicionar por IP")));
    auto entry = Driver::FindIn(Driver::TopDialog(b.win())->Body(), Kind::Entry);
    ASSERT_TRUE(b.d->SetText(b.win(), entry, confirm ? "   " : "10.0.0.50"));
    ASSERT_TRUE(b.d->AnswerDialog(b.win(), confirm));
    b.Settle();
    for (const auto& call : b.agent->Calls()) EXPECT_NE(call.rfind("AddPrinter", 0), 0u) << call;
    EXPECT_EQ(dialogText(b.win()), "<none>");
  }
}

// ---- printer page ----

// The page as a list: "# card | subtitle", "[button]" (disabled: "[-button]"),
// "<entry text|placeholder>", labels as they read, "---" for separators.
std::vector<std::string> tree(const gui::WidgetPtr& root) {
  std::vector<std::string> out;
  gui::Walk(root, [&](const gui::WidgetPtr& w, bool) {
    switch (w->kind()) {
      case Kind::Card:
        out.push_back("# " + w->Text() + " | " + Driver::As<gui::Card>(w)->Subtitle());
        break;
      case Kind::Button:
        out.push_back(std::string(w->Enabled() ? "[" : "[-") + w->Text() + "]");
        break;
      case Kind::Entry:
        out.push_back(std::string(w->Enabled() ? "<" : "<-") + w->Text() + "|" + w->Placeholder() + ">");
        break;
      case Kind::Label:
        out.push_back(w->Text());
        break;
      case Kind::Separator:
        out.push_back("---");
        break;
      default:
        break;
    }
  });
  return out;
}

traycore::Row localOnly() {
  traycore::Row r;
  r.IP = "10.0.0.9";
  r.Title = "HP M404";
  r.Status = "OK";
  r.Printer = printer("10.0.0.9", "HP M404");
  r.Printer->Serial = "S1";
  r.Printer->TotalPages = 1234;
  r.Printer->LastCollect = base::Time::Parse("2026-03-01T09:05:00Z").value();
  r.Printer->LastSuccessAt = base::Time::FromUnixNano(base::Time::Parse("2026-03-01T09:05:00Z").value().UnixNano());
  r.New = true;
  return r;
}

traycore::Row fleetOnly() {
  traycore::Row r;
  r.IP = "10.0.0.20";
  r.Title = "Recepção";
  r.Status = "—";
  r.Device = device("d1", "10.0.0.20", "Recepção");
  r.Device->Location = "Térreo";
  r.Device->DriverLinks =
      std::vector<fleet::DriverLink>{{"print", "Driver PCL6", "https://drivers.example.com/pcl6.zip", "windows", "x64",
                                      "HP Universal PCL6", "Use o x64"},
                                     {"scan", "", "file:///etc/passwd", "", "any", "", ""}};
  return r;
}

traycore::Row noAddress() {
  traycore::Row r;
  r.Title = "Sala 2";
  r.Status = "—";
  r.Device = device("d2", std::nullopt, "Sala 2");
  return r;
}

TEST(PrinterPage, TreesOfLocalFleetAndAddresslessRows) {
  const std::string remove =
      "Esquecer vale só para este computador. Ignorar vale para o painel e para todos os computadores deste cliente.";
  const std::string noLinks = "Sem links publicados para este modelo. Fale com o suporte se precisar do driver.";
  struct Case {
    const char* name;
    traycore::Row row;
    std::string title;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a local printer the server does not know",
       localOnly(),
       "Impressora — HP M404",
       {"HP M404",
        "Modelo: HP M404",
        "IP: 10.0.0.9",
        "Série: S1",
        "Contador: 1234 páginas",
        "Impressora ainda não registada no servidor",
        "Estado da última leitura: OK",
        "Última leitura com resposta: " + std::string("01/03 ") + "@",
        "# Apelido | O nome que aparece no painel e nesta lista",
        "<-|Ex.: Recepção, Financeiro, Sala 2>",
        "[-Salvar]",
        "Impressora ainda não registada no servidor",
        "# Instalar nesta máquina | Driver, digitalização e script pronto a correr",
        noLinks,
        "[Gerar script de instalação]",
        "# Ações | ",
        "[Painel da impressora]",
        "[Pedir ajuda para esta impressora]",
        "# Remover | ",
        "[Esquecer nesta máquina]",
        remove}},
      {"a fleet device this PC does not read",
       fleetOnly(),
       "Impressora — Recepção",
       {"Recepção",
        "IP: 10.0.0.20",
        "Local: Térreo",
        "# Apelido | O nome que aparece no painel e nesta lista",
        "<Recepção|Ex.: Recepção, Financeiro, Sala 2>",
        "[Salvar]",
        "# Instalar nesta máquina | Driver, digitalização e script pronto a correr",
        "Impressão",
        "[Driver PCL6 (x64)]",
        "Use o x64",
        "Digitalização",
        "[Digitalização]",
        "---",
        "Driver do Windows: HP Universal PCL6",
        "[Gerar script de instalação]",
        "# Ações | ",
        "[Painel da impressora]",
        "[Pedir ajuda para esta impressora]",
        "# Remover | ",
        "[Ignorar no servidor]",
        remove}},
      {"a device without an address",
       noAddress(),
       "Impressora — Sala 2",
       {"Sala 2", "# Apelido | O nome que aparece no painel e nesta lista",
        "<Sala 2|Ex.: Recepção, Financeiro, Sala 2>", "[Salvar]",
        "# Instalar nesta máquina | Driver, digitalização e script pronto a correr", noLinks,
        "[Gerar script de instalação]", "# Ações | ", "[Pedir ajuda para esta impressora]", "# Remover | ",
        "[Ignorar no servidor]", remove}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    auto win = b.app->showPrinterPage(c.row);
    b.d->Pump();
    EXPECT_EQ(win->Title(), c.title);
    EXPECT_EQ(win->GetSize().W, 560);
    EXPECT_EQ(win->GetSize().H, 620);
    EXPECT_TRUE(win->Shown());
    auto got = tree(win->Content());
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      // The local clock decides the hour of the last read.
      if (c.want[i].back() == '@') {
        EXPECT_THAT(got[i], ::testing::MatchesRegex("Última leitura com resposta: [0-9]{2}/03 [0-9]{2}:05")) << i;
      } else {
        EXPECT_EQ(got[i], c.want[i]) << i;
      }
    }
  }
}

TEST(PrinterPage, LinksAndThePrintersOwnPageGoThroughTheWebCheck) {
  Bed b;
  auto win = b.app->showPrinterPage(fleetOnly());
  b.d->Pump();
  ASSERT_TRUE(b.d->Tap(win, b.Button(win, "Driver PCL6 (x64)")));
  ASSERT_TRUE(b.d->Tap(win, b.Button(win, "Painel da impressora")));
  EXPECT_THAT(b.URLs(), ElementsAre("https://drivers.example.com/pcl6.zip", "http://10.0.0.20"));
  // A link to a local file is refused on the page.
  ASSERT_TRUE(b.d->Tap(win, b.Button(win, "Digitalização")));
  EXPECT_EQ(b.URLs().size(), 2u);
  auto dlg = Driver::TopDialog(win);
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->kind(), gui::DialogKind::Error);
  EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label, "endereço inválido: esquema não permitido"));
  // An address that is not plain IPv4 gets no button.
  auto odd = fleetOnly();
  odd.IP = "10.0.0.20/admin";
  auto other = b.app->showPrinterPage(odd);
  b.d->Pump();
  EXPECT_FALSE(b.Button(other, "Painel da impressora"));
}

TEST(PrinterPage, InstallScriptsOnTheDesktop) {
  struct Case {
    const char* name;
    traycore::Row row;
    std::vector<std::string> files;
    bool driverWarning;
  };
  const Case cases[] = {
      {"unknown driver", localOnly(), {"Instalar-HP-M404.ps1", "Instalar-HP-M404.bat", "Instalar-HP-M404.sh"}, true},
      {"known driver", fleetOnly(), {"Instalar-Recepção.ps1", "Instalar-Recepção.bat", "Instalar-Recepção.sh"}, false},
      {"no address: no script for this machine", noAddress(), {"Instalar-Sala-2.ps1", "Instalar-Sala-2.bat"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home{"traypages-home"};
    std::filesystem::create_directory(home.File("Desktop"));
    const std::string desktop = home.File("Desktop");
    ::setenv("HOME", home.Path().c_str(), 1);
    Bed b;
    auto win = b.app->showPrinterPage(c.row);
    b.d->Pump();
    ASSERT_TRUE(b.d->Tap(win, b.Button(win, "Gerar script de instalação")));
    auto dlg = Driver::TopDialog(win);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->kind(), gui::DialogKind::Confirm);
    EXPECT_EQ(dlg->Title(), "Script criado");
    std::string text;
    for (const auto& l : b.d->FindAll(win, Kind::Label)) {
      if (l->Text().find("Abrir a pasta agora?") != std::string::npos) text = l->Text();
    }
    std::string want;
    for (const auto& f : c.files) {
      EXPECT_TRUE(std::filesystem::is_regular_file(desktop + "/" + f)) << f;
      want += (want.empty() ? "" : "\n") + desktop + "/" + f;
    }
    if (c.driverWarning) {
      want +=
          "\n\nO driver desta impressora ainda não é conhecido: instale-o primeiro e edite a linha $DriverName no "
          "script.";
    }
    EXPECT_EQ(text, want + "\n\nAbrir a pasta agora?");
    EXPECT_TRUE(b.Logged("script de instalação gerado: " + desktop + "/" + c.files[0]));
    ASSERT_TRUE(b.d->AnswerDialog(win, true));
    std::lock_guard l(b.mu);
    EXPECT_THAT(b.folders, ElementsAre(desktop));
  }
  ::unsetenv("HOME");
}

TEST(PrinterPage, AScriptThatCannotBeWrittenIsNamedBesideThoseThatWere) {
  testing::TempDir home{"traypages-home"};
  const std::string desktop = home.File("Desktop");
  std::filesystem::create_directory(desktop);
  // Something that is no file stands where the script for this machine goes.
  std::filesystem::create_directory(desktop + "/Instalar-Recepção.sh");
  ::setenv("HOME", home.Path().c_str(), 1);
  Bed b;
  auto win = b.app->showPrinterPage(fleetOnly());
  b.d->Pump();
  ASSERT_TRUE(b.d->Tap(win, b.Button(win, "Gerar script de instalação")));
  auto dlg = Driver::TopDialog(win);
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->kind(), gui::DialogKind::Confirm) << "the pair is there: the folder may be opened";
  EXPECT_EQ(dlg->Title(), "Script criado");
  std::string text;
  for (const auto& l : b.d->FindAll(win, Kind::Label)) {
    if (l->Text().find("Abrir a pasta agora?") != std::string::npos) text = l->Text();
  }
  const std::string written = desktop + "/Instalar-Recepção.ps1\n" + desktop + "/Instalar-Recepção.bat";
  EXPECT_EQ(text.rfind(written + "\n\nnão foi possível criar o script:\nnão foi possível gravar " + desktop +
                           "/Instalar-Recepção.sh: ",
                       0),
            0u)
      << text;
  EXPECT_THAT(text, ::testing::EndsWith("\n\nAbrir a pasta agora?"));
  EXPECT_TRUE(std::filesystem::is_regular_file(desktop + "/Instalar-Recepção.ps1"));
  EXPECT_TRUE(std::filesystem::is_regular_file(desktop + "/Instalar-Recepção.bat"));
  EXPECT_TRUE(b.Logged("script de instalação gerado: " + desktop + "/Instalar-Recepção.ps1"));
  EXPECT_TRUE(
      b.Logged("script de instalação não gerado: não foi possível gravar " + desktop + "/Instalar-Recepção.sh"));
  ASSERT_TRUE(b.d->AnswerDialog(win, true));
  {
    std::lock_guard l(b.mu);
    EXPECT_THAT(b.folders, ElementsAre(desktop));
  }
  ::unsetenv("HOME");
}

TEST(PrinterPage, NicknameSaveClearAndFailure) {
  struct Case {
    const char* name;
    std::string typed;
    bool fails;
    std::string wantCall;
    std::string wantTitle;  // the row's title afterwards
  };
  const Case cases[] = {
      {"saved", "  Sala 9 ", false, "SetDeviceNickname d1 Sala 9", "Sala 9"},
      {"cleared: the next display name", "  ", false, "SetDeviceNickname d1 ", "10.0.0.9"},
      {"refused", "Sala 9", true, "SetDeviceNickname d1 Sala 9", "Velho"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    {
      std::lock_guard l(b.agent->mu);
      b.agent->fleet.Devices = std::vector<fleet::Device>{device("d1", "10.0.0.9", "Velho")};
      if (c.fails) b.agent->nicknameErr = base::New("apelido com mais de 60 caracteres");
    }
    b.Cycle();
    auto row = b.app->printerRowAt(0).first;
    ASSERT_EQ(row.Title, "Velho");
    auto win = b.app->showPrinterPage(row);
    b.d->Pump();
    auto entry = b.d->Find(win, Kind::Entry, "Ex.: Recepção, Financeiro, Sala 2");
    ASSERT_TRUE(b.d->SetText(win, entry, c.typed));
    auto save = b.Button(win, "Salvar");
    ASSERT_TRUE(b.d->Tap(win, save));
    EXPECT_FALSE(save->Enabled()) << "disabled until the answer";
    b.Settle();
    EXPECT_TRUE(save->Enabled());
    EXPECT_EQ(b.agent->Count(c.wantCall), 1);
    auto dlg = Driver::TopDialog(win);
    ASSERT_TRUE(dlg);
    if (c.fails) {
      EXPECT_EQ(dlg->kind(), gui::DialogKind::Error);
      EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label,
                                 "não foi possível salvar o apelido:\napelido com mais de 60 caracteres"));
      EXPECT_TRUE(b.Logged("apelido não salvo (d1): apelido com mais de 60 caracteres"));
    } else {
      EXPECT_EQ(dlg->Title(), "Apelido salvo");
      EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label, "Apelido enviado — aparece no painel em instantes"));
      EXPECT_EQ(b.agent->Count("GetFleet"), 2) << "forced";
    }
    EXPECT_EQ(b.app->printerRowAt(0).first.Title, c.wantTitle);
  }
}

TEST(PrinterPage, ForgetAndIgnoreCloseThePageOrSayWhy) {
  struct Case {
    const char* name;
    traycore::Row row;
    const char* button;
    bool fails;
    std::string wantCall;
    std::string wantConfirm;
    std::string wantError;
    std::string wantLog;
  };
  const std::string forgetText =
      "Este computador deixa de ler a impressora em 10.0.0.9.\nEla continua no painel e volta se uma varredura a "
      "encontrar.\n\nContinuar?";
  const std::string ignoreText =
      "A impressora sai do painel e da lista de todos os computadores deste cliente.\nO operador pode voltar a "
      "mostrá-la no painel.\n\nContinuar?";
  const Case cases[] = {
      {"forget", localOnly(), "Esquecer nesta máquina", false, "ForgetPrinter 10.0.0.9", forgetText, "",
       "impressora 10.0.0.9 esquecida nesta máquina"},
      {"forget refused", localOnly(), "Esquecer nesta máquina", true, "ForgetPrinter 10.0.0.9", forgetText,
       "não foi possível esquecer:\nImpressora não está na lista desta máquina", ""},
      {"ignore", fleetOnly(), "Ignorar no servidor", false, "IgnoreDevice d1", ignoreText, "",
       "dispositivo d1 ignorado no servidor"},
      {"ignore refused", fleetOnly(), "Ignorar no servidor", true, "IgnoreDevice d1", ignoreText,
       "servidor não respondeu", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    {
      std::lock_guard l(b.agent->mu);
      b.agent->forgets = !c.fails;
      if (c.fails) b.agent->ignoreErr = base::New("servidor não respondeu");
    }
    auto win = b.app->showPrinterPage(c.row);
    b.d->Pump();
    // Declining does nothing.
    ASSERT_TRUE(b.d->Tap(win, b.Button(win, c.button)));
    EXPECT_EQ(dialogText(win), std::string(c.button) + ": " + c.wantConfirm);
    ASSERT_TRUE(b.d->AnswerDialog(win, false));
    b.Settle();
    EXPECT_EQ(b.agent->Count(c.wantCall), 0);

    int printers = b.agent->Count("GetPrinters");
    ASSERT_TRUE(b.d->Tap(win, b.Button(win, c.button)));
    ASSERT_TRUE(b.d->AnswerDialog(win, true));
    b.Settle();
    b.Settle();  // the refresh the task started
    EXPECT_EQ(b.agent->Count(c.wantCall), 1);
    if (c.fails) {
      EXPECT_TRUE(win->Shown());
      EXPECT_EQ(dialogText(win), "Erro: " + c.wantError);
      EXPECT_EQ(b.agent->Count("GetPrinters"), printers);
    } else {
      EXPECT_TRUE(win->Closed());
      EXPECT_TRUE(b.Logged(c.wantLog));
      EXPECT_GT(b.agent->Count("GetPrinters"), printers) << "the list is refreshed";
    }
  }
}

// ---- support page ----

struct SupportBed : Bed {
  gui::WindowPtr page;
  SupportBed() {
    {
      std::lock_guard l(agent->mu);
      agent->fleet.Devices = std::vector<fleet::Device>{device("d1", "10.0.0.9", "Recepção")};
    }
    Cycle();
  }
  void Open(const std::string& id) {
    page = app->showSupportPage(id);
    d->Pump();
  }
  gui::WidgetPtr entry(const std::string& placeholder) { return d->Find(page, Kind::Entry, placeholder); }
  std::shared_ptr<gui::Select> select(int i) { return Driver::As<gui::Select>(d->FindAll(page, Kind::Select)[i]); }
  std::shared_ptr<gui::Label> statusLine() {
    // The last label of the page itself (dialogs come after it).
    std::shared_ptr<gui::Label> last;
    gui::Walk(page->Content(), [&](const gui::WidgetPtr& w, bool) {
      if (w->kind() == Kind::Label) last = Driver::As<gui::Label>(w);
    });
    return last;
  }
  void Fill(const std::string& name) {
    ASSERT_TRUE(d->SetText(page, entry("Como o técnico o deve chamar"), name));
    ASSERT_TRUE(d->SetText(page, entry("ramal, e-mail ou setor"), "ramal 21"));
    ASSERT_TRUE(d->Choose(page, select(1), "Papel encravado"));
    ASSERT_TRUE(d->SetText(page, entry("Conte o que está a acontecer"), "  encrava na bandeja 2 "));
  }
  void Send() {
    ASSERT_TRUE(d->Tap(page, Button(page, "Enviar")));
    Settle();
  }
};

TEST(SupportPage, TheFormAndItsPresets) {
  SupportBed b;
  b.Open("d1");
  EXPECT_EQ(b.page->Title(), "Pedir ajuda");
  EXPECT_EQ(b.page->GetSize().W, 520);
  EXPECT_EQ(b.page->GetSize().H, 560);
  auto form = Driver::As<gui::Form>(b.d->Find(b.page, Kind::Form));
  ASSERT_TRUE(form);
  std::vector<std::string> labels;
  for (const auto& it : form->Items()) labels.push_back(it.Text);
  EXPECT_THAT(labels, ElementsAre("Nome", "Identificação", "Impressora", "Problema", "Descrição"));
  EXPECT_THAT(b.select(0)->Options(), ElementsAre("Recepção (10.0.0.9)", "Outra / Não sei"));
  EXPECT_EQ(b.select(0)->Selected(), "Recepção (10.0.0.9)");
  EXPECT_EQ(b.select(1)->Selected(), "");
  EXPECT_EQ(b.select(1)->Placeholder(), "Escolha o tipo de problema");
  auto description = Driver::As<gui::Entry>(b.entry("Conte o que está a acontecer"));
  EXPECT_EQ(description->Rows(), 5);
  EXPECT_TRUE(description->Wrap());
  for (const char* id : {"", "gone"}) {
    b.Open(id);
    EXPECT_EQ(b.select(0)->Selected(), "Outra / Não sei") << id;
  }
  ASSERT_TRUE(b.d->Tap(b.page, b.Button(b.page, "Fechar")));
  EXPECT_TRUE(b.page->Closed());
}

TEST(SupportPage, ABlankNameIsRefusedBeforeAnythingIsSent) {
  SupportBed b;
  b.Open("");
  ASSERT_TRUE(b.d->SetText(b.page, b.entry("Como o técnico o deve chamar"), "  "));
  b.Send();
  EXPECT_EQ(b.statusLine()->Text(), "diga o seu nome");
  EXPECT_EQ(b.statusLine()->GetImportance(), gui::Importance::Danger);
  EXPECT_EQ(b.agent->Count("RequestSupport"), 0);
}

TEST(SupportPage, WhatTheAgentAnswers) {
  auto outcome = [](api::SupportResult r, base::Error err) {
    return api::SupportOutcome{std::move(r), std::move(err)};
  };
  struct Case {
    const char* name;
    std::string device;
    api::SupportOutcome answer;
    bool wantOK;
    std::string wantText;
    std::vector<std::string> wantURLs;
    std::string wantLog;
  };
  const Case cases[] = {
      {"opened",
       "d1",
       outcome({.URL = " https://chat.example.com/t/123 ", .TicketID = "t-9", .Protocol = "123"}, {}),
       true,
       "Chamado 123 aberto — o chat abriu no navegador",
       {"https://chat.example.com/t/123"},
       "suporte: chamado aberto (protocolo=\"123\" ticket=\"t-9\")"},
      {"opened with a chat address that is no web page",
       "",
       outcome({.URL = "file:///etc/passwd", .TicketID = "t-9"}, {}),
       true,
       "Chamado t-9 aberto — o chat abriu no navegador",
       {},
       "suporte: navegador não abriu: endereço inválido: esquema não permitido"},
      {"rate limit",
       "",
       outcome({.Code = "SUPPORT_RATE_LIMIT"}, fleet::ErrSupportRateLimit),
       false,
       "Limite de chamados atingido — aguarde uma hora",
       {},
       "suporte: chamado não aberto (code=\"SUPPORT_RATE_LIMIT\"): Limite de chamados atingido — aguarde uma hora"},
      {"another failure",
       "",
       outcome({}, base::New("servidor indisponível")),
       false,
       "servidor indisponível",
       {},
       "suporte: chamado não aberto (code=\"\"): servidor indisponível"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportBed b;
    {
      std::lock_guard l(b.agent->mu);
      b.agent->support = c.answer;
      b.agent->hold = true;
    }
    b.Open(c.device);
    b.Fill("Ana");
    auto send = b.Button(b.page, "Enviar");
    ASSERT_TRUE(b.d->Tap(b.page, send));
    EXPECT_FALSE(send->Enabled());
    EXPECT_EQ(b.statusLine()->Text(), "A abrir o chamado…");
    b.agent->Release();
    b.Settle();
    EXPECT_TRUE(send->Enabled()) << "a new request may follow";
    EXPECT_EQ(b.statusLine()->Text(), c.wantText);
    EXPECT_EQ(b.statusLine()->GetImportance(), c.wantOK ? gui::Importance::Success : gui::Importance::Danger);
    auto dlg = Driver::TopDialog(b.page);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->kind(), c.wantOK ? gui::DialogKind::Information : gui::DialogKind::Error);
    if (c.wantOK) {
      EXPECT_EQ(dlg->Title(), "Chamado aberto");
    }
    EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label, c.wantText));
    EXPECT_EQ(b.URLs(), c.wantURLs);
    EXPECT_TRUE(b.Logged(c.wantLog)) << c.wantLog;
    EXPECT_TRUE(b.page->Shown()) << "the window stays";
    std::lock_guard l(b.agent->mu);
    ASSERT_EQ(b.agent->supportBodies.size(), 1u);
    const auto& body = b.agent->supportBodies[0];
    EXPECT_EQ(body.DeviceID, c.device);
    EXPECT_EQ(body.UserName, "Ana");
    EXPECT_EQ(body.UserIdentifier, "ramal 21");
    EXPECT_EQ(body.Category, "JAM");
    EXPECT_EQ(body.Description, "encrava na bandeja 2");
  }
}

TEST(SupportPage, TheChosenDeviceIsTheOneAskedAbout) {
  // Names that once gave two "A #2": choosing the third sent the first's id.
  SupportBed b;
  {
    std::lock_guard l(b.agent->mu);
    b.agent->fleet.Devices = std::vector<fleet::Device>{
        device("d1", std::nullopt, "A #2"), device("d2", std::nullopt, "A"), device("d3", std::nullopt, "A")};
  }
  b.app->refreshFleet(base::Context::Background(), true);
  b.Open("d3");
  EXPECT_THAT(b.select(0)->Options(), ElementsAre("A #2", "A", "A #3", "Outra / Não sei"));
  EXPECT_EQ(b.select(0)->Selected(), "A #3");
  b.Fill("Ana");
  b.Send();
  ASSERT_TRUE(b.d->AnswerDialog(b.page, false));  // the agent's answer, dismissed
  ASSERT_TRUE(b.d->Choose(b.page, b.select(0), "A #2"));
  b.Send();
  std::lock_guard l(b.agent->mu);
  ASSERT_EQ(b.agent->supportBodies.size(), 2u);
  EXPECT_EQ(b.agent->supportBodies[0].DeviceID, "d3");
  EXPECT_EQ(b.agent->supportBodies[1].DeviceID, "d1");
}

TEST(Settings, AFileThisAccountMayNotReadIsNamedSo) {
  testing::TempDir dir{"traypages"};
  // What LoadConfig gives for such a file (shown as another account in the
  // wizard's tests).
  auto err = base::Wrapped("open /opt/Corvane/config.json: permission denied", ErrConfigUnreadable);
  Options o;
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = dir.Path();
  o.Control = std::make_shared<ScriptedControl>();
  o.LoadConfig = [err](const std::string&) -> base::Result<ConfigFile> { return err; };
  auto app = App::New("dev", "https://s", base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));
  app->Build();
  EXPECT_TRUE(Driver::FindIn(app->widgets().settingsBox, Kind::Label,
                             "config.json: sem permissão de leitura para esta conta (open /opt/Corvane/config.json: "
                             "permission denied)"));
  app->StopTasks();
}

TEST(Hooks, TheWizardOpensOnAFreshInstallAndItsSaveRestartsTheAgent) {
  testing::TempDir dir{"traypages"};
  auto log = std::make_shared<base::MemorySink>();
  auto control = std::make_shared<ScriptedControl>();
  Options o;
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = dir.Path();
  o.Control = control;
  auto app = App::New("dev", "https://s", base::Logger("[tray] ", log), std::move(o));
  app->Build();
  Driver d(app->guiApp());
  d.Pump();
  gui::WindowPtr wizard;
  for (const auto& w : app->guiApp()->Windows()) {
    if (w->Title() == "Configuração Inicial - Corvane") wizard = w;
  }
  ASSERT_TRUE(wizard);
  auto entries = d.FindAll(wizard, Kind::Entry);
  ASSERT_TRUE(d.SetText(wizard, entries[1], "abc1234"));
  ASSERT_TRUE(d.SetText(wizard, entries[2], "PC-7"));
  ASSERT_TRUE(d.Tap(wizard, d.Find(wizard, Kind::Button, "Conectar")));
  app->WaitTasks();
  EXPECT_THAT(control->Calls(), ElementsAre("Restart"));
  bool logged = false;
  for (const auto& l : log->Lines()) logged |= l.find("Configuration saved: PC-7") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(NeedsConfiguration(dir.File("config.json")));
  app->StopTasks();
}

TEST(Hooks, TheWizardKeepsAConfigThatDoesNotDecodeAsideAndLogsItsName) {
  testing::TempDir dir{"traypages"};
  // The agent's identity, and a display name another tool wrote in Latin-1.
  const std::string broken = "{\"agentToken\":\"t-1\",\"instanceId\":\"i-1\",\"displayName\":\"Recep\xe7\xe3o\"}";
  std::ofstream(dir.File("config.json"), std::ios::binary) << broken;
  auto log = std::make_shared<base::MemorySink>();
  Options o;
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = dir.Path();
  o.Control = std::make_shared<ScriptedControl>();
  auto app = App::New("dev", "https://s", base::Logger("[tray] ", log), std::move(o));
  app->Build();
  Driver d(app->guiApp());
  d.Pump();
  gui::WindowPtr wizard;
  for (const auto& w : app->guiApp()->Windows()) {
    if (w->Title() == "Configuração Inicial - Corvane") wizard = w;
  }
  ASSERT_TRUE(wizard) << "a file that does not decode opens the wizard";
  auto entries = d.FindAll(wizard, Kind::Entry);
  ASSERT_TRUE(d.SetText(wizard, entries[1], "abc1234"));
  ASSERT_TRUE(d.SetText(wizard, entries[2], "PC-7"));
  ASSERT_TRUE(d.Tap(wizard, d.Find(wizard, Kind::Button, "Conectar")));
  app->WaitTasks();
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) kept.push_back(e.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(base::ReadFile(kept[0]).value_or(""), broken);
  auto saved = nlohmann::json::parse(base::ReadFile(dir.File("config.json")).value_or("{}"));
  EXPECT_EQ(saved["agentToken"], "t-1") << "the agent keeps its identity";
  EXPECT_EQ(saved["instanceId"], "i-1");
  EXPECT_EQ(saved["displayName"], "PC-7");
  // The wizard says the file was mended and where the original is, and
  // goes when that is read.
  auto told = Driver::TopDialog(wizard);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->Title(), "config.json reparado");
  auto text = Driver::As<gui::Label>(Driver::FindIn(told->Body(), Kind::Label));
  ASSERT_TRUE(text);
  EXPECT_THAT(text->Text(), ::testing::HasSubstr(kept[0]));
  EXPECT_FALSE(wizard->Closed());
  ASSERT_TRUE(d.AnswerDialog(wizard, false));
  EXPECT_TRUE(wizard->Closed());
  bool named = false;
  for (const auto& l : log->Lines()) named |= l.find(kept[0]) != std::string::npos;
  EXPECT_TRUE(named) << "the tray log names the copy";
  EXPECT_FALSE(NeedsConfiguration(dir.File("config.json")));
  app->StopTasks();
}

}  // namespace
}  // namespace corvane::trayapp
