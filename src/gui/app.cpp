#include "gui/app.h"

#include <algorithm>
#include <cctype>

#include "platform/process.h"

namespace corvane::gui {

// ---- notification area ----

MenuItem NewMenuItem(std::string label, std::function<void()> action, bool disabled) {
  MenuItem it;
  it.Label = std::move(label);
  it.Action = std::move(action);
  it.Disabled = disabled;
  return it;
}

MenuItem NewMenuSeparator() {
  MenuItem it;
  it.IsSeparator = true;
  return it;
}

void Desktop::SetSystemTrayIcon(std::vector<std::uint8_t> png) {
  icon_ = std::move(png);
  if (onChange_) onChange_();
}

void Desktop::SetSystemTrayMenu(Menu menu) {
  menu_ = std::move(menu);
  ++menuChanges_;
  if (onChange_) onChange_();
}

bool Desktop::Activate(const std::string& label) {
  for (auto& it : menu_.Items) {
    if (it.IsSeparator || it.Label != label) continue;
    if (it.Disabled) return false;
    auto fn = it.Action;  // the action may replace the menu
    if (fn) fn();
    return true;
  }
  return false;
}

// ---- dialogs ----

DialogPtr newDialog(DialogKind kind, std::string title, WidgetPtr content, std::string confirm, std::string dismiss,
                    std::function<void(bool)> callback, const WindowPtr& parent) {
  DialogPtr d(new Dialog());
  d->kind_ = kind;
  d->title_ = std::move(title);
  d->callback_ = std::move(callback);
  d->parent_ = parent;
  std::weak_ptr<Dialog> weak = d;
  std::vector<WidgetPtr> buttons;
  d->dismiss_ = NewButton(std::move(dismiss), [weak] {
    if (auto self = weak.lock()) self->Answer(false);
  });
  d->dismiss_->SetIcon(Icon::Cancel);
  buttons.push_back(d->dismiss_);
  if (!confirm.empty()) {
    d->confirm_ = NewButton(std::move(confirm), [weak] {
      if (auto self = weak.lock()) self->Answer(true);
    });
    d->confirm_->SetIcon(Icon::Confirm);
    d->confirm_->SetImportance(Importance::High);
    buttons.push_back(d->confirm_);
  } else {
    d->dismiss_->SetIcon(Icon::None);
  }
  // The buttons sit at the right under the content, inset as it is from
  // the dialog's edges.
  auto row = NewPadded(NewBorder(nullptr, nullptr, nullptr, NewHBox(std::move(buttons)), nullptr));
  d->body_ = NewBorder(nullptr, row, nullptr, nullptr, NewPadded(std::move(content)));
  return d;
}

namespace {

WidgetPtr messageLabel(std::string text) {
  auto l = NewLabel(std::move(text));
  l->SetWrap(true);
  return l;
}

}  // namespace

void Dialog::Show() {
  auto w = parent_.lock();
  if (shown_ || !w || w->Closed()) return;
  shown_ = true;
  open_ = true;
  w->dialogs_.push_back(shared_from_this());
}

void Dialog::Hide() {
  if (!open_) return;
  open_ = false;
  if (auto w = parent_.lock()) {
    auto& v = w->dialogs_;
    v.erase(std::remove(v.begin(), v.end(), shared_from_this()), v.end());
  }
  if (onClosed_) {
    auto fn = onClosed_;
    fn();
  }
}

void Dialog::Answer(bool confirmed) {
  if (!open_) return;
  auto keep = shared_from_this();
  Hide();
  if (callback_) {
    auto fn = std::move(callback_);
    fn(confirmed && confirm_ != nullptr);
  }
}

DialogPtr NewInformation(std::string title, std::string message, const WindowPtr& parent) {
  return newDialog(DialogKind::Information, std::move(title), messageLabel(std::move(message)), "", "OK", nullptr,
                   parent);
}

DialogPtr NewError(std::string message, const WindowPtr& parent) {
  auto l = NewLabel(std::move(message));
  l->SetWrap(true);
  return newDialog(DialogKind::Error, "Erro", l, "", "OK", nullptr, parent);
}

DialogPtr NewConfirm(std::string title, std::string message, std::function<void(bool)> callback,
                     const WindowPtr& parent) {
  return newDialog(DialogKind::Confirm, std::move(title), messageLabel(std::move(message)), "Sim", "Não",
                   std::move(callback), parent);
}

DialogPtr NewCustom(std::string title, std::string dismiss, WidgetPtr content, const WindowPtr& parent) {
  return newDialog(DialogKind::Custom, std::move(title), std::move(content), "", std::move(dismiss), nullptr, parent);
}

DialogPtr NewForm(std::string title, std::string confirm, std::string dismiss, std::vector<FormItem> items,
                  std::function<void(bool)> callback, const WindowPtr& parent) {
  return newDialog(DialogKind::Form, std::move(title), NewForm(std::move(items)), std::move(confirm),
                   std::move(dismiss), std::move(callback), parent);
}

DialogPtr ShowInformation(std::string title, std::string message, const WindowPtr& parent) {
  auto d = NewInformation(std::move(title), std::move(message), parent);
  d->Show();
  return d;
}

DialogPtr ShowError(std::string message, const WindowPtr& parent) {
  auto d = NewError(std::move(message), parent);
  d->Show();
  return d;
}

DialogPtr ShowConfirm(std::string title, std::string message, std::function<void(bool)> callback,
                      const WindowPtr& parent) {
  auto d = NewConfirm(std::move(title), std::move(message), std::move(callback), parent);
  d->Show();
  return d;
}

// ---- windows ----

Size Window::GetSize(const Metrics& m) const {
  if (size_.W > 0 && size_.H > 0) return size_;
  if (!content_) return {200, 100};
  Size s = const_cast<Widget&>(*content_).Measure(m, kUnbounded);
  return {std::max(s.W, 100.0f), std::max(s.H, 40.0f)};
}

void Window::Close() {
  if (closed_) return;
  closed_ = true;
  shown_ = false;
  auto keep = shared_from_this();
  // Dialogs die with their window, without answers.
  dialogs_.clear();
  if (app_) app_->forget(this);
}

void Window::RequestFocus() {
  shown_ = true;
  ++focusRequests_;
}

void Window::UserClose() {
  if (closeIntercept_) {
    auto fn = closeIntercept_;
    fn();
    return;
  }
  Close();
}

void Window::Layout(const Metrics& m) { Layout(m, GetSize(m)); }

void Window::Layout(const Metrics& m, Size s) {
  if (content_ && content_->Visible()) content_->Arrange(m, Rect{0, 0, s.W, s.H});
  for (auto& d : dialogs_) {
    Size ds = d->RequestedSize();
    Size min = d->Body()->Measure(m, ds.W > 0 ? ds.W : std::min(s.W, 420.0f));
    float w = std::max(ds.W, std::max(min.W, 200.0f));
    float h = std::max(ds.H, min.H);
    d->Body()->Arrange(m, Rect{0, 0, w, h});
  }
}

// ---- the application ----

App::App(AppInfo info, AppOptions opts, std::unique_ptr<Backend> backend)
    : info_(std::move(info)), opts_(std::move(opts)), backend_(std::move(backend)) {
  bool tray = backend_ ? backend_->HasNotificationArea() : opts_.HeadlessNotificationArea;
  if (tray) desktop_ = std::make_unique<Desktop>();
}

App::~App() {
  // Release anyone still waiting on an action that will never run.
  endLoop();
  for (auto& w : windows_) w->app_ = nullptr;
}

std::shared_ptr<App> NewApp(AppInfo info, AppOptions opts) {
  return std::shared_ptr<App>(new App(std::move(info), std::move(opts), nullptr));
}

std::shared_ptr<App> NewAppWithBackend(AppInfo info, AppOptions opts, std::unique_ptr<Backend> backend) {
  return std::shared_ptr<App>(new App(std::move(info), std::move(opts), std::move(backend)));
}

WindowPtr App::NewWindow(std::string title) {
  WindowPtr w(new Window(this, std::move(title)));
  windows_.push_back(w);
  return w;
}

std::vector<WindowPtr> App::Windows() const { return windows_; }

WindowPtr App::NewPopupWindow(std::string title) {
  WindowPtr w(new Window(this, std::move(title)));
  w->popup_ = true;
  return w;
}

void App::forget(const Window* w) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [w](auto& p) { return p.get() == w; }),
                 windows_.end());
}

