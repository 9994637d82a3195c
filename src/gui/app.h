#pragma once

// The application object, its UI thread, windows, dialogs and the
// notification-area extension. Headless by itself; the renderer
// (gui/render/render.h) gives an App a screen.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "gui/widget.h"

namespace corvane::gui {

class App;
class Window;
class Dialog;
using WindowPtr = std::shared_ptr<Window>;
using DialogPtr = std::shared_ptr<Dialog>;

// Registered with the application before it runs.
struct AppInfo {
  std::string ID;       // reverse-domain identifier
  std::string Name;     // "CorvaneTray"
  std::string Version;  // "2.4.7"
  int Build = 0;
  std::vector<std::uint8_t> IconPNG;  // the application's icon
};

// The application's icon: a 256 × 256 RGBA PNG of our own (a printer on a
// blue square), for AppInfo::IconPNG and the notification area.
std::vector<std::uint8_t> DefaultIconPNG();

// ---- notification area ----

struct MenuItem {
  std::string Label;
  std::function<void()> Action;
  bool Disabled = false;
  bool IsSeparator = false;
};

MenuItem NewMenuItem(std::string label, std::function<void()> action, bool disabled = false);
MenuItem NewMenuSeparator();

struct Menu {
  std::string Title;
  std::vector<MenuItem> Items;
};

// The notification area. App::Desktop gives it only when one exists (a
// tray host runs, or a headless app was made with one).
class Desktop {
 public:
  void SetSystemTrayIcon(std::vector<std::uint8_t> png);
  // Replaces the whole menu.
  void SetSystemTrayMenu(Menu menu);
  const Menu& TrayMenu() const { return menu_; }
  const std::vector<std::uint8_t>& TrayIcon() const { return icon_; }
  int MenuChanges() const { return menuChanges_; }
  // Runs an enabled item's action; false when there is no such item.
  bool Activate(const std::string& label);
  // The renderer's hook, called after each change.
  void SetOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  Menu menu_;
  std::vector<std::uint8_t> icon_;
  int menuChanges_ = 0;
  std::function<void()> onChange_;
};

// ---- dialogs ----

enum class DialogKind { Information, Error, Confirm, Custom, Form };

// A dialog modal over its parent window. Each window keeps a stack of the
// dialogs shown on it; input goes to the top one.
class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  DialogKind kind() const { return kind_; }
  const std::string& Title() const { return title_; }
  // The whole body, buttons included (what the renderer draws).
  WidgetPtr Body() const { return body_; }
  // The confirm button (nullptr for dialogs with one button) and the
  // dismiss button.
  std::shared_ptr<Button> ConfirmButton() const { return confirm_; }
  std::shared_ptr<Button> DismissButton() const { return dismiss_; }
  // The size asked for; {0,0} takes the body's minimum size.
  Size RequestedSize() const { return size_; }
  void Resize(float w, float h) { size_ = {w, h}; }
  // Puts it on top of its window's stack (once).
  void Show();
  // Closes it as the given button does: true confirms, false dismisses.
  void Answer(bool confirmed);
  // Closes it without an answer (no callback).
  void Hide();
  bool Open() const { return open_; }
  WindowPtr Parent() const { return parent_.lock(); }
  void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }

 private:
  friend DialogPtr newDialog(DialogKind, std::string, WidgetPtr, std::string, std::string, std::function<void(bool)>,
                             const WindowPtr&);
  Dialog() = default;
  DialogKind kind_ = DialogKind::Information;
  std::string title_;
  WidgetPtr body_;
  std::shared_ptr<Button> confirm_, dismiss_;
  std::function<void(bool)> callback_;
  std::function<void()> onClosed_;
  std::weak_ptr<Window> parent_;
  Size size_;
  bool open_ = false;
  bool shown_ = false;
};

// The dialogs. New* build one for Show(); Show* build and show at once.
// Button captions: "OK" for information and error, "Sim" / "Não" for the
// confirmation.
DialogPtr NewInformation(std::string title, std::string message, const WindowPtr& parent);
DialogPtr NewError(std::string message, const WindowPtr& parent);
DialogPtr NewConfirm(std::string title, std::string message, std::function<void(bool)> callback,
                     const WindowPtr& parent);
DialogPtr NewCustom(std::string title, std::string dismiss, WidgetPtr content, const WindowPtr& parent);
DialogPtr NewForm(std::string title, std::string confirm, std::string dismiss, std::vector<FormItem> items,
                  std::function<void(bool)> callback, const WindowPtr& parent);
DialogPtr ShowInformation(std::string title, std::string message, const WindowPtr& parent);
DialogPtr ShowError(std::string message, const WindowPtr& parent);
DialogPtr ShowConfirm(std::string title, std::string message, std::function<void(bool)> callback,
                      const WindowPtr& parent);

// ---- windows ----

