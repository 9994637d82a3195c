// The tray's update dialogs and the poll's update handling, headless,
// against the real local API server with a scripted agent and a loopback
// manifest server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/file.h"
#include "base/log.h"
#include "gui/driver.h"
#include "platform/names.h"
#include "testing/http/httpfixture.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"
#include "trayapp/update_testing.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
using namespace testbed;
using gui::Driver;
using gui::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The agent as the tests script it, with a scripted answer to the apply.
class UpdateAgent : public testing::ScriptedProvider {
 public:
  base::Error applyErr;  // guarded by mu
  base::Error ApplyUpdate() override {
    note("ApplyUpdate");
    std::lock_guard l(mu);
    return applyErr;
  }
};

struct UIBed : TrayBed {
  testing::TempDir root{"trayupdate-ui"};
  std::string install = root.File("Corvane");
  testing::HttpFixture srv{"127.0.0.1", 0};
  std::shared_ptr<UpdateAgent> agent = std::make_shared<UpdateAgent>();
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::mutex mu;
  std::string manifest;                      // guarded by mu
  std::map<std::string, std::string> files;  // guarded by mu
  // Called with each pause of the App's tasks; set before they start.
  std::function<void(base::Duration)> onSleep;

  // Without the agent up, nothing listens where the tray asks.
  explicit UIBed(bool agentUp = true, const std::function<void(Options&)>& tune = nullptr) {
    mkdir(install.c_str(), 0755);
    mkdir(root.File("tmp").c_str(), 0700);
    control->dir = install;
    control->trayExe = install + "/" + platform::kTrayExeName;
    control->stopWorks = true;
    spit(install + "/" + platform::kAgentExeName, "agent-1");
    spit(control->trayExe, "tray-1");
    Publish("agent-1", "tray-1");
    srv.Handle("*", [this](const testing::HttpRequest& r) {
      std::lock_guard l(mu);
      if (r.Path == "/base/public/downloads/version-v2.json") {
        if (manifest.empty()) return testing::HttpReply{404, {}, "no"};
        return testing::HttpReply{200, {}, manifest};
      }
      auto it = files.find(r.Path);
      if (it == files.end()) return testing::HttpReply{404, {}, "not found"};
      return testing::HttpReply{200, {}, it->second};
    });
    {
      std::lock_guard l(agent->mu);
      agent->status.Version = "1.9.0";
    }
    server = api::NewServer(agent, base::Logger("[agent] ", std::make_shared<base::MemorySink>()), "127.0.0.1:0");
    server->Start();
    Options o;
    o.APIBaseURL = "http://127.0.0.1:" + (agentUp ? std::to_string(server->Port(5s).value_or(0)) : "1");
    o.ConfigDir = root.Path();
    o.Control = control;
    o.NewGUIApp = [](gui::AppInfo info) {
      return gui::NewApp(std::move(info), {.HeadlessNotificationArea = true, .URLOpener = nullptr});
    };
    o.Sleep = [this](const base::Context& ctx, base::Duration d) {
      if (onSleep) onSleep(d);
      return ctx.Err();
    };
    o.UpdateEnv.tempDir = root.File("tmp");
    o.UpdateEnv.sleep = [](const base::Context&, base::Duration) { return base::Error{}; };
    if (tune) tune(o);
    app = App::New("dev", srv.URL("/base"), base::Logger("[tray] ", log), std::move(o));
    app->Build();
    d = std::make_unique<Driver>(app->guiApp());
    d->Pump();
  }
  ~UIBed() { End(); }

