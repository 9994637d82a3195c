#include "gui/driver.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane::gui {

int Driver::Pump() {
  int total = 0;
  // Actions may post more; a bound keeps a self-reposting action from
  // hanging the test.
  for (int round = 0; round < 100; ++round) {
    int n = app_->RunPending();
    total += n;
    if (n == 0) break;
  }
  for (auto& w : app_->Windows()) w->Layout(HeadlessMetrics());
  return total;
}

std::vector<WidgetPtr> Driver::All(const WindowPtr& w) const {
  std::vector<WidgetPtr> out;
  if (!w) return out;
  auto add = [&](const WidgetPtr& x, bool) { out.push_back(x); };
  Walk(w->Content(), add);
  for (auto& d : w->Dialogs()) Walk(d->Body(), add);
  return out;
}

namespace {

bool matches(const WidgetPtr& x, Kind kind, const std::string& text) {
  return x->kind() == kind && (text.empty() || x->Text() == text || x->Placeholder() == text);
}

}  // namespace

WidgetPtr Driver::Find(const WindowPtr& w, Kind kind, const std::string& text, bool shownOnly) const {
  if (!w) return nullptr;
  WidgetPtr found;
  auto visit = [&](const WidgetPtr& x, bool shown) {
    if (!found && matches(x, kind, text) && (shown || !shownOnly)) found = x;
  };
  Walk(w->Content(), visit);
  for (auto& d : w->Dialogs()) Walk(d->Body(), visit);
  return found;
}

std::vector<WidgetPtr> Driver::FindAll(const WindowPtr& w, Kind kind, const std::string& text) const {
  std::vector<WidgetPtr> out;
  for (auto& x : All(w)) {
    if (matches(x, kind, text)) out.push_back(x);
  }
  return out;
}

WidgetPtr Driver::FindIn(const WidgetPtr& root, Kind kind, const std::string& text) {
  WidgetPtr found;
  Walk(root, [&](const WidgetPtr& x, bool) {
    if (!found && matches(x, kind, text)) found = x;
  });
  return found;
}

bool Driver::Shown(const WindowPtr& win, const WidgetPtr& w) const {
  if (!win || !w || !win->Shown()) return false;
  bool shown = false;
  auto visit = [&](const WidgetPtr& x, bool s) {
    if (x == w && s) shown = true;
  };
  Walk(win->Content(), visit);
  for (auto& d : win->Dialogs()) Walk(d->Body(), visit);
  return shown;
}

Importance Driver::ImportanceOf(const WidgetPtr& w) {
  if (auto l = As<Label>(w)) return l->GetImportance();
  if (auto b = As<Button>(w)) return b->GetImportance();
  return Importance::Medium;
}

// A widget takes input when it is drawn, enabled, and not under a dialog
// (only the top dialog's body takes input while dialogs are open).
bool Driver::reachable(const WindowPtr& win, const WidgetPtr& w) const {
  if (!win || !w || !w->Enabled() || !win->Shown()) return false;
  bool ok = false;
  auto visit = [&](const WidgetPtr& x, bool s) {
    if (x == w && s) ok = true;
  };
  if (auto top = win->TopDialog()) {
    Walk(top->Body(), visit);
  } else {
    Walk(win->Content(), visit);
  }
  return ok;
}

bool Driver::Tap(const WindowPtr& win, const WidgetPtr& button) {
  auto b = As<Button>(button);
  if (!b || !reachable(win, b)) return false;
  b->Tap();
  Pump();
  return true;
}

bool Driver::Type(const WindowPtr& win, const WidgetPtr& entry, const std::string& text) {
  auto e = As<Entry>(entry);
  return e && SetText(win, e, e->Text() + text);
}

bool Driver::SetText(const WindowPtr& win, const WidgetPtr& entry, const std::string& text) {
  auto e = As<Entry>(entry);
  if (!e || !reachable(win, e)) return false;
  win->Focus(e);
  e->SetText(text);
  Pump();
  return true;
}

bool Driver::Choose(const WindowPtr& win, const WidgetPtr& select, const std::string& option) {
  auto s = As<Select>(select);
  if (!s || !reachable(win, s)) return false;
  const auto& opts = s->Options();
  if (std::find(opts.begin(), opts.end(), option) == opts.end()) return false;
  s->SetSelected(option);
  Pump();
  return true;
}