class Window : public std::enable_shared_from_this<Window> {
 public:
  const std::string& Title() const { return title_; }
  void SetTitle(std::string t) { title_ = std::move(t); }
  WidgetPtr Content() const { return content_; }
  void SetContent(WidgetPtr w) { content_ = std::move(w); }
  // The size asked for; before any, the content's minimum size in m.
  Size GetSize(const Metrics& m = HeadlessMetrics()) const;
  void Resize(float w, float h) { size_ = {w, h}; }
  void CenterOnScreen() { centerRequested_ = true; }
  bool CenterRequested() const { return centerRequested_; }
  void Show() { shown_ = true; }
  void Hide() { shown_ = false; }
  bool Shown() const { return shown_ && !closed_; }
  // Closes for good: the window leaves the application.
  void Close();
  bool Closed() const { return closed_; }
  // Raises it and gives it the keyboard.
  void RequestFocus();
  int FocusRequests() const { return focusRequests_; }
  // Gives a widget of the window the keyboard focus.
  void Focus(const WidgetPtr& w) {
    focused_ = w;
    ++focusRequests_;
  }
  WidgetPtr Focused() const { return focused_.lock(); }
  // What the window's own close button does instead of closing it.
  void SetCloseIntercept(std::function<void()> fn) { closeIntercept_ = std::move(fn); }
  // The close button was pressed.
  void UserClose();

  const std::vector<DialogPtr>& Dialogs() const { return dialogs_; }
  DialogPtr TopDialog() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }

  // Lays the content and the dialogs out at the window's size.
  void Layout(const Metrics& m);
  void Layout(const Metrics& m, Size size);

  App* app() const { return app_; }
  // Made by App::NewPopupWindow: drawn without a frame, its buttons'
  // captions read from the left, as a menu's do.
  bool Popup() const { return popup_; }

 private:
  friend class App;
  friend class Dialog;
  explicit Window(App* app, std::string title) : app_(app), title_(std::move(title)) {}
  App* app_;
  bool popup_ = false;
  std::string title_;
  WidgetPtr content_;
  Size size_;
  bool centerRequested_ = false;
  bool shown_ = false;
  bool closed_ = false;
  int focusRequests_ = 0;
  std::weak_ptr<Widget> focused_;
  std::function<void()> closeIntercept_;
  std::vector<DialogPtr> dialogs_;
};

// ---- the application ----

// What gives an App a screen: the renderer. Without one, the App runs
// headless (its loop only runs the UI queue).
class Backend {
 public:
  virtual ~Backend() = default;
  // Whether a notification area exists (asked once, when the App is made).
  virtual bool HasNotificationArea() = 0;
  // The event loop: runs until app.QuitRequested(), calling
  // app.RunPending() whenever Wake was called.
  virtual void Loop(App& app) = 0;
  // From any thread: wake the loop.
  virtual void Wake() = 0;
};

struct AppOptions {
  // Headless only: act as if a notification area exists.
  bool HeadlessNotificationArea = false;
  // Opens a checked URL; nullptr uses the platform's opener (xdg-open).
  std::function<base::Error(const std::string& url)> URLOpener;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& Info() const { return info_; }
  void SetIcon(std::vector<std::uint8_t> png) { info_.IconPNG = std::move(png); }

  // A new window, hidden until Show. UI thread.
  WindowPtr NewWindow(std::string title);
  // Open windows (not closed), oldest first. UI thread.
  std::vector<WindowPtr> Windows() const;
  // A window left out of Windows(): the renderer's tray-menu popup.
  WindowPtr NewPopupWindow(std::string title);

  // The notification area, or nullptr when there is none.
  Desktop* GetDesktop() { return desktop_.get(); }

  // Runs the UI loop on the calling thread, which becomes the UI thread,
  // until Quit. Runs at most once; after Quit it returns at once.
  void Run();
  // From any thread: ends Run. Actions still queued are dropped.
  void Quit();
  bool QuitRequested() const;

  // Posts fn to the UI thread without waiting and wakes the loop; it runs
  // after every action posted before it. Dropped after the loop ended.
  void ui(std::function<void()> fn);
  // Runs fn on the UI thread and waits until it ran: inline on the UI
  // thread, directly on the caller before Run, and not at all (returning
  // at once) once the loop has ended or ends before fn's turn. True when
  // fn ran.
  bool uiWait(std::function<void()> fn);
  bool OnUIThread() const;

  // Opens an absolute http or https URL in the platform's browser.
  base::Error OpenURL(const std::string& url);

  // The loop's side: runs the actions queued now (not those they post);
  // returns how many ran. The headless driver calls it as its pump.
  int RunPending();

  Backend* backend() const { return backend_.get(); }

 private:
  friend std::shared_ptr<App> NewApp(AppInfo, AppOptions);
  friend std::shared_ptr<App> NewAppWithBackend(AppInfo, AppOptions, std::unique_ptr<Backend>);
  App(AppInfo info, AppOptions opts, std::unique_ptr<Backend> backend);

  enum class State { NotStarted, Running, Ended };
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  struct Task {
    std::function<void()> fn;
    std::shared_ptr<Waiter> waiter;
  };
  void post(Task t);
  void endLoop();
  void forget(const Window* w);

  AppInfo info_;
  AppOptions opts_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Desktop> desktop_;
  std::vector<WindowPtr> windows_;  // UI thread

  mutable std::mutex mu_;
  std::condition_variable cv_;       // headless loop
  std::deque<Task> queue_;           // guarded by mu_
  State state_ = State::NotStarted;  // guarded by mu_
  bool quit_ = false;                // guarded by mu_
  std::thread::id uiThread_;         // guarded by mu_

  friend class Window;
};

// A headless application.
std::shared_ptr<App> NewApp(AppInfo info, AppOptions opts = {});
// An application on the given backend (the renderer's NewApp uses it).
std::shared_ptr<App> NewAppWithBackend(AppInfo info, AppOptions opts, std::unique_ptr<Backend> backend);

// True for an absolute http or https URL with a host and no blanks or
// control characters.
bool IsWebURL(std::string_view url);

}  // namespace corvane::gui
