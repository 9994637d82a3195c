#include "gui/render/render.h"

#include <gtest/gtest.h>

#include <stb_image.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gui/driver.h"
#include "platform/process.h"
#include "testing/tempdir.h"
#include "testing/xvfb.h"
#include "testing/xvfb_env.h"

// Mesa's driver leaves a few bytes behind when it is unloaded at exit,
// which no suppression can name; the rest of the program stays checked.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace corvane::gui::render {
namespace {

using corvane::testing::WaitUntil;

const auto* const kXvfb = corvane::testing::UseXvfb();

AppInfo info() { return AppInfo{"com.example.test", "CorvaneTray", "2.4.7", 1, DefaultIconPNG()}; }

// The pixels of one window holding a label with this text.
Image drawLabel(App& app, const std::string& text) {
  static std::map<App*, std::pair<WindowPtr, std::shared_ptr<Label>>> windows;
  auto& [w, l] = windows[&app];
  if (!w) {
    w = app.NewWindow("glyph");
    l = NewLabel("");
    w->SetContent(NewVBox({l}));
    w->Resize(64, 40);
  }
  l->SetText(text);
  auto img = Capture(app, w);
  EXPECT_TRUE(img) << img.error().Message();
  return img ? *img : Image{};
}

int darkPixels(const Image& img) {
  int n = 0;
  for (size_t i = 0; i + 2 < img.RGB.size(); i += 3) {
    if (img.RGB[i] + img.RGB[i + 1] + img.RGB[i + 2] < 3 * 160) ++n;
  }
  return n;
}

TEST(Render, ScreenshotsHaveTheRequestedSizeAndAreNotUniform) {
  auto app = render::NewApp(info());
  corvane::testing::TempDir dir("gui-shot");
  struct Case {
    float w, h;
  };
  for (auto c : {Case{320, 200}, Case{700, 500}, Case{451, 133}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto win = app->NewWindow("Corvane");
    auto bar = NewProgressBar();
    bar->SetValue(0.6);
    win->SetContent(NewPadded(NewVBox({NewLabel("Situação: conexão estável — ação necessária: não"),
                                       NewButtonWithIcon("Varrer a rede", Icon::Search, nullptr), bar})));
    win->Resize(c.w, c.h);
    std::string path = dir.Path() + "/shot.png";
    ASSERT_FALSE(Screenshot(*app, win, path));
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, static_cast<int>(c.w));
    EXPECT_EQ(h, static_cast<int>(c.h));
    std::set<int> colours;
    for (int i = 0; i < w * h; ++i) colours.insert(px[3 * i] << 16 | px[3 * i + 1] << 8 | px[3 * i + 2]);
    stbi_image_free(px);
    EXPECT_GT(colours.size(), 10u);
    win->Close();
  }
}

TEST(Render, PortuguesePunctuationRendersAsGlyphsNotTheMissingBox) {
  auto app = render::NewApp(info());
  // A character outside the font's ranges is drawn as the replacement box.
  Image box = drawLabel(*app, "\u4E00");
  ASSERT_GT(darkPixels(box), 0);
  for (const char* c : {"—", "…", "·", "→", "‘", "’", "‚", "‛", "ç", "ã", "Ú"}) {
    SCOPED_TRACE(c);
    Image g = drawLabel(*app, c);
    EXPECT_GT(darkPixels(g), 0);
    EXPECT_NE(g.RGB, box.RGB);
  }
  // Every icon has its glyph too.
  for (int i = 1; i <= static_cast<int>(Icon::Error); ++i) {
    SCOPED_TRACE(IconGlyph(static_cast<Icon>(i)));
    EXPECT_NE(drawLabel(*app, IconGlyph(static_cast<Icon>(i))).RGB, box.RGB);
  }
}

TEST(Render, TheApplicationIconIsA256SquareRGBAPNG) {
  auto png = DefaultIconPNG();
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 0);
  ASSERT_NE(px, nullptr);
  stbi_image_free(px);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  EXPECT_EQ(n, 4);
}

