#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "api/api.h"
#include "base/log.h"
#include "gui/driver.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "trayapp/tray_testing.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ScriptedProvider;
using gui::Driver;
using gui::Kind;
using testbed::ScriptedControl;
using testbed::TrayBed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

api::Printer printer(std::string ip, std::string model) {
  api::Printer p;
  p.IP = std::move(ip);
  p.Model = std::move(model);
  p.Status = "online";
  return p;
}

// The scripted agent, whose GET /status may first run a hook (a test moves
// the tray's clock there: a cycle that takes time).
struct Provider : ScriptedProvider {
  std::function<void()> onStatus;  // guarded by mu
  api::Status GetStatus() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      hook = onStatus;
    }
    if (hook) hook();
    return ScriptedProvider::GetStatus();
  }
};

// One tray against one real local API server. The tray's monotonic clock
// moves only as its waits do.
struct Bed : TrayBed {
  testing::TempDir dir{"trayapp"};
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::mutex sleepMu;
  std::vector<base::Duration> sleeps;  // guarded by sleepMu
  base::Clock::time_point mono;        // guarded by sleepMu
  base::Time clock = base::Time::Now();
  std::vector<std::string> opened;
  uint16_t port = 0;

  explicit Bed(bool trayHost = true, bool serve = true) {
    {
      std::lock_guard l(provider->mu);
      provider->status.Version = "1.9.0";
      provider->status.Connected = true;
      provider->status.CustomerName = "ACME";
      provider->status.DisplayName = "PC-1";
      provider->machine.Hostname = "pc1";
      provider->machine.LocalIP = "127.0.0.1";
      provider->printers = {printer("10.0.0.10", "M1"), printer("10.0.0.9", "M2")};
    }
    server = api::NewServer(provider, base::Logger("[agent] ", std::make_shared<base::MemorySink>()), "127.0.0.1:0");
    server->Start();
    port = server->Port(5s).value_or(0);
    if (!serve) server->Stop();
    Options o;
    o.APIBaseURL = "http://127.0.0.1:" + std::to_string(port);
    o.ConfigDir = dir.Path();
    o.Control = control;
    o.NewGUIApp = [trayHost](gui::AppInfo info) {
      return gui::NewApp(std::move(info), {.HeadlessNotificationArea = trayHost, .URLOpener = nullptr});
    };
    o.Sleep = [this](const base::Context& ctx, base::Duration dur) {
      std::lock_guard l(sleepMu);
      sleeps.push_back(dur);
      mono += dur;
      return ctx.Err();
    };
    o.Clock = [this] {
      std::lock_guard l(sleepMu);
      return mono;
    };
    o.Now = [this] { return clock; };
    o.FolderOpener = [this](const std::string& f) {
      opened.push_back(f);
      return base::Error{};
    };
    app = App::New("dev", "http://server", base::Logger("[tray] ", log), std::move(o));
    app->Build();
    d = std::make_unique<Driver>(app->guiApp());
    d->Pump();
  }
  ~Bed() { End(); }
  gui::WindowPtr win() { return app->mainWindow(); }
  std::string label(const std::shared_ptr<gui::Label>& l) { return l ? l->Text() : "<none>"; }
  // The status, IP and printer-count lines of the window, top to bottom.
  std::vector<std::string> StatusLines() {
    auto& w = app->widgets();
    return {label(w.statusLabel), label(w.ipLabel), label(w.printerCountLabel)};
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard l(sleepMu);
    return sleeps;
  }
  bool Logged(const std::string& part) {
    for (const auto& l : log->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  const gui::MenuItem* Item(const gui::Menu& m, const std::string& label) {
    for (const auto& i : m.Items) {
      if (i.Label == label) return &i;
    }
    return nullptr;
  }
};

TEST(Poll, OnlineCycleFillsHeaderTitleAndMenu) {
  Bed b;
  b.Cycle();
  EXPECT_THAT(b.StatusLines(), ElementsAre("Ligado ao servidor", "IP: 127.0.0.1", "Impressoras: 2"));
  auto& w = b.app->widgets();
  EXPECT_EQ(b.label(w.identityLabel), "ACME · PC-1");
  EXPECT_EQ(b.win()->Title(), "Corvane — ACME · PC-1");
  EXPECT_EQ(b.label(w.headerTitleLabel), "Serviço v1.9.0 · bandeja v2.4.7");
  EXPECT_EQ(b.label(w.aboutServiceLabel), "Versão do serviço (agente): 1.9.0");
  EXPECT_EQ(b.label(w.aboutTrayLabel), "Versão da bandeja: 2.4.7");
  // Rows in address order, with the collector line.
  ASSERT_EQ(b.app->printerRowCount(), 2);
  EXPECT_EQ(b.app->printerRowAt(0).first.IP, "10.0.0.9");
  EXPECT_FALSE(b.app->printerRowAt(2).second);
  auto menu = b.d->TrayMenu();
  ASSERT_EQ(menu.Items.size(), 14u);
  EXPECT_EQ(menu.Title, "Corvane");
  EXPECT_TRUE(b.Item(menu, "Iniciar serviço")->Disabled);
  EXPECT_FALSE(b.Item(menu, "Parar serviço")->Disabled);
  // The window is hidden at start when a notification area exists.
  EXPECT_FALSE(b.win()->Shown());
}

TEST(Poll, StoppedAgentShowsDashesAndTheMenuFlipsOnce) {
  Bed b;
  b.Cycle();
  int builds = b.app->trayMenuBuilds();
  b.Cycle();
  EXPECT_EQ(b.app->trayMenuBuilds(), builds) << "same state, no rebuild";

  b.server->Stop();
  b.control->Set(false);
  b.Cycle();
  EXPECT_THAT(b.StatusLines(), ElementsAre("Serviço parado", "IP: —", "Impressoras: —"));
  auto& w = b.app->widgets();
  // Names and versions of the last good cycle stay.
  EXPECT_EQ(b.win()->Title(), "Corvane — ACME · PC-1");
  EXPECT_EQ(b.label(w.headerTitleLabel), "Serviço v1.9.0 · bandeja v2.4.7");
  EXPECT_EQ(b.app->trayMenuBuilds(), builds + 1);
  auto menu = b.d->TrayMenu();
  EXPECT_FALSE(b.Item(menu, "Iniciar serviço")->Disabled);
  EXPECT_TRUE(b.Item(menu, "Parar serviço")->Disabled);
  b.Cycle();
  EXPECT_EQ(b.app->trayMenuBuilds(), builds + 1);
}

// Without the right to control the agent, the items that cannot work stay
// disabled whatever the agent's state; the menu is rebuilt once the rights
// are known.
TEST(Poll, WithoutRightsTheControlItemsAreDisabled) {
  Bed b;
  b.Cycle();
  const int builds = b.app->trayMenuBuilds();
  b.control->canControl = false;
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    b.control->Set(running);
    b.Cycle();
    auto menu = b.d->TrayMenu();
    for (const char* item : {"Iniciar serviço", "Parar serviço", "Reiniciar serviço"}) {
      EXPECT_TRUE(b.Item(menu, item)->Disabled) << item;
    }
    EXPECT_FALSE(b.Item(menu, "Verificar atualização")->Disabled);
  }
  EXPECT_EQ(b.app->trayMenuBuilds(), builds + 2);
  b.control->canControl = true;
  b.Cycle();
  EXPECT_EQ(b.app->trayMenuBuilds(), builds + 3);
  auto menu = b.d->TrayMenu();
  EXPECT_FALSE(b.Item(menu, "Iniciar serviço")->Disabled);
  EXPECT_TRUE(b.Item(menu, "Parar serviço")->Disabled);
  EXPECT_FALSE(b.Item(menu, "Reiniciar serviço")->Disabled);
}

TEST(Poll, AgentNeverAnsweredShowsPlaceholders) {
  Bed b(/*tray_host=*/true, /*serve=*/false);
  b.control->Set(false);
  b.Cycle();
  EXPECT_THAT(b.StatusLines(), ElementsAre("Serviço parado", "IP: —", "Impressoras: —"));
  auto& w = b.app->widgets();
  EXPECT_EQ(b.label(w.headerTitleLabel), "Serviço v… · bandeja v2.4.7");
  EXPECT_EQ(b.win()->Title(), "Corvane");
  EXPECT_EQ(b.label(w.aboutServiceLabel), "Versão do serviço (agente): — (serviço parado ou ainda sem resposta)");
}

TEST(Poll, StatusLineVariants) {
  struct Case {
    const char* name;
    bool connected;
    std::string notice;  // the version of an update the agent announces
    std::string want;
  };
  const Case cases[] = {
      {"linked", true, "", "Ligado ao servidor"},
      {"no link", false, "", "Sem ligação ao servidor"},
      {"no link with notice", false, "2.0", "Sem ligação ao servidor · Atualização 2.0 a ser aplicada pelo serviço…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    {
      std::lock_guard l(b.provider->mu);
      b.provider->status.Connected = c.connected;
    }
    if (!c.notice.empty()) {
      // The notice comes from the agent's update record.
      std::lock_guard l(b.provider->mu);
      b.provider->update = {.Available = true, .Version = c.notice, .State = "available", .ManagedByService = true};
    }
    b.Cycle();
    EXPECT_EQ(b.label(b.app->widgets().statusLabel), c.want);
  }
}

TEST(Poll, SettingsRebuiltOnlyWhenTheNamesChange) {
  Bed b;
  b.Cycle();
  auto box = b.app->widgets().settingsBox;
  ASSERT_TRUE(box);
  EXPECT_TRUE(Driver::FindIn(box, Kind::Label, "Cliente: ACME"));
  auto first = box->Children();
  b.Cycle();
  EXPECT_EQ(box->Children(), first) << "unchanged names keep the settings";
  {
    std::lock_guard l(b.provider->mu);
    b.provider->status.CompanyName = "ACME Lda";
  }
  b.Cycle();
  EXPECT_NE(box->Children(), first);
  EXPECT_TRUE(Driver::FindIn(box, Kind::Label, "Empresa: ACME Lda"));
}

TEST(Poll, PollTaskRunsAtTheInjectedIntervalAndEndsWithTheApp) {
  Bed b;
  // The fake sleep returns at once; cancel after a few cycles.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { b.app->pollService(ctx); });
  while (b.provider->Count("GetStatus") < 3) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  t.join();
  auto sleeps = b.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), base::Duration(5s));
}

