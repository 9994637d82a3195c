#include "gui/widget.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::gui {
namespace {

const Metrics& m = HeadlessMetrics();  // 7 px a character, 17 px a line

TEST(Metrics, WrapsAtBlanksAndLineBreaks) {
  struct Case {
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"um dois tres", 1000, {"um dois tres"}},
      {"um dois tres", 50, {"um dois", "tres"}},  // "um dois" is 49 px
      {"um dois tres", 48, {"um", "dois", "tres"}},
      {"palavralonga x", 30, {"pala", "vral", "onga", "x"}},  // a word wider than the line is broken
      {"um /opt/Corvane/config.json", 100, {"um", "/opt/Corvane/c", "onfig.json"}},
      {"ação", 14, {"aç", "ão"}},  // never inside a character
      {"x", 3, {"x"}},             // one character always stays
      {"a\nb c", 1000, {"a", "b c"}},
      {"", 100, {""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(m.WrapWords(c.text, false, c.width), c.lines);
  }
}

TEST(Metrics, EllipsizesWholeCharacters) {
  struct Case {
    std::string text;
    float width;
    std::string out;
  };
  const Case cases[] = {
      {"Impressora", 70, "Impressora"},
      {"Impressora", 69, "Impresso…"},  // 8 letters + the ellipsis = 63 px
      {"Ação longa", 35, "Ação…"},      // multi-byte letters are never split
      {"abc", 3, "…"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(m.Ellipsize(c.text, false, c.width), c.out);
  }
}

TEST(Layout, LabelsWrapToTheirWidthAndEllipsisKeepsOneLine) {
  auto wrapped = NewLabel("Nenhuma impressora ainda. Use Varrer a rede ou Adicionar por IP.");
  wrapped->SetWrap(true);
  auto cut = NewLabel("Corvane — Cliente muito comprido · Agente");
  cut->SetEllipsis(true);
  auto box = NewVBox({wrapped, cut});
  box->Measure(m, 200);
  box->Arrange(m, Rect{0, 0, 200, 300});
  EXPECT_GT(wrapped->Bounds().H, m.LineHeight());
  for (auto& line : wrapped->Lines(m)) EXPECT_LE(m.TextWidth(line, false), 200 - 2 * kTextInset);
  auto lines = cut->Lines(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cut->Bounds().H, m.LineHeight());
  EXPECT_NE(lines[0], cut->Text());
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "…");
}

TEST(Layout, BorderGivesTheCentreWhatTheEdgesLeave) {
  auto top = NewLabel("top"), bottom = NewLabel("bottom"), left = NewLabel("L");
  auto right = NewButton("Abrir", nullptr);
  auto centre = NewLabel("centre");
  auto b = NewBorder(top, bottom, left, right, centre);
  b->Arrange(m, Rect{0, 0, 400, 300});
  const float lh = m.LineHeight();
  EXPECT_EQ(top->Bounds().Y, 0);
  EXPECT_EQ(top->Bounds().W, 400);
  EXPECT_EQ(bottom->Bounds().Y, 300 - lh);
  EXPECT_EQ(left->Bounds().X, 0);
  EXPECT_EQ(right->Bounds().X + right->Bounds().W, 400);
  Rect c = centre->Bounds();
  EXPECT_EQ(c.X, left->Bounds().W + kPadding);
  EXPECT_EQ(c.X + c.W, right->Bounds().X - kPadding);
  EXPECT_EQ(c.Y, lh + kPadding);
  EXPECT_EQ(c.Y + c.H, 300 - lh - kPadding);

  // Hidden parts take no room.
  top->Hide();
  b->Arrange(m, Rect{0, 0, 400, 300});
  EXPECT_EQ(centre->Bounds().Y, 0);
}

TEST(Layout, BoxesStackAndHiddenItemsTakeNoRoom) {
  auto a = NewButton("aa", nullptr), b = NewButton("bbbb", nullptr), c = NewButton("c", nullptr);
  auto h = NewHBox({a, b, c});
  Size s = h->Measure(m, kUnbounded);
  EXPECT_EQ(s.W,
            a->Measure(m, kUnbounded).W + b->Measure(m, kUnbounded).W + c->Measure(m, kUnbounded).W + 2 * kPadding);
  b->Hide();
  h->Arrange(m, Rect{10, 20, 500, 40});
  EXPECT_EQ(c->Bounds().X, 10 + a->Bounds().W + kPadding);
  EXPECT_EQ(c->Bounds().H, 40);

  auto sep = NewSeparator();
  auto v = NewVBox({NewLabel("x"), sep, NewLabel("y")});
  v->Arrange(m, Rect{0, 0, 300, 200});
  EXPECT_FALSE(sep->Vertical());
  auto hs = NewSeparator();
  NewHBox({NewLabel("x"), hs})->Arrange(m, Rect{0, 0, 300, 30});
  EXPECT_TRUE(hs->Vertical());
}

TEST(Layout, ScrollLaysContentOutInItsOwnSpace) {
  std::vector<WidgetPtr> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(NewLabel("linha " + std::to_string(i)));
  auto content = NewVBox(lines);
  auto v = NewVScroll(content);
  v->Arrange(m, Rect{30, 40, 200, 100});
  EXPECT_EQ(content->Bounds().X, 0);
  EXPECT_EQ(content->Bounds().W, 200 - kScrollbarSize);  // beside the scrollbar
  EXPECT_GT(v->ContentSize().H, 100);
  EXPECT_EQ(v->Measure(m, 200).H, kScrollMin);

  auto wide = NewLabel(std::string(100, 'x'));
  auto both = NewScroll(wide);
  both->Arrange(m, Rect{0, 0, 200, 100});
  EXPECT_GT(both->ContentSize().W, 200);
  // Content that can be as narrow as the area does not scroll sideways.
  wide->SetWrap(true);
  both->Arrange(m, Rect{0, 0, 200, 100});
  EXPECT_EQ(both->ContentSize().W, 200);
  EXPECT_EQ(wide->Bounds().W, 200);
}

TEST(Layout, FormAlignsItsWidgetsBesideOneLabelColumn) {
  auto e1 = NewEntry(), e2 = NewEntry();
  auto f = NewForm({{"Nome", e1}, {"Identificação", e2}});
  f->Arrange(m, Rect{0, 0, 400, 200});
  EXPECT_EQ(e1->Bounds().X, e2->Bounds().X);
  EXPECT_EQ(e1->Bounds().X, m.TextWidth("Identificação", true) + 2 * kTextInset + kPadding);
  EXPECT_GT(e2->Bounds().Y, e1->Bounds().Y);
  auto multi = NewMultiLineEntry(5, true);
  EXPECT_EQ(multi->Measure(m, 300).H, 5 * m.LineHeight() + 2 * kFramePadY);
}

TEST(List, TenThousandRowsAskOnlyForTheRowsInView) {
  std::set<int> asked;
  int created = 0;
  auto list = NewList([] { return 10000; },
                      [&] {
                        ++created;
                        return NewLabel("template");
                      },
                      [&](int i, const WidgetPtr& w) {
                        asked.insert(i);
                        std::static_pointer_cast<Label>(w)->SetText("row " + std::to_string(i));
                      });
  list->Arrange(m, Rect{0, 0, 300, 210});
  const int inView = static_cast<int>(210 / list->RowHeight()) + 1;
  EXPECT_LE(static_cast<int>(asked.size()), inView);
  EXPECT_EQ(*asked.begin(), 0);
  EXPECT_LE(created, inView + 1);
  ASSERT_FALSE(list->ShownRows().empty());
  EXPECT_EQ(list->ShownRows().front().second->Text(), "row 0");

  // Scrolling far asks for the new rows only and reuses templates.
  asked.clear();
  list->ScrollToRow(5000);
  list->Arrange(m, Rect{0, 0, 300, 210});
  EXPECT_EQ(*asked.begin(), 5000);
  EXPECT_LE(static_cast<int>(asked.size()), inView);
  EXPECT_LE(created, inView + 1);

  // Laying out again without a refresh asks for nothing; a refresh asks
  // again for the rows in view.
  asked.clear();
  list->Arrange(m, Rect{0, 0, 300, 210});
  EXPECT_TRUE(asked.empty());
  list->Refresh();
  list->Arrange(m, Rect{0, 0, 300, 210});
  EXPECT_EQ(static_cast<int>(asked.size()), static_cast<int>(list->ShownRows().size()));

  // The end of the list clamps the scroll.
  list->ScrollToRow(20000);
  list->Arrange(m, Rect{0, 0, 300, 210});
  EXPECT_EQ(list->ShownRows().back().first, 9999);
}

TEST(List, ShrinkingLengthDropsRowsOutOfRange) {
  int n = 5;
  auto list =
      NewList([&] { return n; }, [] { return NewLabel(""); },
              [](int i, const WidgetPtr& w) { std::static_pointer_cast<Label>(w)->SetText(std::to_string(i)); });
  list->Arrange(m, Rect{0, 0, 100, 500});
  EXPECT_EQ(list->ShownRows().size(), 5u);
  n = 2;
  list->Refresh();
  list->Arrange(m, Rect{0, 0, 100, 500});
  EXPECT_EQ(list->ShownRows().size(), 2u);
  EXPECT_EQ(list->FillRow(4), nullptr);
  n = 0;
  list->Arrange(m, Rect{0, 0, 100, 500});
  EXPECT_TRUE(list->ShownRows().empty());
}

TEST(ProgressBar, KeepsTheValueAndClampsWhatIsDrawn) {
  auto p = NewProgressBar();
  struct Case {
    double in, shown;
    std::string text;
  };
  for (auto c : {Case{0.42, 0.42, "42%"}, Case{-1, 0, "0%"}, Case{1.7, 1, "100%"}}) {
    p->SetValue(c.in);
    EXPECT_EQ(p->Value(), c.in);
    EXPECT_EQ(p->Shown(), c.shown);
    EXPECT_EQ(p->Text(), c.text);
  }
}

}  // namespace
}  // namespace corvane::gui