TEST(Render, DialogsAndTabsDrawOverTheirWindow) {
  auto app = render::NewApp(info());
  auto win = app->NewWindow("Corvane");
  win->SetContent(NewTabs({{"Impressoras", Icon::List, NewLabel("a")}, {"Sobre", Icon::Info, NewLabel("b")}}));
  win->Resize(400, 300);
  auto plain = Capture(*app, win);
  ASSERT_TRUE(plain);
  auto d = ShowConfirm("Atualização Disponível", "Deseja atualizar agora?", nullptr, win);
  auto covered = Capture(*app, win);
  ASSERT_TRUE(covered);
  EXPECT_NE(plain->RGB, covered->RGB);
  d->Answer(false);
  auto after = Capture(*app, win);
  ASSERT_TRUE(after);
  EXPECT_EQ(plain->RGB, after->RGB);
}

// Runs the App's loop on a thread of its own, as the tray does on its
// main thread.
struct Running {
  std::shared_ptr<App> app;
  std::thread loop;
  explicit Running(std::shared_ptr<App> a) : app(std::move(a)), loop([this] { app->Run(); }) {}
  ~Running() {
    app->Quit();
    loop.join();
  }
};

int xdotool(const std::vector<std::string>& args) {
  platform::Command cmd{"xdotool", args, ""};
  auto r = platform::RunAndWait(cmd, std::chrono::seconds(10));
  return r ? r->ExitCode : -1;
}

TEST(Render, TextTypedInWindowBChangesOnlyB) {
  Running r(render::NewApp(info()));
  auto& app = *r.app;
  WindowPtr a, b;
  std::shared_ptr<Entry> ea, eb;
  ASSERT_TRUE(app.uiWait([&] {
    ea = NewEntry();
    eb = NewEntry();
    a = app.NewWindow("A");
    a->SetContent(NewPadded(NewVBox({NewLabel("A"), ea})));
    a->Resize(300, 120);
    a->Show();
    b = app.NewWindow("B");
    b->SetContent(NewPadded(NewVBox({NewLabel("B"), eb})));
    b->Resize(300, 120);
    b->CenterOnScreen();
    b->Show();
  }));
  unsigned long xb = 0;
  Rect rb;
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] {
      xb = NativeWindow(app, b);
      rb = eb->Bounds();
    });
    return xb != 0 && rb.W > 0;
  }));
  std::string id = std::to_string(xb);
  std::string x = std::to_string(static_cast<int>(rb.X + 20)), y = std::to_string(static_cast<int>(rb.Y + rb.H / 2));
  ASSERT_EQ(xdotool({"mousemove", "--window", id, x, y}), 0);
  ASSERT_TRUE(WaitUntil([&] {
    // Clicks until the entry holds the keyboard (the first may come before
    // the window is mapped), then types.
    xdotool({"click", "1"});
    xdotool({"type", "--delay", "30", "abc"});
    std::string got;
    app.uiWait([&] { got = eb->Text(); });
    return got.find("abc") != std::string::npos;
  }));
  std::string inA;
  app.uiWait([&] { inA = ea->Text(); });
  EXPECT_EQ(inA, "");
}