TEST(Poll, TicksFromItsStartHoweverLongACycleTakes) {
  struct Case {
    const char* name;
    base::Duration cycle;              // what each GET /status takes
    std::vector<base::Duration> want;  // when the first four cycles start
  };
  const Case cases[] = {
      {"an instant cycle", 0s, {0s, 5s, 10s, 15s}},
      {"a slow cycle", 3s, {0s, 5s, 10s, 15s}},
      {"an agent that does not answer: the client gives up after 5 s", 5s, {0s, 5s, 10s, 15s}},
      {"an overrun: the next cycle at once", 7s, {0s, 7s, 14s, 21s}},
      {"an overrun of two ticks: the missed one is dropped", 12s, {0s, 12s, 24s, 36s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::vector<base::Duration> starts;  // guarded by b.sleepMu
    const auto origin = b.app->options().Clock();
    {
      std::lock_guard hold(b.provider->mu);
      b.provider->onStatus = [&] {
        std::lock_guard l(b.sleepMu);
        if (starts.size() == 4) return;
        starts.push_back(b.mono - origin);
        b.mono += c.cycle;
        if (starts.size() == 4) ctx.Cancel();
      };
    }
    std::thread t([&] { b.app->pollService(ctx); });
    t.join();
    std::lock_guard l(b.sleepMu);
    EXPECT_EQ(starts, c.want);
  }
}

TEST(Poll, ASilentAgentKeepsTheFiveSecondPeriod) {
  // An agent's port that takes connections and never answers; the times at
  // which the tray connects are its poll's ticks.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Clock::time_point> connects;  // guarded by mu
  std::vector<int> held;                          // acceptor thread only
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held.push_back(fd);
      std::lock_guard l(mu);
      connects.push_back(base::Clock::now());
      cv.notify_all();
    }
    for (int fd : held) ::close(fd);
  });

  testing::TempDir dir{"trayapp"};
  Options o;
  o.APIBaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  o.ConfigDir = dir.Path();
  o.Control = std::make_shared<ScriptedControl>();
  auto app = App::New("dev", "http://s", base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread poll([&] { app->pollService(ctx); });
  bool two = false;
  {
    std::unique_lock l(mu);
    two = cv.wait_for(l, 30s, [&] { return connects.size() >= 2; });
  }
  ctx.Cancel();
  poll.join();
  stop = true;
  acceptor.join();
  ::close(lfd);
  ASSERT_TRUE(two);
  // Each cycle waits out the client's 5 s; a wait after it would make 10 s.
  auto period = connects[1] - connects[0];
  EXPECT_GE(period, 4500ms);
  EXPECT_LT(period, 8s);
}