bool Driver::SelectTab(const WindowPtr& win, const WidgetPtr& tabs, int index) {
  auto t = As<Tabs>(tabs);
  if (!t || !reachable(win, t) || index < 0 || index >= static_cast<int>(t->Items().size())) return false;
  t->Select(index);
  Pump();
  return true;
}

bool Driver::SelectRow(const WindowPtr& win, const WidgetPtr& list, int row) {
  auto l = As<List>(list);
  if (!l || !reachable(win, l) || row < 0 || row >= l->Length()) return false;
  l->Select(row);
  Pump();
  return true;
}

WidgetPtr Driver::FillRow(const WidgetPtr& list, int row) {
  auto l = As<List>(list);
  return l ? l->FillRow(row) : nullptr;
}

void Driver::CloseWindow(const WindowPtr& win) {
  if (!win) return;
  win->UserClose();
  Pump();
}

bool Driver::AnswerDialog(const WindowPtr& win, bool confirm) {
  auto d = TopDialog(win);
  if (!d) return false;
  if (confirm && !d->ConfirmButton()) return false;
  d->Answer(confirm);
  Pump();
  return true;
}

Menu Driver::TrayMenu() const {
  auto* d = app_->GetDesktop();
  return d ? d->TrayMenu() : Menu{};
}

bool Driver::ActivateTrayItem(const std::string& label) {
  auto* d = app_->GetDesktop();
  if (!d || !d->Activate(label)) return false;
  Pump();
  return true;
}

// ---- clipped texts ----

std::string ClippedText::String() const {
  return fmt::format("{} \"{}\" needs {} px {}, has {}", What, Text, std::lround(Need), Down ? "down" : "across",
                     std::lround(Have));
}

namespace {

// Finds the texts of one window or dialog that do not show whole. Places
// are in the space of the nearest scroll area, list or window, as the
// renderer draws them; each of those shows the region `View`.
class ClipFinder {
 public:
  ClipFinder(const Metrics& m, std::vector<ClippedText>& out) : m_(m), out_(out) {}

  struct View {
    float Right = 0;
    float Bottom = kUnbounded;
  };

  void Visit(const WidgetPtr& w, View v) {
    if (!w || !w->Visible()) return;
    Rect r = w->Bounds();
    switch (w->kind()) {
      case Kind::Label:
        label(static_cast<Label&>(*w), v);
        return;
      case Kind::Button: {
        auto& b = static_cast<Button&>(*w);
        fits("button", b.Text(), r, b.Measure(m_, kUnbounded), v);
        return;
      }
      case Kind::Entry: {
        auto& e = static_cast<Entry&>(*w);
        Size need = e.Measure(m_, kUnbounded);
        if (!e.Text().empty() || e.Placeholder().empty()) need.W = 0;  // typed text scrolls inside
        fits("entry", e.Text().empty() ? e.Placeholder() : e.Text(), r, need, v);
        return;
      }
      case Kind::Select: {
        auto& s = static_cast<Select&>(*w);
        std::string shown = s.Selected().empty() ? s.Placeholder() : s.Selected();
        Size need{m_.TextWidth(shown, false) + 2 * kFramePadX + m_.LineHeight(), m_.LineHeight() + 2 * kFramePadY};
        fits("select", shown, r, need, v);
        return;
      }
      case Kind::ProgressBar:
        fits("progress bar", w->Text(), r, w->Measure(m_, kUnbounded), v);
        return;
      case Kind::Tabs: {
        auto& t = static_cast<Tabs&>(*w);
        std::string names;
        float bar = 0;
        for (auto& it : t.Items()) {
          names += (names.empty() ? "" : " | ") + it.Text;
          bar += m_.TextWidth(it.Text, false) + 2 * kFramePadX +
                 (it.TabIcon != Icon::None ? m_.LineHeight() + kPadding : 0);
        }
        fits("tab bar", names, Rect{r.X, r.Y, r.W, t.BarHeight(m_)}, Size{bar, t.BarHeight(m_)}, v);
        break;
      }
      case Kind::Card: {
        auto& c = static_cast<Card&>(*w);
        // The title is drawn a quarter larger than bold text.
        fits("card title", c.Text(), r, Size{m_.TextWidth(c.Text(), true) * 1.25f + 4 * kPadding, 0}, v);
        if (!c.Subtitle().empty())
          fits("card subtitle", c.Subtitle(), r, Size{m_.TextWidth(c.Subtitle(), false) + 4 * kPadding, 0}, v);
        break;
      }
      case Kind::Form: {
        auto& f = static_cast<Form&>(*w);
        for (auto& it : f.Items()) {
          if (!it.Widget || !it.Widget->Visible()) continue;
          Rect wr = it.Widget->Bounds();
          fits("form label", it.Text, Rect{r.X, wr.Y, f.LabelWidth(m_), m_.LineHeight()},
               Size{m_.TextWidth(it.Text, true) + 2 * kTextInset, m_.LineHeight()}, v);
        }
        break;
      }
      case Kind::Scroll: {
        auto& sc = static_cast<Scroll&>(*w);
        fits("scroll area", "", r, Size{0, 0}, v);
        Visit(sc.Content(), View{sc.ViewWidth()});
        return;
      }
      case Kind::List: {
        auto& l = static_cast<List&>(*w);
        fits("list", "", r, Size{0, 0}, v);
        for (auto& [row, t] : l.ShownRows()) Visit(t, View{l.RowWidth()});
        return;
      }
      default:
        break;
    }
    for (auto& c : w->ShownChildren()) Visit(c, v);
  }

