#pragma once
// The window shell on Linux: one GTK window with the page in a WebKit view. Only fenster.cpp
// sees the toolkit. All window work happens on the main thread; the functions below that may be
// called from any thread queue their work there and return at once.
#include <string>
#include <string_view>

#include "app/konsole.h"
#include "basis/ergebnis.h"

namespace quenza::app {

// Opens the display (false when there is none). Call on the main thread before anything else
// of this shell.
bool OeffneAnzeige();

// Shows the window with the page and runs the application loop until the program is asked to
// end (window closed, Ctrl+Q, `BeendeFenster`, SIGINT/SIGTERM). The window-closed callback has
// run on the main thread when this returns. Page messages and the window's name for the desktop's
// dialogs ("x11:" and the X11 window id in hex, or "wayland:" and the handle the compositor
// exported, a moment after the window shows; empty once it is gone) reach their callbacks on the
// main thread; those callbacks must not block.
void StarteFenster(std::string_view seite, Rueckrufe r);

// Evaluates a view script in the page. Each script is a complete view: only the newest one not
// yet run is kept, and it runs once the page has loaded and has finished the one before.
void FensterJS(const std::string& skript);
// 1: compact session window at the bottom right, above other windows; 0: the normal window.
void FensterModus(int modus);
void NachVorn();
// The page's "schliessen": ends the program the same way as closing the window.
void BeendeFenster();

// The clipboard's text through the window's toolkit, from any thread but the main one: the work
// is done on the main thread and waited for here, a bounded time. On Wayland only the window
// with the keyboard focus reaches the clipboard: otherwise, and without a window, an error (a
// sentence for the customer).
basis::Ergebnis<std::string> LiesFensterablage();
basis::Ergebnis<void> SetzeFensterablage(const std::string& text);

}  // namespace quenza::app