TEST(Poll, QuittingCancelsARequestInFlight) {
  auto provider = std::make_shared<ScriptedProvider>();
  auto gate = base::Context::WithCancel(base::Context::Background());
  provider->holdStatus = gate;
  auto server = api::NewServer(provider, base::Logger("[agent] ", std::make_shared<base::MemorySink>()), "127.0.0.1:0");
  server->Start();
  Options o;
  o.APIBaseURL = "http://127.0.0.1:" + std::to_string(server->Port(5s).value_or(0));
  o.Control = std::make_shared<ScriptedControl>();
  o.NewGUIApp = [](gui::AppInfo info) {
    return gui::NewApp(std::move(info), {.HeadlessNotificationArea = true, .URLOpener = nullptr});
  };
  auto app = App::New("dev", "http://s", base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));
  std::atomic<bool> returned{false};
  std::thread run([&] {
    app->Run();
    returned = true;
  });
  while (provider->Count("GetStatus") == 0) std::this_thread::sleep_for(1ms);
  auto started = std::chrono::steady_clock::now();
  app->guiApp()->Quit();
  run.join();
  // The poll gave up its request instead of waiting out the 5 s client limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(gate.Done());
  gate.Cancel();
  server->Stop();
}

TEST(Window, WithoutATrayHostTheWindowShowsAndClosingQuits) {
  Bed b(/*tray_host=*/false);
  EXPECT_TRUE(b.win()->Shown());
  EXPECT_EQ(b.win()->GetSize().W, 700);
  b.d->CloseWindow(b.win());
  EXPECT_TRUE(b.app->guiApp()->QuitRequested());
}