// A wrapping multi-line entry breaks lines of its own while one types;
// they never reach its text, and deleting goes through them.
TEST(Render, TypingIntoAWrappingEntryKeepsOnlyWhatWasTyped) {
  Running r(render::NewApp(info()));
  auto& app = *r.app;
  WindowPtr w;
  std::shared_ptr<Entry> e;
  ASSERT_TRUE(app.uiWait([&] {
    e = NewMultiLineEntry(5, true);
    w = app.NewWindow("M");
    w->SetContent(NewPadded(NewVBox({NewLabel("Descrição"), e})));
    w->Resize(220, 160);
    w->Show();
  }));
  unsigned long xw = 0;
  Rect re;
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] {
      xw = NativeWindow(app, w);
      re = e->Bounds();
    });
    return xw != 0 && re.W > 0;
  }));
  auto text = [&] {
    std::string t;
    app.uiWait([&] { t = e->Text(); });
    return t;
  };
  // ASCII only: xdotool types a character outside the keyboard map by
  // remapping a key first, which a client on a loaded machine can miss.
  const std::string typed = "a impressora da sala dois nao imprime desde ontem";
  ASSERT_EQ(xdotool({"mousemove", "--window", std::to_string(xw), std::to_string(static_cast<int>(re.X + 20)),
                     std::to_string(static_cast<int>(re.Y + 10))}),
            0);
  // A click and the keys after it reach the entry only once it has focus;
  // they are sent again only when nothing arrived in a long while.
  bool focused = false;
  for (int tries = 0; tries < 5 && !focused; ++tries) {
    xdotool({"click", "1"});
    xdotool({"type", "--delay", "20", "a "});
    focused = WaitUntil([&] { return !text().empty(); }, std::chrono::seconds(10));
  }
  ASSERT_TRUE(focused);
  ASSERT_TRUE(WaitUntil([&] { return text() == "a "; })) << text();
  ASSERT_EQ(xdotool({"type", "--delay", "20", typed.substr(2)}), 0);
  EXPECT_TRUE(WaitUntil([&] { return text().size() >= typed.size(); }));
  EXPECT_EQ(text(), typed) << "no line break of the wrap in the text";
  const std::string before = text();
  // Back over the wrap points: "desde ontem" and more, one character a key.
  // One key at a time, each waited for: a press and release that both fall
  // between two frames of a loaded machine never reach the toolkit, and is
  // sent again only when the text did not change at all.
  for (size_t left = before.size() - 1; left >= before.size() - 20; --left) {
    bool taken = false;
    for (int tries = 0; tries < 5 && !taken; ++tries) {
      ASSERT_EQ(xdotool({"key", "BackSpace"}), 0);
      taken = WaitUntil([&] { return text().size() < left + 1; }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(taken) << text();
    ASSERT_EQ(text(), before.substr(0, left)) << "one character a key, through the wrap points";
  }
}

TEST(Render, AWindowHasASurfaceOnlyWhileShownAndOnlyChangedPicturesReachTheScreen) {
  Running r(render::NewApp(info()));
  auto& app = *r.app;
  WindowPtr w;
  std::shared_ptr<Label> l;
  ASSERT_TRUE(app.uiWait([&] {
    w = app.NewWindow("W");
    l = NewLabel("um");
    w->SetContent(NewPadded(NewVBox({l})));
    w->Resize(300, 120);
  }));
  auto native = [&] {
    unsigned long x = 0;
    app.uiWait([&] { x = NativeWindow(app, w); });
    return x;
  };
  // Each look runs after the frames the previous one asked for.
  auto presented = [&] {
    int n = -1;
    app.uiWait([&] { n = PresentedFrames(app, w); });
    return n;
  };
  EXPECT_EQ(native(), 0u) << "a hidden window has no surface";

  app.uiWait([&] { w->Show(); });
  ASSERT_TRUE(WaitUntil([&] { return presented() > 0; }));
  ASSERT_TRUE(WaitUntil([&] {
    int a = presented();
    return presented() == a && presented() == a;
  }));
  int settled = presented();
  for (int i = 0; i < 5; ++i) app.uiWait([&] { l->SetText("um"); });
  EXPECT_EQ(presented(), settled) << "the same text again puts nothing on the screen";
  app.uiWait([&] { l->SetText("dois"); });
  EXPECT_TRUE(WaitUntil([&] { return presented() > settled; })) << "a changed text is drawn";

  unsigned long first = native();
  EXPECT_NE(first, 0u);
  app.uiWait([&] { w->Hide(); });
  EXPECT_TRUE(WaitUntil([&] { return native() == 0 && presented() == -1; })) << "hiding releases the surface";
  app.uiWait([&] { w->Show(); });
  EXPECT_TRUE(WaitUntil([&] { return native() != 0 && presented() > 0; })) << "showing again draws again";
}

// A drop-down opened by a click inside a scroll area (the support form's):
// its list is drawn with its first choice (chosen, so highlighted) whole
// below the list's top edge. The picture goes to $CORVANE_TRAY_SCREENSHOTS when set.
TEST(Render, ADropDownInAScrollAreaOpensWithItsFirstChoiceWhole) {
  Running r(render::NewApp(info()));
  auto& app = *r.app;
  WindowPtr w;
  std::shared_ptr<Select> sel;
  std::shared_ptr<Scroll> scroll;
  ASSERT_TRUE(app.uiWait([&] {
    sel = NewSelect({"Não imprime", "Papel encravado", "Toner/tinta", "Digitalização", "Outro"}, nullptr);
    sel->SetSelected("Não imprime");
    scroll = NewVScroll(NewVBox({NewLabel("Problema"), sel}));
    w = app.NewWindow("D");
    w->SetContent(NewPadded(scroll));
    w->Resize(320, 260);
    w->Show();
  }));
  unsigned long xw = 0;
  Rect rs, rc;
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] {
      xw = NativeWindow(app, w);
      rs = sel->Bounds();
      rc = scroll->Bounds();
    });
    return xw != 0 && rs.W > 0;
  }));
  auto closed = [&] {
    base::Result<Image> img = base::New("none");
    app.uiWait([&] { img = Capture(app, w); });
    return img;
  };
  auto before = closed();
  ASSERT_TRUE(before);
  std::string x = std::to_string(static_cast<int>(rc.X + rs.X + 20)),
              y = std::to_string(static_cast<int>(rc.Y + rs.Y + rs.H / 2));
  base::Result<Image> open = base::New("none");
  ASSERT_TRUE(WaitUntil([&] {
    xdotool({"mousemove", "--window", std::to_string(xw), x, y, "click", "1"});
    return WaitUntil(
        [&] {
          open = closed();
          return open && open->RGB != before->RGB;
        },
        std::chrono::seconds(3));
  })) << "the click opens the list";
  const char* out = std::getenv("CORVANE_TRAY_SCREENSHOTS");
  corvane::testing::TempDir tmp("render-dropdown");
  EXPECT_FALSE(WritePNG(*open, (out && *out ? std::string(out) : tmp.Path()) + "/dropdown-open.png"));
  // Down the middle of the list from the select's middle: the list's top
  // border (grey), then its padding, then the chosen first choice's
  // highlight (blue). Cut, the highlight begins right at the border.
  const int col = static_cast<int>(rc.X + rs.X + rs.W / 2);
  int border = -1, highlight = -1;
  for (int yy = std::stoi(y); yy < open->H && highlight < 0; ++yy) {
    const auto* p = &open->RGB[(static_cast<size_t>(yy) * open->W + col) * 3];
    const bool grey = p[0] < 200 && std::abs(p[0] - p[2]) < 16;
    const bool blue = p[2] - p[0] > 20;
    if (border < 0 && grey) border = yy;
    if (border >= 0 && blue) highlight = yy;
  }
  ASSERT_GE(border, 0);
  ASSERT_GT(highlight, border);
  EXPECT_GE(highlight - border, 3) << "the first choice's highlight starts at the list's top edge";
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A tray runs for weeks with its window closed: the GL driver's threads
// (Mesa's software renderer starts several) must not outlive the window.
TEST(Render, TheGLDriversThreadsGoWhenNoWindowIsShown) {
  Running r(render::NewApp(info()));
  auto& app = *r.app;
  WindowPtr w;
  ASSERT_TRUE(app.uiWait([&] {
    w = app.NewWindow("W");
    w->SetContent(NewPadded(NewVBox({NewLabel("um")})));
    w->Resize(300, 120);
  }));
  const int before = threadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    app.uiWait([&] { w->Show(); });
    ASSERT_TRUE(WaitUntil([&] {
      int n = -1;
      app.uiWait([&] { n = PresentedFrames(app, w); });
      return n > 0;
    })) << "shown again after GLFW ended";
    app.uiWait([&] { w->Hide(); });
    EXPECT_TRUE(WaitUntil([&] { return threadCount() <= before; }))
        << threadCount() << " threads after the window hid, " << before << " before it showed";
  }
}

