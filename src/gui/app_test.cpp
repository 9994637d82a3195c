#include "gui/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "gui/driver.h"

namespace corvane::gui {
namespace {

AppInfo testInfo() { return AppInfo{"com.example.test", "CorvaneTray", "2.4.7", 1, {}}; }

// Runs app->Run on a thread of its own; joins on destruction after Quit.
struct RunningApp {
  std::shared_ptr<App> app = NewApp(testInfo());
  std::thread loop;
  std::thread::id uiThread;
  RunningApp() {
    std::promise<std::thread::id> started;
    auto f = started.get_future();
    loop = std::thread([this] { app->Run(); });
    app->ui([&started] { started.set_value(std::this_thread::get_id()); });
    uiThread = f.get();
  }
  ~RunningApp() {
    app->Quit();
    loop.join();
  }
};

TEST(UIThread, PostsFromManyThreadsRunOnTheUIThreadInPerThreadOrder) {
  RunningApp r;
  constexpr int kThreads = 8, kEach = 500;
  std::map<int, std::vector<int>> seen;  // UI thread only
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        r.app->ui([&, t, i, ui = r.uiThread] {
          if (std::this_thread::get_id() != ui) ++offThread;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // uiWait queues behind everything posted before it.
  std::map<int, std::vector<int>> copy;
  ASSERT_TRUE(r.app->uiWait([&] { copy = seen; }));
  EXPECT_EQ(offThread.load(), 0);
  ASSERT_EQ(copy.size(), static_cast<size_t>(kThreads));
  for (auto& [t, v] : copy) {
    SCOPED_TRACE(t);
    ASSERT_EQ(v.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(v[i], i);
  }
}

TEST(UIThread, UIWaitOnTheUIThreadRunsInline) {
  RunningApp r;
  std::vector<std::string> order;
  ASSERT_TRUE(r.app->uiWait([&] {
    EXPECT_TRUE(r.app->OnUIThread());
    order.push_back("outer-start");
    // Waiting here for a queued turn would deadlock the loop.
    EXPECT_TRUE(r.app->uiWait([&] { order.push_back("inner"); }));
    order.push_back("outer-end");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer-start", "inner", "outer-end"}));
  EXPECT_FALSE(r.app->OnUIThread());
}

TEST(UIThread, UIWaitFromAnotherThreadWaitsForTheAction) {
  RunningApp r;
  std::thread::id ranOn;
  ASSERT_TRUE(r.app->uiWait([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, r.uiThread);
}

TEST(UIThread, BeforeRunUIWaitRunsDirectlyAndUIQueues) {
  auto app = NewApp(testInfo());
  bool direct = false;
  EXPECT_TRUE(app->uiWait([&] { direct = true; }));
  EXPECT_TRUE(direct);
  std::promise<std::thread::id> queued;
  app->ui([&] { queued.set_value(std::this_thread::get_id()); });
  auto f = queued.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread loop([&] { app->Run(); });
  // The action queued before Run runs on the loop's thread once it starts.
  EXPECT_EQ(f.get(), loop.get_id());
  app->Quit();
  loop.join();
}

TEST(UIThread, AfterQuitNothingRunsAndNobodyHangs) {
  auto app = NewApp(testInfo());
  std::promise<void> blocked;
  std::promise<void> release;
  auto releaseF = release.get_future();
  std::thread loop([&] { app->Run(); });
  // Hold the loop in an action, queue a waiter behind it, then quit: the
  // waiter must come back without its action having run.
  app->ui([&] {
    blocked.set_value();
    releaseF.wait();
  });
  blocked.get_future().wait();
  std::atomic<bool> ranBehind{false};
  auto waiter = std::async(std::launch::async, [&] { return app->uiWait([&] { ranBehind = true; }); });
  // Give the waiter its place in the queue (it is queued before the quit
  // only when it has posted; either way it must not run).
  app->Quit();
  release.set_value();
  EXPECT_FALSE(waiter.get());
  loop.join();
  EXPECT_FALSE(ranBehind.load());

  bool ran = false;
  EXPECT_FALSE(app->uiWait([&] { ran = true; }));
  app->ui([&] { ran = true; });
  app->Run();  // returns at once: the loop ran already
  EXPECT_FALSE(ran);
}

TEST(UIThread, WaitersOnManyThreadsAllReturnWhenTheLoopQuits) {
  auto app = NewApp(testInfo());
  std::thread loop([&] { app->Run(); });
  std::atomic<int> ran{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 8; ++t) {
    waiters.emplace_back([&] {
      // Each waits again and again until the loop has gone.
      while (app->uiWait([&] { ++ran; })) {
      }
    });
  }
  while (ran.load() < 200) std::this_thread::yield();
  app->Quit();
  for (auto& w : waiters) w.join();  // none may hang
  loop.join();
  int after = ran.load();
  EXPECT_FALSE(app->uiWait([&] { ++ran; }));
  EXPECT_EQ(ran.load(), after);
}

TEST(UIThread, QuitBeforeRunMakesRunReturn) {
  auto app = NewApp(testInfo());
  app->Quit();
  app->Run();
  bool ran = false;
  EXPECT_FALSE(app->uiWait([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Dialogs, StackPerWindowAndAnswersReachTheirCallbacks) {
  auto app = NewApp(testInfo());
  Driver d(app);
  auto a = app->NewWindow("A");
  auto b = app->NewWindow("B");
  a->Show();
  b->Show();
  std::vector<std::string> answers;
  ShowInformation("Info", "primeiro", a);
  ShowConfirm(
      "Pergunta", "Continuar?", [&](bool yes) { answers.push_back(yes ? "a:yes" : "a:no"); }, a);
  ShowConfirm(
      "Outra", "Continuar?", [&](bool yes) { answers.push_back(yes ? "b:yes" : "b:no"); }, b);
  d.Pump();
  ASSERT_EQ(a->Dialogs().size(), 2u);
  ASSERT_EQ(b->Dialogs().size(), 1u);
  EXPECT_EQ(a->TopDialog()->Title(), "Pergunta");

  // Only the top dialog takes input: the information's OK is covered.
  auto ok = d.Find(a, Kind::Button, "OK");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(d.Tap(a, ok));

  EXPECT_TRUE(d.AnswerDialog(a, false));
  EXPECT_EQ(answers, std::vector<std::string>{"a:no"});
  EXPECT_EQ(a->TopDialog()->Title(), "Info");
  EXPECT_EQ(b->Dialogs().size(), 1u);     // B's stack is its own
  EXPECT_FALSE(d.AnswerDialog(a, true));  // an information has no confirm
  EXPECT_TRUE(d.Tap(a, ok));
  EXPECT_TRUE(a->Dialogs().empty());

  // Tapping the caption answers as AnswerDialog does.
  EXPECT_TRUE(d.Tap(b, d.Find(b, Kind::Button, "Sim")));
  EXPECT_EQ(answers, (std::vector<std::string>{"a:no", "b:yes"}));
  EXPECT_FALSE(d.AnswerDialog(b, true));  // nothing left
}

TEST(Dialogs, FormDialogHandsBackTheEntryText) {
  auto app = NewApp(testInfo());
  Driver d(app);
  auto w = app->NewWindow("Corvane");
  w->Show();
  auto entry = NewEntry();
  entry->SetPlaceholder("Ex.: 192.168.1.50");
  std::string got = "unset";
  bool confirmed = false;
  auto dlg = NewForm(
      "Adicionar impressora por IP", "Adicionar", "Cancelar", {{"IP", entry}},
      [&](bool ok) {
        confirmed = ok;
        got = entry->Text();
      },
      w);
  dlg->Resize(360, 140);
  dlg->Show();
  w->Focus(entry);
  d.Pump();
  EXPECT_EQ(w->Focused(), entry);
  EXPECT_EQ(dlg->Body()->Bounds().W, 360);
  EXPECT_EQ(dlg->Body()->Bounds().H, 140);
  ASSERT_TRUE(d.Type(w, d.Find(w, Kind::Entry, "Ex.: 192.168.1.50"), "10.0.0.7"));
  ASSERT_TRUE(d.Tap(w, d.Find(w, Kind::Button, "Adicionar")));
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(got, "10.0.0.7");
  EXPECT_FALSE(dlg->Open());
}

TEST(Dialogs, CustomAndErrorDialogsCloseWithTheirOneButton) {
  auto app = NewApp(testInfo());
  Driver d(app);
  auto w = app->NewWindow("Corvane");
  w->Show();
  auto msg = NewLabel("Não foi possível iniciar o serviço:\nacesso negado");
  msg->SetImportance(Importance::Danger);
  msg->SetWrap(true);
  int closed = 0;
  auto c = NewCustom("Erro ao Iniciar", "Fechar", NewPadded(msg), w);
  c->SetOnClosed([&] { ++closed; });
  c->Show();
  ShowError("falhou", w);
  d.Pump();
  EXPECT_EQ(w->TopDialog()->kind(), DialogKind::Error);
  EXPECT_TRUE(d.AnswerDialog(w, false));
  EXPECT_EQ(w->TopDialog()->kind(), DialogKind::Custom);
  EXPECT_EQ(Driver::ImportanceOf(d.Find(w, Kind::Label, "Não foi possível iniciar o serviço:\nacesso negado")),
            Importance::Danger);
  EXPECT_TRUE(d.Tap(w, d.Find(w, Kind::Button, "Fechar")));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(w->Dialogs().empty());
}

TEST(Windows, CloseInterceptHideAndClose) {
  auto app = NewApp(testInfo());
  Driver d(app);
  auto w = app->NewWindow("Corvane");
  w->Resize(700, 500);
  w->Show();
  w->SetCloseIntercept([&] { w->Hide(); });
  d.CloseWindow(w);
  EXPECT_FALSE(w->Shown());
  EXPECT_FALSE(w->Closed());
  EXPECT_EQ(app->Windows().size(), 1u);
  w->SetTitle("Corvane — Cliente · PC");
  EXPECT_EQ(w->Title(), "Corvane — Cliente · PC");
  w->RequestFocus();
  EXPECT_TRUE(w->Shown());
  ShowInformation("x", "y", w);
  w->Close();
  EXPECT_TRUE(w->Closed());
  EXPECT_TRUE(w->Dialogs().empty());
  EXPECT_TRUE(app->Windows().empty());
}

TEST(Tray, HeadlessNotificationAreaMenuIsReplacedWholeAndDisabledItemsRefuse) {
  auto absent = NewApp(testInfo());
  EXPECT_EQ(absent->GetDesktop(), nullptr);

  auto app = NewApp(testInfo(), AppOptions{true, nullptr});
  Driver d(app);
  ASSERT_NE(app->GetDesktop(), nullptr);
  std::vector<std::string> hits;
  auto build = [&](bool running) {
    return Menu{"Corvane",
                {NewMenuItem("Impressoras…", [&] { hits.push_back("printers"); }), NewMenuSeparator(),
                 NewMenuItem(
                     "Iniciar serviço", [&] { hits.push_back("start"); }, running),
                 NewMenuItem(
                     "Parar serviço", [&] { hits.push_back("stop"); }, !running)}};
  };
  app->GetDesktop()->SetSystemTrayMenu(build(true));
  EXPECT_FALSE(d.ActivateTrayItem("Iniciar serviço"));
  EXPECT_TRUE(d.ActivateTrayItem("Parar serviço"));
  app->GetDesktop()->SetSystemTrayMenu(build(false));
  EXPECT_EQ(d.TrayMenu().Items.size(), 4u);
  EXPECT_TRUE(d.TrayMenu().Items[1].IsSeparator);
  EXPECT_TRUE(d.ActivateTrayItem("Iniciar serviço"));
  EXPECT_FALSE(d.ActivateTrayItem("Parar serviço"));
  EXPECT_FALSE(d.ActivateTrayItem("Sair"));
  EXPECT_EQ(hits, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(app->GetDesktop()->MenuChanges(), 2);
}

TEST(OpenURL, OnlyAbsoluteWebURLsReachTheOpenerAsOneArgument) {
  std::vector<std::string> opened;
  AppOptions opts;
  opts.URLOpener = [&](const std::string& u) {
    opened.push_back(u);
    return base::Error{};
  };
  auto app = NewApp(testInfo(), opts);
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://chat.example.com/t/1?x=1&y=2", true},
      {"HTTP://127.0.0.1:8080/", true},
      {"http://user@host/path", true},
      {"", false},
      {"example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"http:///path", false},
      {"https://host/a b", false},
      {"https://host/\n--flag", false},
      {"-https://host/", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    opened.clear();
    base::Error err = app->OpenURL(c.url);
    EXPECT_EQ(!err, c.ok) << err.Message();
    EXPECT_EQ(opened.size(), c.ok ? 1u : 0u);
    if (c.ok) {
      EXPECT_EQ(opened[0], c.url);
    }
  }
}

}  // namespace
}  // namespace corvane::gui
