#include "gui/render/tray_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stb_image.h>

#include <poll.h>

#include <cstring>
#include <string>

namespace corvane::gui::render {

namespace {

constexpr int kSize = 22;
constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

Display* dpy(void* p) { return static_cast<Display*>(p); }

::Window trayOwner(Display* d) {
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  Atom sel = XInternAtom(d, name.c_str(), False);
  return XGetSelectionOwner(d, sel);
}

}  // namespace

bool TrayIconX11::HostPresent() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool present = trayOwner(d) != None;
  XCloseDisplay(d);
  return present;
}

TrayIconX11::~TrayIconX11() {
  if (display_) {
    if (window_) XDestroyWindow(dpy(display_), window_);
    XCloseDisplay(dpy(display_));
  }
}

bool TrayIconX11::Start() {
  if (window_) return true;
  if (!display_) display_ = XOpenDisplay(nullptr);
  if (!display_) return false;
  Display* d = dpy(display_);
  ::Window owner = trayOwner(d);
  if (owner == None) return false;
  int screen = DefaultScreen(d);
  window_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kSize, kSize, 0, BlackPixel(d, screen),
                                WhitePixel(d, screen));
  XStoreName(d, window_, "Corvane");
  // XEmbed info: version 0, mapped.
  Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  long infoData[2] = {0, 1};
  XChangeProperty(d, window_, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(infoData), 2);
  // Without a minimum size hosts squeeze the icon to a pixel's width.
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize | PBaseSize;
  hints->min_width = hints->base_width = kSize;
  hints->min_height = hints->base_height = kSize;
  XSetWMNormalHints(d, window_, hints);
  XFree(hints);
  XSelectInput(d, window_, ButtonPressMask | ExposureMask | StructureNotifyMask);

  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = owner;
  ev.xclient.message_type = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kRequestDock;
  ev.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(d, owner, False, NoEventMask, &ev);
  XFlush(d);
  if (pixels_.empty()) SetImage({});
  return true;
}

void TrayIconX11::SetImage(const std::vector<std::uint8_t>& png) {
  pixels_.assign(kSize * kSize * 3, 0);
  int w = 0, h = 0, n = 0;
  unsigned char* data =
      png.empty() ? nullptr : stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint8_t* px = &pixels_[(y * kSize + x) * 3];
      if (data) {
        // Nearest pixel, blended over a light background.
        const unsigned char* s = data + ((y * h / kSize) * w + (x * w / kSize)) * 4;
        int a = s[3];
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((s[c] * a + 0xEE * (255 - a)) / 255);
      } else {
        bool edge = x < 3 || y < 3 || x >= kSize - 3 || y >= kSize - 3;
        px[0] = edge ? 0x20 : 0x2E;
        px[1] = edge ? 0x50 : 0x7D;
        px[2] = edge ? 0x90 : 0xD6;
      }
    }
  }
  if (data) stbi_image_free(data);
  paint();
}

void TrayIconX11::paint() {
  if (!display_ || !window_) return;
  Display* d = dpy(display_);
  int screen = DefaultScreen(d);
  GC gc = DefaultGC(d, screen);
  // One point at a time is plenty for 22 × 22 and needs no visual format.
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const std::uint8_t* px = &pixels_[(y * kSize + x) * 3];
      XSetForeground(d, gc, (static_cast<unsigned long>(px[0]) << 16) | (px[1] << 8) | px[2]);
      XDrawPoint(d, window_, gc, x, y);
    }
  }
  XFlush(d);
}

void TrayIconX11::Process(const std::function<void(int, int)>& onClick) {
  if (!display_ || !window_) return;
  Display* d = dpy(display_);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.xany.window != window_) continue;
    switch (ev.type) {
      case ReparentNotify:
        docked_ = ev.xreparent.parent != RootWindow(d, DefaultScreen(d));
        break;
      case Expose:
        if (ev.xexpose.count == 0) paint();
        break;
      case ButtonPress:
        if (onClick) onClick(ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case DestroyNotify:
        window_ = 0;
        docked_ = false;
        break;
      default:
        break;
    }
  }
}

void WaitForX(void* a, void* b, int wakeFd, int timeoutMs) {
  pollfd fds[3];
  nfds_t n = 0;
  for (void* p : {a, b}) {
    if (!p) continue;
    Display* d = dpy(p);
    if (XEventsQueued(d, QueuedAfterFlush) > 0) return;
    fds[n++] = pollfd{ConnectionNumber(d), POLLIN, 0};
  }
  if (wakeFd >= 0) fds[n++] = pollfd{wakeFd, POLLIN, 0};
  if (n == 0) return;
  ::poll(fds, n, timeoutMs);
}

}  // namespace corvane::gui::render