  // `need` fits the place `r`, and the place lies inside the view.
  void fits(const char* what, const std::string& text, Rect r, Size need, View v) {
    constexpr float kSlack = 0.5f;  // rounding of the text's advance widths
    float across = std::min(r.W, v.Right - r.X);
    if (need.W > across + kSlack || (need.W == 0 && r.X + r.W > v.Right + kSlack)) {
      out_.push_back({what, text, need.W > 0 ? need.W : r.W, std::max(0.0f, across), false});
      return;
    }
    float down = std::min(r.H, v.Bottom - r.Y);
    float tall = need.H > 0 ? need.H : r.H;
    if (tall > down + kSlack) out_.push_back({what, text, tall, std::max(0.0f, down), true});
  }

 private:
  void label(Label& l, View v) {
    if (l.Text().empty()) return;
    Rect r = l.Bounds();
    auto lines = l.Lines(m_);
    if (l.Ellipsis() && lines.size() == 1 && lines[0] != l.Text()) {
      out_.push_back(
          {"label cut with an ellipsis", l.Text(), m_.TextWidth(l.Text(), l.Bold()) + 2 * kTextInset, r.W, false});
      return;
    }
    float widest = 0;
    std::string text;
    for (auto& line : lines) {
      float tw = m_.TextWidth(line, l.Bold());
      if (tw >= widest) {
        widest = tw;
        text = line;
      }
    }
    if (lines.size() > 1) text = l.Text();
    fits("label", text, r, Size{widest + 2 * kTextInset, m_.LineHeight() * static_cast<float>(lines.size())}, v);
  }

  const Metrics& m_;
  std::vector<ClippedText>& out_;
};

}  // namespace

std::vector<ClippedText> ClippedTexts(const WindowPtr& win, const Metrics& m) {
  std::vector<ClippedText> out;
  if (!win) return out;
  Size size = win->GetSize(m);
  win->Layout(m, size);
  ClipFinder find(m, out);
  find.Visit(win->Content(), ClipFinder::View{size.W, size.H});
  for (auto& d : win->Dialogs()) {
    Rect body = d->Body()->Bounds();
    // The renderer frames the body with kPadding and a title bar of one
    // frame's height, centred on the window.
    float titleH = m.LineHeight() + 2 * kFramePadY;
    Size outer{body.W + 2 * kPadding, body.H + titleH + 2 * kPadding};
    find.fits("dialog", d->Title(), Rect{0, 0, size.W, size.H}, outer, ClipFinder::View{size.W, size.H});
    find.fits("dialog title", d->Title(), Rect{0, 0, outer.W, titleH},
              Size{m.TextWidth(d->Title(), false) + 2 * kFramePadX, titleH}, ClipFinder::View{outer.W, titleH});
    find.Visit(d->Body(), ClipFinder::View{body.W, body.H});
  }
  return out;
}

}  // namespace corvane::gui