TEST(Window, WithATrayHostClosingHides) {
  Bed b;
  b.app->showTab(1);
  EXPECT_TRUE(b.win()->Shown());
  EXPECT_EQ(b.app->widgets().tabs->Selected(), 1);
  b.d->CloseWindow(b.win());
  EXPECT_FALSE(b.win()->Shown());
  EXPECT_FALSE(b.app->guiApp()->QuitRequested());
  EXPECT_TRUE(b.d->ActivateTrayItem("Configurações…"));
  EXPECT_EQ(b.app->widgets().tabs->Selected(), 2);
  EXPECT_TRUE(b.win()->Shown());
  EXPECT_TRUE(b.d->ActivateTrayItem("Sair"));
  EXPECT_TRUE(b.app->guiApp()->QuitRequested());
}

TEST(Window, TabsAndHeaderAtStart) {
  Bed b;
  auto tabs = b.app->widgets().tabs;
  ASSERT_EQ(tabs->Items().size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : tabs->Items()) names.push_back(t.Text);
  EXPECT_THAT(names, ElementsAre("Impressoras", "Registros", "Configurações", "Sobre"));
  EXPECT_EQ(tabs->Items()[0].TabIcon, gui::Icon::List);
  EXPECT_EQ(tabs->Items()[3].TabIcon, gui::Icon::Info);
  EXPECT_EQ(b.label(b.app->widgets().statusLabel), "Verificando…");
  EXPECT_TRUE(b.d->Find(b.win(), Kind::Button, "Pedir ajuda"));
}

TEST(Window, AboutDialogTexts) {
  Bed b;
  EXPECT_TRUE(b.d->ActivateTrayItem("Sobre"));
  auto dlg = Driver::TopDialog(b.win());
  ASSERT_TRUE(dlg);
  EXPECT_EQ(dlg->Title(), "Sobre Corvane");
  EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label,
                             "Versão do serviço (agente): — (offline ou a obter)\nVersão da bandeja: 2.4.7\n\n"
                             "Agente de bilhetagem de impressoras.\n\nModo: User (Processo)"));
}

std::vector<std::string> labelTexts(const gui::WidgetPtr& root) {
  std::vector<std::string> out;
  gui::Walk(root, [&](const gui::WidgetPtr& w, bool) {
    if (w->kind() == Kind::Label || w->kind() == Kind::Button) out.push_back(w->Text());
  });
  return out;
}

