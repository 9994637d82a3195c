#pragma once

// The notification-area icon on X11: a small window docked into the tray
// host that owns _NET_SYSTEM_TRAY_S<screen> (the XEmbed system-tray
// protocol). Internal to the renderer.

#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::gui::render {

class TrayIconX11 {
 public:
  TrayIconX11() = default;
  ~TrayIconX11();
  TrayIconX11(const TrayIconX11&) = delete;
  TrayIconX11& operator=(const TrayIconX11&) = delete;

  // True when $DISPLAY has a tray host now.
  static bool HostPresent();

  // Creates the icon window and asks the host to dock it; false when there
  // is no display or no host.
  bool Start();
  // Draws this PNG (scaled to the icon's size); an empty or broken one
  // draws a plain square.
  void SetImage(const std::vector<std::uint8_t>& png);
  // Handles the X events that arrived; a button press on the icon calls
  // onClick with the pointer's screen position.
  void Process(const std::function<void(int x, int y)>& onClick);

  bool Started() const { return window_ != 0; }
  bool Docked() const { return docked_; }
  unsigned long Window() const { return window_; }
  // Its X connection (a Display*), or nullptr before Start.
  void* XDisplay() const { return display_; }

 private:
  void paint();
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  bool docked_ = false;
  std::vector<std::uint8_t> pixels_;  // kSize*kSize RGB
};

// Sleeps until an event is queued on one of the X connections (Display*,
// either may be nullptr), wakeFd is readable, or timeoutMs passes (-1:
// no limit). Requests still buffered are sent first, and events Xlib has
// read already end the wait at once.
void WaitForX(void* a, void* b, int wakeFd, int timeoutMs);

}  // namespace corvane::gui::render
