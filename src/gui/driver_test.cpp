#include "gui/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::gui {
namespace {

// One window holding every widget kind and every layout, shaped like the
// tray's main window, driven through the driver.
struct Everything {
  std::shared_ptr<App> app = NewApp(AppInfo{"com.example.test", "CorvaneTray", "2.4.7", 1, {}});
  Driver d{app};
  WindowPtr win = app->NewWindow("Corvane");
  std::shared_ptr<Label> identity = NewLabel("Corvane");
  std::shared_ptr<Label> status = NewLabel("Verificando…");
  std::shared_ptr<Label> scanLine = NewLabel("");
  std::shared_ptr<Button> scanBtn;
  std::shared_ptr<Entry> name = NewEntry();
  std::shared_ptr<Entry> description = NewMultiLineEntry(5, true);
  std::shared_ptr<Select> problem;
  std::shared_ptr<Tabs> tabs;
  std::shared_ptr<List> list;
  std::shared_ptr<ProgressBar> progress = NewProgressBar();
  std::shared_ptr<Container> settings = NewContainer(NewLabel("antes"));
  std::vector<std::string> events;
  int rows = 3;

  Everything() {
    identity->SetBold(true);
    identity->SetEllipsis(true);
    scanLine->SetWrap(true);
    scanLine->Hide();
    scanBtn = NewButtonWithIcon("Varrer a rede", Icon::Search, [this] {
      events.push_back("scan");
      scanBtn->SetText("Varrendo…");
      scanBtn->Disable();
      scanLine->SetText("A pedir a varredura…");
      scanLine->Show();
    });
    auto help = NewButtonWithIcon("Pedir ajuda", Icon::Help, [this] { events.push_back("help"); });
    auto header = NewBorder(nullptr, nullptr, nullptr, help,
                            NewVBox({identity, NewHBox({status, NewSeparator(), NewLabel("IP: —")})}));
    list = NewList(
        [this] { return rows; },
        [] {
          auto open = NewButtonWithIcon("Abrir", Icon::Forward, nullptr);
          open->SetIconPlacement(IconPlacement::Trailing);
          open->SetImportance(Importance::Low);
          auto title = NewLabel("Impressora");
          title->SetBold(true);
          title->SetEllipsis(true);
          return NewBorder(nullptr, nullptr, NewLabel("—"), open, NewVBox({title, NewLabel("ip · modelo · série")}));
        },
        [this](int i, const WidgetPtr& t) {
          auto b = std::static_pointer_cast<Border>(t);
          auto st = std::static_pointer_cast<Label>(b->Left());
          st->SetText(i == 0 ? "OK" : "Off");
          st->SetImportance(i == 0 ? Importance::Success : Importance::Danger);
          auto centre = std::static_pointer_cast<Box>(b->Centre());
          std::static_pointer_cast<Label>(centre->Children()[0])->SetText("Impressora " + std::to_string(i));
          std::static_pointer_cast<Button>(b->Right())->SetOnTapped([this, i] {
            events.push_back("open " + std::to_string(i));
          });
        });
    list->SetOnSelected([this](int i) {
      events.push_back("row " + std::to_string(i));
      list->Unselect(i);
    });
    auto empty = NewLabel("Nenhuma impressora ainda.");
    empty->SetWrap(true);
    empty->Hide();
    auto printers = NewBorder(NewVBox({NewHBox({scanBtn}), scanLine, NewSeparator()}), nullptr, nullptr, nullptr,
                              NewStack({empty, list}));
    name->SetPlaceholder("Como o técnico o deve chamar");
    problem = NewSelect({"Não imprime", "Papel encravado", "Outro"},
                        [this](const std::string& s) { events.push_back("problem " + s); });
    problem->SetPlaceholder("Escolha o tipo de problema");
    description->SetPlaceholder("Conte o que está a acontecer");
    auto form = NewForm({{"Nome", name}, {"Problema", problem}, {"Descrição", description}});
    auto card = NewCard("Apelido", "O nome que aparece no painel e nesta lista", NewVBox({form, progress}));
    tabs = NewTabs({{"Impressoras", Icon::List, printers},
                    {"Pedir ajuda", Icon::Help, NewVScroll(NewPadded(card))},
                    {"Configurações", Icon::Settings, NewScroll(settings)}});
    tabs->SetOnSelected([this](int i) { events.push_back("tab " + std::to_string(i)); });
    auto footer = NewLabel("Serviço v… · bandeja v2.4.7");
    footer->SetAlignment(Align::Center);
    win->SetContent(
        NewBorder(NewVBox({header, NewSeparator()}), NewVBox({NewSeparator(), footer}), nullptr, nullptr, tabs));
    win->Resize(700, 500);
    win->Show();
    d.Pump();
  }
};

TEST(Driver, EveryWidgetKindIsFoundReadAndDriven) {
  Everything e;
  auto& d = e.d;
  auto w = e.win;

  // Every kind is in the tree.
  for (Kind k : {Kind::Label, Kind::Button, Kind::Entry, Kind::Select, Kind::Separator, Kind::Tabs, Kind::List,
                 Kind::ProgressBar, Kind::Box, Kind::Border, Kind::Padded, Kind::Stack, Kind::Scroll, Kind::Card,
                 Kind::Form, Kind::Container}) {
    EXPECT_TRUE(d.Find(w, k)) << static_cast<int>(k);
  }

  // Taps, and state read back.
  auto scan = d.Find(w, Kind::Button, "Varrer a rede");
  ASSERT_TRUE(scan);
  EXPECT_FALSE(d.Shown(w, e.scanLine));
  EXPECT_TRUE(d.Tap(w, scan));
  EXPECT_EQ(Driver::Text(scan), "Varrendo…");
  EXPECT_FALSE(Driver::Enabled(scan));
  EXPECT_FALSE(d.Tap(w, scan));  // disabled
  EXPECT_TRUE(d.Shown(w, e.scanLine));
  EXPECT_EQ(Driver::Text(d.Find(w, Kind::Label, "A pedir a varredura…")), "A pedir a varredura…");

  // The list shows its three rows; a row's button and a row tap.
  auto list = d.Find(w, Kind::List);
  ASSERT_EQ(Driver::As<List>(list)->ShownRows().size(), 3u);
  auto row1 = Driver::FillRow(list, 1);
  EXPECT_EQ(Driver::Text(Driver::FindIn(row1, Kind::Label, "Impressora 1")), "Impressora 1");
  EXPECT_EQ(Driver::ImportanceOf(Driver::FindIn(row1, Kind::Label, "Off")), Importance::Danger);
  EXPECT_EQ(Driver::ImportanceOf(Driver::FindIn(row1, Kind::Button, "Abrir")), Importance::Low);
  auto shownOpen = d.FindAll(w, Kind::Button, "Abrir");
  ASSERT_EQ(shownOpen.size(), 3u);
  EXPECT_TRUE(d.Tap(w, shownOpen[2]));
  EXPECT_TRUE(d.SelectRow(w, list, 0));
  EXPECT_EQ(Driver::As<List>(list)->SelectedRow(), -1);  // unselected at once
  EXPECT_FALSE(d.SelectRow(w, list, 3));

  // Hidden tab content takes no input until its tab is selected.
  auto nameEntry = d.Find(w, Kind::Entry, "Como o técnico o deve chamar");
  ASSERT_TRUE(nameEntry);
  EXPECT_FALSE(d.Shown(w, nameEntry));
  EXPECT_FALSE(d.Type(w, nameEntry, "Ana"));
  EXPECT_TRUE(d.SelectTab(w, d.Find(w, Kind::Tabs), 1));
  EXPECT_TRUE(d.Shown(w, nameEntry));
  EXPECT_FALSE(d.Shown(w, list));
  EXPECT_TRUE(d.Type(w, nameEntry, "Ana"));
  EXPECT_TRUE(d.Type(w, nameEntry, " Lima"));
  EXPECT_EQ(Driver::Text(nameEntry), "Ana Lima");
  EXPECT_EQ(w->Focused(), nameEntry);
  EXPECT_TRUE(d.Type(w, d.Find(w, Kind::Entry, "Conte o que está a acontecer"), "linha 1\nlinha 2"));
  EXPECT_EQ(e.description->Text(), "linha 1\nlinha 2");

  auto sel = d.Find(w, Kind::Select, "Escolha o tipo de problema");
  EXPECT_EQ(Driver::Text(sel), "");
  EXPECT_FALSE(d.Choose(w, sel, "Toner"));  // not an option
  EXPECT_TRUE(d.Choose(w, sel, "Papel encravado"));
  EXPECT_EQ(Driver::Text(sel), "Papel encravado");
  EXPECT_EQ(Driver::As<Select>(sel)->SelectedIndex(), 1);

  // Importance changes at run time.
  e.status->SetImportance(Importance::Success);
  EXPECT_EQ(Driver::ImportanceOf(d.Find(w, Kind::Label, "Verificando…")), Importance::Success);
  e.status->SetImportance(Importance::High);
  EXPECT_EQ(Driver::ImportanceOf(e.status), Importance::High);

  // The container's content is replaced whole.
  EXPECT_TRUE(d.Find(w, Kind::Label, "antes"));
  e.settings->SetContent(NewVBox({NewLabel("Esta instalação"), NewLabel("Modo: User (Processo)")}));
  d.Pump();
  EXPECT_FALSE(d.Find(w, Kind::Label, "antes"));
  EXPECT_TRUE(d.Find(w, Kind::Label, "Modo: User (Processo)"));

  // A button's handler can be cleared.
  auto help = std::static_pointer_cast<Button>(d.Find(w, Kind::Button, "Pedir ajuda"));
  help->SetOnTapped(nullptr);
  EXPECT_TRUE(d.Tap(w, help));  // taps, nothing happens
  EXPECT_FALSE(help->HasOnTapped());

  EXPECT_EQ(e.events, (std::vector<std::string>{"scan", "open 2", "row 0", "tab 1", "problem Papel encravado"}));
}

TEST(Driver, RowsFollowTheLengthAndHiddenWindowsTakeNoInput) {
  Everything e;
  e.rows = 0;
  e.list->Refresh();
  e.d.Pump();
  EXPECT_TRUE(e.list->ShownRows().empty());
  e.rows = 40;
  e.list->Refresh();
  e.d.Pump();
  // 500 px of window leave room for a part of the forty rows.
  EXPECT_GT(e.list->ShownRows().size(), 3u);
  EXPECT_LT(e.list->ShownRows().size(), 40u);

  e.win->Hide();
  EXPECT_FALSE(e.d.Tap(e.win, e.scanBtn));
  EXPECT_TRUE(e.events.empty());
}

TEST(Driver, PumpRunsWhatTasksHandToTheUIThread) {
  Everything e;
  std::thread task([&] {
    // A task's result reaches the widgets only through the UI queue.
    e.app->ui([&] {
      e.status->SetText("Ligado ao servidor");
      e.progress->SetValue(0.5);
    });
  });
  task.join();
  EXPECT_EQ(e.status->Text(), "Verificando…");
  EXPECT_EQ(e.d.Pump(), 1);
  EXPECT_EQ(e.status->Text(), "Ligado ao servidor");
  EXPECT_EQ(Driver::Text(e.d.Find(e.win, Kind::ProgressBar)), "50%");
}

// What the clipped-text check finds, window by window (headless metrics:
// 7 px a character, 8 bold, 17 px a line).
TEST(ClippedTexts, FindsEveryTextThatDoesNotShowWhole) {
  auto wrapped = [](std::string text) {
    auto l = NewLabel(std::move(text));
    l->SetWrap(true);
    return l;
  };
  const std::string longText(60, 'x');  // 420 px
  const std::string sentence = "Chave obtida no painel em Coleta, Chaves de cliente, tanto faz maiúsculas ou o hífen";
  std::vector<WidgetPtr> tall;
  for (int i = 0; i < 12; ++i) tall.push_back(NewLabel("linha " + std::to_string(i)));  // 21 px each
  struct Case {
    const char* name;
    std::function<WidgetPtr()> content;
    std::function<void(const WindowPtr&)> dialog;
    std::vector<std::string> want;  // What and Text of each cut text, "d" after What when cut at the bottom
  };
  const Case cases[] = {
      {"a short label", [] { return NewPadded(NewLabel("Bem-vindo")); }, nullptr, {}},
      {"a label wider than the window", [&] { return NewPadded(NewLabel(sentence)); }, nullptr, {"label " + sentence}},
      {"the same label wrapped", [&] { return NewPadded(wrapped(sentence)); }, nullptr, {}},
      {"a wrapped word wider than the window is broken", [&] { return NewPadded(wrapped(longText)); }, nullptr, {}},
      {"a label beyond the window's right edge in a sideways scroll area",
       [&] {
         return NewScroll(NewVBox({NewLabel(sentence), wrapped("curto")}));
       },
       nullptr,
       {"label " + sentence}},
      {"a wrapped label in a sideways scroll area",
       [&] { return NewScroll(NewVBox({wrapped(sentence)})); },
       nullptr,
       {}},
      {"a button pushed past the right edge",
       [] {
         return NewHBox({NewButton("Atualizar", nullptr), NewButton("Varrer a rede", nullptr),
                         NewButton("Adicionar por IP", nullptr)});
       },
       nullptr,
       {"button Adicionar por IP"}},
      {"a centred bold title wider than its place",
       [] {
         auto t = NewLabel("Bem-vindo ao Corvane, o agente de bilhetagem");
         t->SetBold(true);
         t->SetAlignment(Align::Center);
         return t;
       },
       nullptr,
       {"label Bem-vindo ao Corvane, o agente de bilhetagem"}},
      {"a label cut with an ellipsis",
       [&] {
         auto l = NewLabel(sentence);
         l->SetEllipsis(true);
         return l;
       },
       nullptr,
       {"label cut with an ellipsis " + sentence}},
      {"lines below the window's foot",
       [&] { return NewVBox(tall); },
       nullptr,
       {"label d linha 9", "label d linha 10", "label d linha 11"}},
      {"the same lines in a scroll area", [&] { return NewVScroll(NewVBox(tall)); }, nullptr, {}},
      {"a select whose choice is too long for the form",
       [] {
         auto s = NewSelect({"Financeiro (cores), segundo andar, junto à janela"}, nullptr);
         s->SetSelected("Financeiro (cores), segundo andar, junto à janela");
         return NewForm({{"Impressora", s}});
       },
       nullptr,
       {"select Financeiro (cores), segundo andar, junto à janela"}},
      {"a placeholder too long for its entry",
       [] {
         auto e = NewEntry();
         e->SetPlaceholder("Como o técnico o deve chamar quando ligar de volta");
         return NewForm({{"Nome", e}});
       },
       nullptr,
       {"entry Como o técnico o deve chamar quando ligar de volta"}},
      {"a tab bar wider than the window",
       [] {
         return NewTabs({{"Impressoras", Icon::List, nullptr},
                         {"Registros", Icon::Document, nullptr},
                         {"Configurações", Icon::Settings, nullptr}});
       },
       nullptr,
       {"tab bar Impressoras | Registros | Configurações"}},
      {"a dialog that fits",
       [] { return NewLabel(""); },
       [](const WindowPtr& w) { ShowConfirm("Sair", "Deseja sair?", nullptr, w); },
       {}},
      {"a dialog whose title is wider than it",
       [] { return NewLabel(""); },
       [](const WindowPtr& w) { ShowInformation("Atualização Disponível para todos os computadores", "Ok.", w); },
       {"dialog title Atualização Disponível para todos os computadores"}},
      {"a dialog taller than the window",
       [] { return NewLabel(""); },
       [](const WindowPtr& w) { ShowInformation("Erro", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", w); },
       {"dialog d Erro"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = NewApp(AppInfo{});
    auto win = app->NewWindow("w");
    win->SetContent(c.content());
    win->Resize(300, 200);
    if (c.dialog) c.dialog(win);
    std::vector<std::string> got;
    for (const auto& cut : ClippedTexts(win, HeadlessMetrics())) {
      got.push_back(cut.What + (cut.Down ? " d " : " ") + cut.Text);
      EXPECT_GT(cut.Need, cut.Have) << cut.String();
    }
    EXPECT_EQ(got, c.want);
  }
}

// A list's rows and a scroll area's content leave its scrollbar free once
// they overflow, so a row's right-hand button is not drawn under it.
TEST(ClippedTexts, RowsAndScrolledContentLeaveTheScrollbarFree) {
  auto app = NewApp(AppInfo{});
  auto win = app->NewWindow("w");
  int rows = 3;
  auto list =
      NewList([&] { return rows; },
              [] { return NewBorder(nullptr, nullptr, nullptr, NewButton("Abrir", nullptr), NewLabel("x")); }, nullptr);
  win->SetContent(list);
  win->Resize(300, 200);
  EXPECT_TRUE(ClippedTexts(win, HeadlessMetrics()).empty());
  EXPECT_EQ(list->RowWidth(), 300);
  rows = 40;
  list->Refresh();
  EXPECT_TRUE(ClippedTexts(win, HeadlessMetrics()).empty());
  EXPECT_EQ(list->RowWidth(), 300 - kScrollbarSize);
  auto open = Driver::As<Button>(Driver::FindIn(list->ShownRows()[0].second, Kind::Button));
  EXPECT_EQ(open->Bounds().X + open->Bounds().W, 300 - kScrollbarSize);

  std::vector<WidgetPtr> lines;
  for (int i = 0; i < 40; ++i) lines.push_back(NewLabel("linha"));
  auto scroll = NewScroll(NewVBox(lines));
  win->SetContent(scroll);
  EXPECT_TRUE(ClippedTexts(win, HeadlessMetrics()).empty());
  EXPECT_EQ(scroll->ViewWidth(), 300 - kScrollbarSize);
  EXPECT_EQ(scroll->ContentSize().W, 300 - kScrollbarSize);  // no sideways scrolling
}

}  // namespace
}  // namespace corvane::gui