TEST(Settings, LinesFromTheConfigurationAndTheStatus) {
  const std::string note =
      "A chave de cliente e o servidor só mudam reinstalando o agente. A coleta é comandada pelo servidor (a cada "
      "15 min) e a varredura de hora a hora; as atualizações chegam sozinhas.";
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    bool withStatus;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no file, no status",
       nullptr,
       false,
       {"Esta instalação", "config.json: não encontrado (", "Modo: User (Processo)", "Pasta: /opt/Corvane",
        "Abrir pasta de instalação", note}},
      {"file without logFile, blank level",
       R"({"serverUrl":"https://s","displayName":"PC-9","logLevel":" "})",
       false,
       {"Esta instalação", "Nome deste agente: PC-9", "Servidor: https://s", "Nível de registo: —",
        "Modo: User (Processo)", "Pasta: /opt/Corvane", "Abrir pasta de instalação", note}},
      {"status and log file",
       R"({"serverUrl":"https://s","logFile":"/var/log/c.log"})",
       true,
       {"Esta instalação", "Cliente: ACME", "Empresa: —", "Nome deste agente: PC-1", "Servidor: https://s",
        "Nível de registo: —", "Ficheiro de registo: /var/log/c.log", "Modo: User (Processo)", "Pasta: /opt/Corvane",
        "Abrir pasta de instalação", note}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    if (c.config) std::ofstream(b.dir.File("config.json")) << c.config;
    std::optional<api::Status> st;
    if (c.withStatus) {
      st = api::Status{};
      st->CustomerName = "ACME";
      st->DisplayName = "PC-1";
    }
    b.app->rebuildSettings(st);
    auto got = labelTexts(b.app->widgets().settingsBox);
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].back() == '(') {
        EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
        EXPECT_EQ(got[i].back(), ')');
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

TEST(Settings, FolderButtonOpensTheAgentFolderAndReportsFailures) {
  Bed b;
  b.app->showTab(2);
  auto btn = b.d->Find(b.win(), Kind::Button, "Abrir pasta de instalação");
  ASSERT_TRUE(btn);
  EXPECT_TRUE(b.d->Tap(b.win(), btn));
  EXPECT_THAT(b.opened, ElementsAre("/opt/Corvane"));
  EXPECT_EQ(b.app->openPath("  ").Message(), "pasta vazia");
}

TEST(OpenURL, OnlyAbsoluteWebAddresses) {
  struct Case {
    const char* url;
    std::string err;
  };
  const Case cases[] = {
      {"   ", "endereço vazio"},
      {"file:///etc/passwd", "endereço inválido: esquema não permitido"},
      {"javascript:alert(1)", "endereço inválido: esquema não permitido"},
      {"https://", "endereço inválido: esquema não permitido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Bed b;
    EXPECT_EQ(b.app->openURL(c.url).Message(), c.err);
  }
}

TEST(Logs, ButtonsAskForTheirLevelAndRowsCarryTheStampsOffset) {
  Bed b;
  {
    std::lock_guard l(b.provider->mu);
    b.provider->logs = {{base::Time::Parse("2026-03-01T09:05:07-03:00").value(), "INFO", "x"},
                        {base::Time::Parse("2026-03-01T23:59:59Z").value(), "WARN", "y"}};
  }
  b.app->showTab(1);
  struct Case {
    const char* button;
    std::string call;
  };
  const Case cases[] = {{"WARN", "GetLogs 200 WARN"},
                        {"Todos", "GetLogs 200 "},
                        {"ERROR", "GetLogs 200 ERROR"},
                        {"INFO", "GetLogs 200 INFO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    int before = b.provider->Count(c.call);
    ASSERT_TRUE(b.d->Tap(b.win(), b.d->Find(b.win(), Kind::Button, c.button)));
    b.Settle();
    EXPECT_EQ(b.provider->Count(c.call), before + 1);
  }
  auto list = b.app->widgets().logList;
  ASSERT_EQ(list->Length(), 2);
  EXPECT_EQ(Driver::Text(Driver::FillRow(list, 0)), "[09:05:07] INFO x");
  EXPECT_EQ(Driver::Text(Driver::FillRow(list, 1)), "[23:59:59] WARN y");

  // Selecting the tab asks for every level; an empty answer empties the list.
  {
    std::lock_guard l(b.provider->mu);
    b.provider->logs.clear();
  }
  b.d->SelectTab(b.win(), b.app->widgets().tabs, 0);
  int before = b.provider->Count("GetLogs 200 ");
  b.d->SelectTab(b.win(), b.app->widgets().tabs, 1);
  b.Settle();
  EXPECT_EQ(b.provider->Count("GetLogs 200 "), before + 1);
  EXPECT_EQ(list->Length(), 0);
}

TEST(Logs, AStoppedAgentKeepsTheListAndLogsOnce) {
  Bed b;
  {
    std::lock_guard l(b.provider->mu);
    b.provider->logs = {{base::Time::Parse("2026-03-01T09:05:07Z").value(), "INFO", "x"}};
  }
  b.app->filterLogs("");
  b.Settle();
  b.server->Stop();
  b.app->filterLogs("WARN");
  b.Settle();
  EXPECT_EQ(b.app->widgets().logList->Length(), 1);
  int n = 0;
  for (const auto& l : b.log->Lines()) n += l.find("registos indisponíveis: ") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST(Control, StartStopRestartOutcomes) {
  struct Case {
    const char* name;
    const char* action;  // "start", "stop", "restart"
    bool online;         // the last poll found the API up
    bool running;        // the controller's answer
    std::string err;     // the controller's error, "" for none
    std::vector<std::string> wantCalls;
    bool wantShutdown;
    std::string wantTitle;
    std::string wantText;
    std::string wantLog;
    bool canControl = true;  // the controller's rights
  };
  const std::string noRights = "sem privilégios para controlar o serviço VarnholtCorvane";
  const Case cases[] = {
      {"start ok",
       "start",
       false,
       false,
       "",
       {"Start"},
       false,
       "Serviço Iniciado",
       "O serviço foi iniciado com sucesso.",
       "Service started successfully"},
      {"start refused",
       "start",
       false,
       false,
       "acesso negado",
       {"Start"},
       false,
       "Erro ao Iniciar",
       "Não foi possível iniciar o serviço:\nacesso negado",
       "Failed to start service: acesso negado"},
      {"stop with API up",
       "stop",
       true,
       true,
       "",
       {"Stop"},
       true,
       "Serviço Parado",
       "O serviço foi parado com sucesso.",
       "Service stopped successfully"},
      {"stop with API down",
       "stop",
       false,
       true,
       "",
       {"Stop"},
       false,
       "Serviço Parado",
       "O serviço foi parado com sucesso.",
       "Service stopped successfully"},
      {"stop of a stopped agent",
       "stop",
       false,
       false,
       "",
       {},
       false,
       "Serviço Parado",
       "O serviço foi parado com sucesso.",
       "Service stopped successfully"},
      {"stop refused",
       "stop",
       false,
       true,
       "acesso negado",
       {"Stop"},
       false,
       "Erro ao Parar",
       "Não foi possível parar o serviço:\nacesso negado",
       "Failed to stop service: acesso negado"},
      {"restart with API up",
       "restart",
       true,
       true,
       "",
       {"Restart"},
       true,
       "Serviço Reiniciado",
       "O serviço foi reiniciado com sucesso.",
       "Service restarted successfully"},
      {"restart refused",
       "restart",
       false,
       true,
       "falhou",
       {"Restart"},
       false,
       "Erro ao Reiniciar",
       "Não foi possível reiniciar o serviço:\nfalhou",
       "Failed to restart service: falhou"},
      // Without rights nothing reaches the agent, although its API is up.
      {"stop without rights",
       "stop",
       true,
       true,
       noRights,
       {"Stop"},
       false,
       "Erro ao Parar",
       "Não foi possível parar o serviço:\n" + noRights,
       "Failed to stop service: " + noRights,
       false},
      {"restart without rights",
       "restart",
       true,
       true,
       noRights,
       {"Restart"},
       false,
       "Erro ao Reiniciar",
       "Não foi possível reiniciar o serviço:\n" + noRights,
       "Failed to restart service: " + noRights,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    if (c.online) b.Cycle();
    b.control->Set(c.running);
    b.control->canControl = c.canControl;
    base::Error err = c.err.empty() ? base::Error{} : base::New(c.err);
    b.control->startErr = b.control->stopErr = b.control->restartErr = err;
    std::string action = c.action;
    if (action == "start") b.app->startService();
    if (action == "stop") b.app->stopService();
    if (action == "restart") b.app->restartService();
    b.Settle();
    EXPECT_EQ(b.control->Calls(), c.wantCalls);
    // The agent's server runs a requested shutdown 500 ms after answering.
    for (int i = 0; c.wantShutdown && i < 300 && b.provider->Count("Shutdown") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(b.provider->Count("Shutdown"), c.wantShutdown ? 1 : 0);
    auto sleeps = b.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), base::Duration(2s)), c.wantShutdown ? 1 : 0);
    auto dlg = Driver::TopDialog(b.win());
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->Title(), c.wantTitle);
    EXPECT_TRUE(Driver::FindIn(dlg->Body(), Kind::Label, c.wantText)) << c.wantText;
    if (!c.err.empty()) {
      EXPECT_EQ(Driver::Text(dlg->DismissButton()), "Fechar");
      EXPECT_EQ(Driver::ImportanceOf(Driver::FindIn(dlg->Body(), Kind::Label, c.wantText)), gui::Importance::Danger);
    }
    EXPECT_TRUE(b.Logged(c.wantLog));
    EXPECT_TRUE(b.win()->Shown()) << "a dialog shows its window";
  }
}

TEST(Control, RestartWaitsEvenWhenShutdownFails) {
  Bed b;
  b.Cycle();         // the API answered
  b.server->Stop();  // and then went away
  b.app->restartService();
  b.Settle();
  EXPECT_EQ(b.control->Calls(), std::vector<std::string>{"Restart"});
  auto sleeps = b.Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), base::Duration(2s)), 1);
  EXPECT_FALSE(b.Logged("API shutdown failed"));
}

