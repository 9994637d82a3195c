#pragma once

// The headless test driver: drives an App that is not Run, on the test's
// own thread, as a user would: it pumps the UI queue, lays the windows out
// with fixed text metrics, finds widgets by kind and text, reads them and
// acts on them.

#include <memory>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/widget.h"

namespace corvane::gui {

// A text that does not show whole where the window draws it.
struct ClippedText {
  std::string What;            // "label", "button", "tab bar", "dialog", …
  std::string Text;            // the text (a dialog's title for "dialog")
  float Need = 0;              // pixels it needs
  float Have = 0;              // pixels it gets, inside what its window shows
  bool Down = false;           // cut at the bottom rather than at the right
  std::string String() const;  // label "Chave obtida…" needs 512 px across, has 430
};

// Lays the window out at its own size with `m` (the renderer's metrics for
// what the screen shows) and returns every drawn text that does not show
// whole: a label line, a button's caption, an entry's placeholder, a
// select's choice, a form's label column, the tab bar, a card's title, a
// dialog and its title. A text is whole when it fits the place its layout
// gives it and that place lies inside the visible part of its window,
// dialog or scroll area (a scroll area shows what lies below it by
// scrolling, never what lies right of it: sideways scrolling at the
// default size counts as cut). A label cut with an ellipsis counts as cut.
std::vector<ClippedText> ClippedTexts(const WindowPtr& win, const Metrics& m);

class Driver {
 public:
  explicit Driver(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Runs the queued UI actions (and those they post) and lays every open
  // window out, as a frame would. Returns how many actions ran.
  int Pump();

  // Every widget of the window: its content, then its dialogs' bodies.
  std::vector<WidgetPtr> All(const WindowPtr& w) const;
  // The first widget of this kind whose text or placeholder is `text`
  // ("" matches any), in the window's content or its dialogs; nullptr when
  // none. Only widgets that are drawn when `shownOnly`.
  WidgetPtr Find(const WindowPtr& w, Kind kind, const std::string& text = "", bool shownOnly = false) const;
  std::vector<WidgetPtr> FindAll(const WindowPtr& w, Kind kind, const std::string& text = "") const;
  // The same below one widget (a list row, a dialog body).
  static WidgetPtr FindIn(const WidgetPtr& root, Kind kind, const std::string& text = "");
  template <typename T>
  static std::shared_ptr<T> As(const WidgetPtr& w) {
    return std::dynamic_pointer_cast<T>(w);
  }

  // Reading.
  static std::string Text(const WidgetPtr& w) { return w ? w->Text() : ""; }
  static bool Enabled(const WidgetPtr& w) { return w && w->Enabled(); }
  // Drawn: it and its ancestors visible, in the selected tab, in view.
  bool Shown(const WindowPtr& win, const WidgetPtr& w) const;
  static Importance ImportanceOf(const WidgetPtr& w);

  // Acting; each pumps afterwards. False when the widget cannot take it
  // (wrong kind, disabled, hidden, covered by a dialog).
  bool Tap(const WindowPtr& win, const WidgetPtr& button);
  bool Type(const WindowPtr& win, const WidgetPtr& entry, const std::string& text);  // appends
  bool SetText(const WindowPtr& win, const WidgetPtr& entry, const std::string& text);
  bool Choose(const WindowPtr& win, const WidgetPtr& select, const std::string& option);
  bool SelectTab(const WindowPtr& win, const WidgetPtr& tabs, int index);
  bool SelectRow(const WindowPtr& win, const WidgetPtr& list, int row);
  // A fresh row template of the list filled with row i.
  static WidgetPtr FillRow(const WidgetPtr& list, int row);
  // The window's close button.
  void CloseWindow(const WindowPtr& win);

  // Dialogs.
  static DialogPtr TopDialog(const WindowPtr& win) { return win ? win->TopDialog() : nullptr; }
  // Answers the top dialog (confirm or dismiss); false when there is none.
  bool AnswerDialog(const WindowPtr& win, bool confirm);

  // The notification-area menu (empty without a notification area).
  Menu TrayMenu() const;
  bool ActivateTrayItem(const std::string& label);

 private:
  bool reachable(const WindowPtr& win, const WidgetPtr& w) const;
  std::shared_ptr<App> app_;
};

}  // namespace corvane::gui