void App::Run() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::NotStarted) return;
    if (quit_) {
      state_ = State::Ended;
    } else {
      state_ = State::Running;
      uiThread_ = std::this_thread::get_id();
    }
  }
  if (QuitRequested()) {
    endLoop();
    return;
  }
  if (backend_) {
    backend_->Loop(*this);
  } else {
    while (true) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (quit_) break;
      }
      RunPending();
    }
  }
  endLoop();
}

void App::endLoop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Running || state_ == State::NotStarted) state_ = State::Ended;
    quit_ = true;
    dropped.swap(queue_);
  }
  for (auto& t : dropped) {
    if (!t.waiter) continue;
    std::lock_guard lk(t.waiter->mu);
    t.waiter->done = true;
    t.waiter->cv.notify_all();
  }
}

void App::Quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (backend_) backend_->Wake();
}

bool App::QuitRequested() const {
  std::lock_guard lk(mu_);
  return quit_;
}

bool App::OnUIThread() const {
  std::lock_guard lk(mu_);
  return state_ == State::Running && uiThread_ == std::this_thread::get_id();
}

void App::post(Task t) {
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Ended || quit_) {
      if (t.waiter) {
        std::lock_guard wl(t.waiter->mu);
        t.waiter->done = true;
      }
      return;
    }
    queue_.push_back(std::move(t));
  }
  cv_.notify_all();
  if (backend_) backend_->Wake();
}