TEST(Control, StopLogsAFailedShutdownAndGoesOn) {
  Bed b;
  b.Cycle();
  b.server->Stop();
  b.app->stopService();
  b.Settle();
  EXPECT_TRUE(b.Logged("API shutdown failed: "));
  EXPECT_EQ(b.control->Calls(), std::vector<std::string>{"Stop"});
}

fleet::Device device(std::string id, std::string ip, std::string nick) {
  fleet::Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  d.Nickname = std::move(nick);
  return d;
}

TEST(Fleet, CachedForThirtySecondsUnlessForced) {
  Bed b;
  {
    std::lock_guard l(b.provider->mu);
    b.provider->fleet.Devices = std::vector<fleet::Device>{device("d1", "10.0.0.9", "Recepção")};
  }
  auto bg = base::Context::Background();
  b.Cycle();
  EXPECT_EQ(b.provider->Count("GetFleet"), 1);
  b.clock = b.clock.Add(29s);
  b.Cycle();
  EXPECT_EQ(b.provider->Count("GetFleet"), 1);
  b.app->refreshFleet(bg, true);
  EXPECT_EQ(b.provider->Count("GetFleet"), 2);
  b.clock = b.clock.Add(30s);
  b.Cycle();
  EXPECT_EQ(b.provider->Count("GetFleet"), 3);
  ASSERT_EQ(b.app->printerRowCount(), 2);
  EXPECT_EQ(b.app->printerRowAt(0).first.Title, "Recepção");

  // A failed fetch keeps the list and its time, and says why.
  b.server->Stop();
  b.app->refreshFleet(bg, true);
  EXPECT_TRUE(b.Logged("fleet: não foi possível obter a lista de dispositivos: "));
  EXPECT_EQ(b.app->fleetSnapshot().devices.size(), 1u);
}

