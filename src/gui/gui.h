#pragma once

// The tray's GUI toolkit.
//
//   gui/widget.h   the retained widget tree: labels, buttons, entries,
//                  selects, separators, tabs, virtualised lists, progress
//                  bars; boxes, border, padded, stack, scroll, card, form
//                  and a replaceable container.
//   gui/app.h      App (metadata, Run, Quit, ui, uiWait, OpenURL), windows,
//                  dialogs modal over a window, the notification area.
//   gui/driver.h   the headless driver tests use to act as a user.
//   gui/render/render.h  (library corvane_gui_render) the screen: GLFW and
//                  Dear ImGui windows, the X11 tray icon, PNG screenshots.
//
// Threads: widgets, windows and dialogs belong to the UI thread, the one
// that runs App::Run. Other threads hand work to it with App::ui (post) or
// App::uiWait (post and wait). Nothing here locks the tree.
//
// Ownership: widgets are shared_ptr; a window holds its content and its
// dialogs, the App holds its open windows. Callbacks that capture a widget
// they belong to should capture it weakly.

#include "gui/app.h"
#include "gui/widget.h"
