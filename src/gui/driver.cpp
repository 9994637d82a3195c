#include "gui/driver.h"

#include <algorithm>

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

}  // namespace corvane::gui