TEST(Fleet, SnapshotCollectorAndLocalNickname) {
  Bed b;
  {
    std::lock_guard l(b.provider->mu);
    b.provider->fleet.Devices = std::vector<fleet::Device>{device("d1", "10.0.0.9", "Recepção")};
    b.provider->status.Collector = true;
  }
  b.Cycle();
  auto s = b.app->fleetSnapshot();
  EXPECT_TRUE(s.collector) << "the status alone makes it the collector";
  EXPECT_EQ(b.app->printerStatusText(), "Este PC é o leitor da rede");

  b.app->applyLocalNickname(" d1 ", "  Sala 2 ");
  EXPECT_EQ(b.app->printerRowAt(0).first.Title, "Sala 2");
  b.app->applyLocalNickname("d1", " ");
  EXPECT_FALSE(b.app->fleetSnapshot().devices[0].Nickname.has_value());
  EXPECT_EQ(b.app->printerRowAt(0).first.Title, "10.0.0.9") << "without a nickname or model the address names it";
  b.app->applyLocalNickname("", "x");  // nothing
  EXPECT_EQ(b.app->printerRowAt(0).first.Title, "10.0.0.9");
}

TEST(Fleet, TheDefaultPrintersListShowsTheRows) {
  Bed b;
  b.Cycle();
  auto list = b.app->widgets().printerList;
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Length(), 2);
  auto row = Driver::FillRow(list, 0);
  EXPECT_TRUE(Driver::FindIn(row, Kind::Label, "M2"));
  EXPECT_TRUE(Driver::FindIn(row, Kind::Label, "OK"));
}