TEST(Render, WithoutATrayHostTheNotificationAreaIsAbsent) {
  EXPECT_FALSE(TrayHostPresent());
  auto app = render::NewApp(info());
  EXPECT_EQ(app->GetDesktop(), nullptr);
}

TEST(Render, WithTrayerTheIconDocksAndAClickOpensTheMenu) {
  pid_t trayer = corvane::testing::SpawnProgram(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24"});
  ASSERT_GT(trayer, 0);
  struct Reap {
    pid_t& p;
    ~Reap() { corvane::testing::EndProgram(p); }
  } reap{trayer};
  ASSERT_TRUE(WaitUntil([] { return TrayHostPresent(); }));

  Running r(render::NewApp(info()));
  auto& app = *r.app;
  ASSERT_NE(app.GetDesktop(), nullptr);
  std::atomic<int> quits{0};
  app.uiWait([&] {
    app.GetDesktop()->SetSystemTrayMenu(Menu{"Corvane",
                                             {NewMenuItem("Impressoras…", [] {}), NewMenuSeparator(),
                                              NewMenuItem(
                                                  "Iniciar serviço", [] {}, true),
                                              NewMenuItem("Sair", [&] { ++quits; })}});
  });
  TrayState st;
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] { st = InspectTray(app); });
    return st.Docked;
  }));
  ASSERT_EQ(xdotool({"mousemove", "--window", std::to_string(st.IconWindow), "5", "5", "click", "1"}), 0);
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] { st = InspectTray(app); });
    return st.MenuPopup != nullptr;
  }));

  // The popup lists the menu, the disabled item disabled; choosing "Sair"
  // runs its action and closes the popup.
  WidgetPtr sair;
  unsigned long popupWin = 0;
  ASSERT_TRUE(WaitUntil([&] {
    app.uiWait([&] {
      Driver d(r.app);
      auto dis = d.Find(st.MenuPopup, Kind::Button, "Iniciar serviço");
      EXPECT_TRUE(dis && !dis->Enabled());
      sair = d.Find(st.MenuPopup, Kind::Button, "Sair");
      popupWin = NativeWindow(app, st.MenuPopup);
    });
    return sair && popupWin != 0 && sair->Bounds().W > 0;
  }));
  // The picture of the popup is the one NewMenuPopup draws for the same
  // menu (the README's menu picture comes from there).
  app.uiWait([&] {
    auto shown = Capture(app, st.MenuPopup);
    auto drawn = Capture(app, NewMenuPopup(app, app.GetDesktop()->TrayMenu(), nullptr));
    ASSERT_TRUE(shown && drawn);
    EXPECT_EQ(shown->W, drawn->W);
    EXPECT_EQ(shown->H, drawn->H);
    EXPECT_TRUE(shown->RGB == drawn->RGB);
  });
  Rect sr = sair->Bounds();
  std::string sx = std::to_string(static_cast<int>(sr.X + sr.W / 2)),
              sy = std::to_string(static_cast<int>(sr.Y + sr.H / 2));
  ASSERT_TRUE(WaitUntil([&] {
    xdotool({"mousemove", "--window", std::to_string(popupWin), sx, sy, "click", "1"});
    return WaitUntil([&] { return quits.load() > 0; }, std::chrono::seconds(5));
  }));
  app.uiWait([&] { st = InspectTray(app); });
  EXPECT_EQ(st.MenuPopup, nullptr);
  EXPECT_EQ(quits.load(), 1);
}

