#pragma once

// The toolkit's screen: GLFW 3 windows drawn with Dear ImGui through its
// GLFW and OpenGL 2 back ends, one ImGui context per window over one
// shared font atlas (DejaVu Sans regular and bold), the X11 system-tray
// icon (XEmbed) with its menu popup, and off-screen PNG screenshots.
//
// Everything here runs on the UI thread: the thread that calls App::Run,
// or, before Run, the thread that will.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gui/app.h"

namespace corvane::gui::render {

// An App drawn on the screen. Its notification area exists when a tray
// host owns _NET_SYSTEM_TRAY_S<screen> on $DISPLAY at this moment.
std::shared_ptr<App> NewApp(AppInfo info, AppOptions opts = {});

// True when a tray host owns the system-tray selection of $DISPLAY.
bool TrayHostPresent();

// An RGB picture, rows top to bottom.
struct Image {
  int W = 0;
  int H = 0;
  std::vector<std::uint8_t> RGB;
};

// Draws the window (its content and dialogs) at its size into an
// off-screen buffer and returns the pixels. The window need not be shown.
// App must come from render::NewApp.
base::Result<Image> Capture(App& app, const WindowPtr& win);
// Capture, written as a PNG file.
base::Error Screenshot(App& app, const WindowPtr& win, const std::string& pngPath);
base::Error WritePNG(const Image& img, const std::string& path);

// The popup window the notification area's menu opens in, listing `menu`
// as the tray shows it (title, separators, items, disabled ones greyed),
// not yet shown. Choosing an enabled item calls `choose` with its label.
// The tray icon opens one per click; tests draw one with Capture.
WindowPtr NewMenuPopup(App& app, const Menu& menu, std::function<void(const std::string& label)> choose);

// The text metrics windows are laid out with on the screen: DejaVu Sans
// (regular and bold) at the renderer's size. Needs no display.
const Metrics& TextMetrics();

// The glyph (UTF-8) an icon is drawn with.
const char* IconGlyph(Icon icon);

// For tests: what the tray icon is doing.
struct TrayState {
  bool Started = false;          // an icon window exists
  bool Docked = false;           // the tray host took it (reparented)
  unsigned long IconWindow = 0;  // its X window id
  WindowPtr MenuPopup;           // the open menu popup, or nullptr
};
TrayState InspectTray(App& app);

// For tests: the X window id of a window's surface (0 when it has none).
unsigned long NativeWindow(App& app, const WindowPtr& win);

// For tests: how many pictures the window's surface has put on the screen
// (frames whose picture equalled the one shown do not count); -1 when the
// window has no surface.
int PresentedFrames(App& app, const WindowPtr& win);

}  // namespace corvane::gui::render