  // Publishes version 2.4.8 with these two executables.
  void Publish(const std::string& agentBody, const std::string& trayBody) {
    std::lock_guard l(mu);
    files["/base/files/agent.bin"] = agentBody;
    files["/base/files/tray.bin"] = trayBody;
    manifest =
        nlohmann::json{
            {"version", "2.4.8"},
            {"service", {{"sha256", sha(agentBody)}, {"url", "/files/agent.bin"}, {"filename", "CorvaneService.exe"}}},
            {"tray", {{"sha256", sha(trayBody)}, {"url", "/files/tray.bin"}, {"filename", "CorvaneTray.exe"}}},
        }
            .dump();
  }
  void Unpublish() {
    std::lock_guard l(mu);
    manifest.clear();
  }
  void Installer() { spit(install + "/" + platform::kUpdateExeName, recorder(install + "/installer.argv")); }
  void Cycle() {
    app->updateFromService(base::Context::Background());
    Settle();
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      app->WaitTasks();
      d->Pump();
    }
  }
  gui::DialogPtr Top() { return Driver::TopDialog(app->mainWindow()); }
  // The top dialog's title and whether it shows `text`.
  std::string TopTitle() { return Top() ? Top()->Title() : "<none>"; }
  bool TopShows(const std::string& text) { return Top() && Driver::FindIn(Top()->Body(), Kind::Label, text); }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Quit() { return app->guiApp()->QuitRequested(); }
};

TEST(UpdateDialogs, NothingToReplace) {
  UIBed b;
  {
    std::lock_guard l(b.agent->mu);
    b.agent->status.Version = "";
  }
  b.Cycle();
  ASSERT_TRUE(b.d->ActivateTrayItem("Verificar atualização"));
  b.Settle();
  EXPECT_EQ(b.TopTitle(), "Atualização");
  EXPECT_TRUE(b.TopShows("Já está atualizado para o manifesto publicado.\n\nServiço: —\nBandeja: 2.4.7"));
  EXPECT_EQ(b.Count("[update] UI: pedido Verificar atualização"), 1);
  EXPECT_EQ(b.Count("[update] UI: sem atualizações (serviço=— bandeja=2.4.7)"), 1);
}

TEST(UpdateDialogs, CheckFails) {
  UIBed b;
  b.Unpublish();
  b.app->checkUpdate();
  b.Settle();
  EXPECT_EQ(b.TopTitle(), "Erro");
  EXPECT_TRUE(b.TopShows("Não foi possível verificar atualizações:\nmanifest returned HTTP 404"));
  EXPECT_EQ(b.Count("Update check failed: manifest returned HTTP 404"), 1);
}