TEST(Hooks, WizardCompletionRestartsTheAgent) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
    std::string wantLog;
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      {"saved", std::string("PC-7"), "Configuration saved: PC-7", {"Restart"}},
      {"cancelled", std::nullopt, "Configuration cancelled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_shared<ScriptedControl>();
    auto log = std::make_shared<base::MemorySink>();
    testing::TempDir dir{"trayapp"};
    Options o;
    o.APIBaseURL = "http://127.0.0.1:1";
    o.ConfigDir = dir.Path();
    o.Control = control;
    o.Sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    o.hooks.NeedsConfiguration = [](App&) { return true; };
    o.hooks.OpenWizard = [&](App&, std::function<void(std::optional<std::string>)> done) { done(c.result); };
    auto app = App::New("dev", "http://s", base::Logger("[tray] ", log), std::move(o));
    app->Build();
    app->WaitTasks();
    EXPECT_EQ(control->Calls(), c.wantCalls);
    bool found = false;
    for (const auto& l : log->Lines()) found |= l.find(c.wantLog) != std::string::npos;
    EXPECT_TRUE(found);
    app->StopTasks();
  }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmSize").
long selfStatusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(Tasks, FinishedTasksLeaveNoThreadBehind) {
  testing::TempDir dir{"trayapp"};
  Options o;
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = dir.Path();
  o.Control = std::make_shared<ScriptedControl>();
  auto app = App::New("dev", "http://s", base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;  // guarded by mu
  auto runTasks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      app->Go([&](const base::Context&) {
        std::lock_guard l(mu);
        ++ran;
        cv.notify_all();
      });
      // One at a time: each has run before the next starts.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ran == i + 1; });
    }
    std::lock_guard l(mu);
    ran = 0;
  };
  runTasks(100);  // the allocator's and the thread library's caches
  const long sizeBefore = selfStatusKiB("VmSize"), rssBefore = selfStatusKiB("VmRSS");
  runTasks(500);
  const long sizeAfter = selfStatusKiB("VmSize"), rssAfter = selfStatusKiB("VmRSS");
  std::printf("500 tasks: VmSize %ld -> %ld KiB, VmRSS %ld -> %ld KiB\n", sizeBefore, sizeAfter, rssBefore, rssAfter);
  // An unjoined thread keeps its 8 MiB stack mapped: 500 would map 4 GiB.
  EXPECT_LT(sizeAfter - sizeBefore, 64 * 1024);
  app->StopTasks();
}

TEST(Entry, ServerURLFromConfig) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::string want;
  };
  const Case cases[] = {
      {"wss", R"({"serverUrl":"wss://h.example:8443/pm"})", "https://h.example:8443/pm"},
      {"ws", R"({"serverUrl":"ws://h"})", "http://h"},
      {"capitals stay", R"({"serverUrl":"WSS://h"})", "WSS://h"},
      {"bare prefix stays", R"({"serverUrl":"wss://"})", "wss://"},
      {"untrimmed", R"({"serverUrl":" https://h "})", " https://h "},
      {"broken", R"({"serverUrl":)", ""},
      {"missing", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"trayapp"};
    if (c.file) std::ofstream(dir.File("config.json")) << c.file;
    EXPECT_EQ(loadServerURLFromConfig(dir.Path()), c.want);
  }
}

TEST(Entry, ServerURLOrder) {
  testing::TempDir dir{"trayapp"};
  EXPECT_EQ(ChooseServerURL(" http://x ", dir.Path(), "https://b\n"), " http://x ");
  EXPECT_EQ(ChooseServerURL("", dir.Path(), " https://b\n"), "https://b");
  EXPECT_EQ(ChooseServerURL("", dir.Path(), "\n"), "http://localhost:4001");
  std::ofstream(dir.File("config.json")) << R"({"serverUrl":"wss://c"})";
  EXPECT_EQ(ChooseServerURL("", dir.Path(), "https://b\n"), "https://c");
}

TEST(Entry, OneGuardPerRuntimeFolder) {
  testing::TempDir dir{"trayapp"};
  auto first = acquireTraySingleInstance(dir.Path());
  ASSERT_TRUE(first.acquired);
  auto second = acquireTraySingleInstance(dir.Path());
  EXPECT_FALSE(second.acquired);
  first.release();
  auto third = acquireTraySingleInstance(dir.Path());
  EXPECT_TRUE(third.acquired);
  third.release();
  // A folder where no lock can be made leaves the tray unguarded.
  auto none = acquireTraySingleInstance(dir.File("missing"));
  EXPECT_TRUE(none.acquired);
  none.release();
}

}  // namespace
}  // namespace corvane::trayapp