TEST(Gallery, WritesOneDistinctPictureForEveryWidgetKindAndDialog) {
  corvane::testing::TempDir dir("gui-gallery");
  auto r = platform::RunAndWait(platform::Command{CORVANE_GUI_GALLERY, {dir.Path()}, ""}, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
  std::set<std::string> names;
  std::istringstream lines(r->Output);
  for (std::string path; std::getline(lines, path);) {
    SCOPED_TRACE(path);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    std::set<int> colours;
    for (int i = 0; i < w * h; ++i) colours.insert(px[3 * i] << 16 | px[3 * i + 1] << 8 | px[3 * i + 2]);
    stbi_image_free(px);
    EXPECT_GT(colours.size(), 4u);
    names.insert(path.substr(path.rfind('/') + 1));
  }
  for (const char* want : {"label.png",
                           "button.png",
                           "entry.png",
                           "select.png",
                           "separator.png",
                           "progressbar.png",
                           "tabs.png",
                           "list.png",
                           "box.png",
                           "border.png",
                           "padded.png",
                           "stack.png",
                           "scroll.png",
                           "card.png",
                           "form.png",
                           "container.png",
                           "dialog-information.png",
                           "dialog-error.png",
                           "dialog-confirmation.png",
                           "dialog-custom.png",
                           "dialog-form.png"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
}

}  // namespace
}  // namespace corvane::gui::render