void App::ui(std::function<void()> fn) {
  if (fn) post(Task{std::move(fn), nullptr});
}

bool App::uiWait(std::function<void()> fn) {
  if (!fn) return false;
  State st;
  bool onUI;
  {
    std::lock_guard lk(mu_);
    st = state_;
    onUI = uiThread_ == std::this_thread::get_id();
  }
  if (st == State::Ended || QuitRequested()) return false;
  if (st == State::NotStarted || onUI) {
    fn();
    return true;
  }
  auto w = std::make_shared<Waiter>();
  post(Task{std::move(fn), w});
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return w->ran;
}

int App::RunPending() {
  std::deque<Task> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
  }
  int n = 0;
  for (auto& t : batch) {
    if (QuitRequested()) {
      // The loop is ending: the rest is dropped, waiters released.
      if (t.waiter) {
        std::lock_guard lk(t.waiter->mu);
        t.waiter->done = true;
        t.waiter->cv.notify_all();
      }
      continue;
    }
    t.fn();
    ++n;
    if (t.waiter) {
      std::lock_guard lk(t.waiter->mu);
      t.waiter->ran = true;
      t.waiter->done = true;
      t.waiter->cv.notify_all();
    }
  }
  return n;
}

bool IsWebURL(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host[0] != ':';
}

base::Error App::OpenURL(const std::string& url) {
  if (!IsWebURL(url)) return base::Errorf("gui: not an absolute http or https URL: {}", url);
  if (opts_.URLOpener) return opts_.URLOpener(url);
  // The URL is one argument of its own: no shell sees it.
  auto r = platform::StartDetached(platform::Command{"xdg-open", {url}, ""},
                                   platform::DetachOptions{platform::DetachVia::Direct});
  if (!r) return base::Wrap(r.error(), "gui: open URL");
  return {};
}

}  // namespace corvane::gui