// The confirmation, answered, and how the apply ends.
TEST(UpdateDialogs, ConfirmAndApply) {
  struct Case {
    const char* name;
    bool yes, installer, trayToo, dropAgent;
    std::string wantTitle, wantText;  // the closing dialog; "" for none
    bool wantQuit;
  } cases[] = {
      {"cancelled", false, false, false, false, "", "", false},
      {"download fails", true, false, false, true, "Atualização Falhou",
       "Não foi possível atualizar:\nfailed to download service: HTTP 404", false},
      {"delegated, agent only", true, true, false, false, "Atualização Concluída",
       "Atualizado para 2.4.8 com sucesso.\n\nO serviço foi reiniciado.", false},
      {"delegated with the tray", true, true, true, false, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UIBed b;
    b.Cycle();
    if (c.installer) b.Installer();
    b.Publish("agent-2", c.trayToo ? "tray-2" : "tray-1");
    if (c.dropAgent) {
      std::lock_guard l(b.mu);
      b.files.erase("/base/files/agent.bin");
    }
    b.app->checkUpdate();
    b.Settle();
    ASSERT_EQ(b.TopTitle(), "Atualização Disponível");
    EXPECT_TRUE(b.TopShows(
        "Nova versão no servidor: 2.4.8\n\nVersão atual — serviço: 1.9.0 | bandeja: 2.4.7\n\nDeseja atualizar agora?"));
    auto confirm = b.Top();
    ASSERT_TRUE(b.d->AnswerDialog(b.app->mainWindow(), c.yes));
    b.Settle();
    if (!c.yes) {
      EXPECT_EQ(b.Count("UI: utilizador cancelou atualização (manifest 2.4.8)"), 1);
      EXPECT_FALSE(b.app->updateWidgets().progressBar);
      continue;
    }
    EXPECT_EQ(b.Count("UI: utilizador confirmou atualização para 2.4.8"), 1);
    // The progress window was there for the apply and is gone.
    EXPECT_TRUE(b.app->updateWidgets().progressBar);
    EXPECT_FALSE(b.app->updateWidgets().window);
    EXPECT_EQ(b.Quit(), c.wantQuit);
    if (c.wantTitle.empty()) {
      EXPECT_TRUE(b.Top() == nullptr || b.Top() == confirm || !b.Top()->Open()) << b.TopTitle();
      EXPECT_EQ(b.Count("tray self-update: exiting UI now so swap script can replace the binary"), 1);
      continue;
    }
    EXPECT_EQ(b.TopTitle(), c.wantTitle);
    EXPECT_TRUE(b.TopShows(c.wantText));
  }
}

// The agent a system service: the installer goes through pkexec, which
// becomes it once the user consented, and the tray shows how it really
// ended. A failure is never shown as a success and the heading keeps the
// agent's version; after a success with the tray, the tray quits to start
// its new executable itself.
TEST(UpdateDialogs, AnElevatedInstallerIsWaitedForAndItsOutcomeShown) {
  struct Case {
    const char* name;
    int code;
    const char* agentAfter;  // the agent's version once the installer ended
    bool trayToo;
    std::string wantTitle, wantText;  // "" for none: the tray quits to restart
  } cases[] = {
      {"hash check fails", 1, "1.9.0", false, "Atualização Falhou",
       "Não foi possível atualizar:\nCorvaneUpdate.exe terminou com código=1: serviço: SHA256 mismatch"},
      {"agent only", 0, "2.4.8", false, "Atualização Concluída",
       "Atualizado para 2.4.8 com sucesso.\n\nO serviço foi reiniciado."},
      {"agent and tray", 0, "2.4.8", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir bin{"trayupdate-pk"};
    const std::string pkexec = bin.File("pkexec");
    spit(pkexec, "#!/bin/sh\necho \"$@\" >> '" + bin.File("calls") + "'\nexec \"$@\"\n");
    UIBed b(true, [&](Options& o) {
      o.UpdateEnv.pkexec = pkexec;
      o.UpdateEnv.versionLimit = 2s;
      o.UpdateEnv.versionPoll = 20ms;
    });
    b.control->mode = corvanewinsvc::ServiceMode::Service;
    b.Cycle();
    spit(b.install + "/" + platform::kUpdateExeName,
         "#!/bin/sh\necho '[CorvaneUpdate] serviço: SHA256 mismatch' >&2\nsleep 0.3\ncat '" + bin.File("version") +
             "' > '" + bin.File("version.now") + "'\nexit " + std::to_string(c.code) + "\n");
    spit(bin.File("version"), c.agentAfter);
    b.Publish("agent-2", c.trayToo ? "tray-2" : "tray-1");
    std::atomic<bool> stop{false};
    // The agent's status follows what the installer left.
    std::thread follow([&] {
      while (!stop) {
        auto v = base::ReadFile(bin.File("version.now"));
        if (v) {
          std::lock_guard l(b.agent->mu);
          b.agent->status.Version = *v;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    b.app->checkUpdate();
    b.Settle();
    ASSERT_EQ(b.TopTitle(), "Atualização Disponível");
    ASSERT_TRUE(b.d->AnswerDialog(b.app->mainWindow(), true));
    b.Settle();
    stop = true;
    follow.join();
    EXPECT_TRUE(base::ReadFile(bin.File("version.now"))) << "the apply ended after the installer did";
    EXPECT_EQ(lines(slurp(bin.File("calls"))).size(), 1u) << "pkexec asked once";
    EXPECT_EQ(b.Quit(), c.trayToo);
    EXPECT_EQ(b.app->RestartRequested(), c.trayToo);
    if (c.wantTitle.empty()) continue;
    EXPECT_EQ(b.TopTitle(), c.wantTitle);
    EXPECT_TRUE(b.TopShows(c.wantText)) << b.TopTitle();
    if (c.code != 0) {
      EXPECT_EQ(Driver::Text(b.app->widgets().headerTitleLabel), "Serviço v1.9.0 · bandeja v2.4.7");
    }
  }
}

// After an update of the agent alone, the heading learns the agent's new
// version first (the 1.5 s pause, then GET /status) and the completion
// dialog comes after.
TEST(UpdateDialogs, TheCompletionDialogFollowsTheVersionSync) {
  UIBed b;
  b.Cycle();
  b.Installer();
  b.Publish("agent-2", "tray-1");
  std::atomic<bool> reached{false}, release{false};
  b.onSleep = [&](base::Duration d) {
    if (d != 1500ms) return;
    reached = true;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  b.app->checkUpdate();
  b.Settle();
  ASSERT_EQ(b.TopTitle(), "Atualização Disponível");
  {
    std::lock_guard l(b.agent->mu);
    b.agent->status.Version = "2.4.8";
  }
  ASSERT_TRUE(b.d->AnswerDialog(b.app->mainWindow(), true));
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  b.d->Pump();
  EXPECT_NE(b.TopTitle(), "Atualização Concluída") << "shown before the version was synced";
  auto heading = [&] { return Driver::Text(b.app->widgets().headerTitleLabel); };
  EXPECT_EQ(heading(), "Serviço v1.9.0 · bandeja v2.4.7");
  release = true;
  b.Settle();
  EXPECT_EQ(b.TopTitle(), "Atualização Concluída");
  EXPECT_EQ(heading(), "Serviço v2.4.8 · bandeja v2.4.7");
}

// An agent that manages updates is asked first.
TEST(UpdateDialogs, AgentTakesTheUpdate) {
  struct Case {
    const char* name;
    base::Error applyErr;
    std::string wantTitle, wantText, wantLog;
  } cases[] = {
      {"accepted",
       {},
       "Atualização",
       "A atualização para 2.4.8 vai ser aplicada pelo serviço.\n\nA bandeja fecha e reabre sozinha em instantes.",
       "UI: serviço aceitou aplicar a atualização 2.4.8"},
      {"already applying", api::ErrUpdateInProgress, "Atualização",
       "A atualização já está a ser aplicada pelo serviço.\n\nA bandeja fecha e reabre sozinha em instantes.",
       "UI: serviço já estava a aplicar uma atualização (409)"},
      {"apply fails", base::New("disk full"), "Atualização Disponível", "",
       "UI: /update/apply falhou (HTTP 500: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UIBed b;
    {
      std::lock_guard l(b.agent->mu);
      b.agent->update.ManagedByService = true;
      b.agent->applyErr = c.applyErr;
    }
    b.Publish("agent-2", "tray-1");
    b.app->checkUpdate();
    b.Settle();
    EXPECT_EQ(b.agent->Count("ApplyUpdate"), 1);
    EXPECT_EQ(b.TopTitle(), c.wantTitle);
    if (!c.wantText.empty()) {
      EXPECT_TRUE(b.TopShows(c.wantText));
    }
    EXPECT_EQ(b.Count(c.wantLog), 1);
    EXPECT_FALSE(b.app->updateWidgets().window);
  }
}

TEST(UpdateDialogs, UnreachableAgentLeavesTheUpdateToTheTray) {
  UIBed b(/*agentUp=*/false);
  b.Publish("agent-2", "tray-1");
  b.app->checkUpdate();
  b.Settle();
  EXPECT_EQ(b.TopTitle(), "Atualização Disponível");
  // No version was ever reported.
  EXPECT_TRUE(b.TopShows(
      "Nova versão no servidor: 2.4.8\n\nVersão atual — serviço: — | bandeja: 2.4.7\n\nDeseja atualizar agora?"));
  EXPECT_EQ(b.Count("/update/apply"), 0);
}

TEST(UpdatePoll, ReactsOncePerSituation) {
  UIBed b;
  auto setUpdate = [&](api::UpdateInfo u) {
    std::lock_guard l(b.agent->mu);
    b.agent->update = std::move(u);
  };
  // An agent that does not manage updates: the tray's own check, once per version.
  setUpdate({.Available = true, .Version = "2.4.8"});
  b.Cycle();
  b.Cycle();
  EXPECT_EQ(b.Count("UI: pedido Verificar atualização"), 1);
  EXPECT_EQ(b.TopTitle(), "Atualização");  // nothing to replace: the manifest matches

  // Announced, then failed twice with one error, then another error.
  setUpdate({.Available = true, .Version = "2.4.9", .State = "available", .ManagedByService = true});
  b.Cycle();
  b.Cycle();
  EXPECT_EQ(b.Count("UI: serviço vai aplicar a atualização 2.4.9 sozinho (sem diálogo)"), 1);
  EXPECT_EQ(b.app->state().updateNotice, "Atualização 2.4.9 a ser aplicada pelo serviço…");
  EXPECT_THAT(b.app->widgets().statusLabel->Text(), HasSubstr(" · Atualização 2.4.9"));
  setUpdate({.Version = "2.4.9", .State = "failed", .ManagedByService = true, .Error = "timeout"});
  b.Cycle();
  b.Cycle();
  setUpdate({.Version = "2.4.9", .State = "failed", .ManagedByService = true, .Error = "disk full"});
  b.Cycle();
  EXPECT_EQ(b.Count("update: o serviço não conseguiu atualizar para 2.4.9: timeout"), 1);
  EXPECT_EQ(b.Count("UI: atualização 2.4.9 falhou no serviço: disk full"), 1);
  EXPECT_FALSE(b.Quit());

  // Applying, seen on three polls: the tray quits once.
  setUpdate({.Version = "2.4.9", .State = "applying", .ManagedByService = true});
  b.Cycle();
  b.Cycle();
  b.Cycle();
  EXPECT_TRUE(b.Quit());
  EXPECT_EQ(b.Count("update: a encerrar a bandeja para o serviço trocar os binários"), 1);
  EXPECT_EQ(b.Count("UI: serviço a aplicar 2.4.9 — bandeja encerra; o serviço reabre-a"), 1);
  // The poll passes the agent's version on to the updater.
  EXPECT_EQ(b.app->updater().CurrentVersion(), "1.9.0");
}

TEST(UpdateProgressWindow, EventsMoveTheBarAndLabel) {
  UIBed b;
  b.app->showUpdateProgressUI();
  auto& w = b.app->updateWidgets();
  ASSERT_TRUE(w.window);
  EXPECT_EQ(w.window->Title(), "Atualizando");
  EXPECT_EQ(w.window->GetSize().W, 400);
  EXPECT_EQ(w.window->GetSize().H, 150);
  EXPECT_TRUE(w.window->CenterRequested());
  EXPECT_TRUE(w.window->Shown());
  EXPECT_TRUE(b.d->Find(w.window, Kind::Label, "Atualizando Corvane..."));
  EXPECT_EQ(w.statusLabel->Text(), "Iniciando atualização...");
  EXPECT_EQ(w.progressBar->Value(), 0);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread reader([&] { b.app->handleUpdateProgress(ctx); });
  b.app->updater().sendProgress({"service", 512, 1024, 50, "Baixando...", {}, false});
  b.app->updater().sendProgress({"service", 1024, 1024, 100, "Verificando integridade...", {}, false});
  EXPECT_TRUE(eventually([&] {
    b.d->Pump();
    return w.statusLabel->Text() == "Verificando integridade...";
  }));
  EXPECT_DOUBLE_EQ(w.progressBar->Value(), 1.0);
  ctx.Cancel();
  reader.join();

  auto win = w.window;
  b.app->closeUpdateProgress();
  EXPECT_TRUE(win->Closed());
  EXPECT_FALSE(w.window);
  EXPECT_TRUE(w.statusLabel);
}

}  // namespace
}  // namespace corvane::trayapp
