#pragma once
// The window shell on Linux: one GTK window with the page in a WebKit view. Only fenster.cpp
// sees the toolkit. All window work happens on the main thread; the functions below that may be
// called from any thread queue their work there and return at once.
#include <string>
#include <string_view>

#include "app/konsole.h"
#include "basis/ergebnis.h"

namespace quenza::app {

enum class Anmeldung {
  KeinFenster,    // no display or no application bus: use the console shell
  Weitergegeben,  // the program already runs; the link (or a wake-up) went to it
  Erstes,         // this process is the program: go on and call StarteFenster
};

// Opens the display and claims the program's name on the session bus. When the program already
// runs, the link (or, without a link, a request to show its window) is handed to it.
// Call on the main thread before anything else of this shell.
Anmeldung MeldeFensterAn(const std::string& link);

// Shows the window with the page and runs the application loop until the program is asked to
// end (window closed, Ctrl+Q, `BeendeFenster`, SIGINT/SIGTERM). The window-closed callback has
// run on the main thread when this returns. Links and page messages reach their callbacks on the
// main thread; the callbacks must not block.
void StarteFenster(std::string_view seite, Rueckrufe r);

// Evaluates a view script in the page. Each script is a complete view: only the newest one not
// yet run is kept, and it runs once the page has loaded and has finished the one before.
void FensterJS(const std::string& skript);
// 1: compact session window at the bottom right, above other windows; 0: the normal window.
void FensterModus(int modus);
void NachVorn();
// The page's "schliessen": ends the program the same way as closing the window.
void BeendeFenster();
// Names the window for the desktop's dialogs, from any thread: "x11:" and the X11 window id in
// hex, or "wayland:" and the handle the compositor exported for it (a moment after the window
// shows); empty while there is none.
std::string FensterKennung();

// The clipboard's text through the window's toolkit, from any thread but the main one: the work
// is done on the main thread and waited for here, a bounded time. On Wayland only the window
// with the keyboard focus reaches the clipboard: otherwise, and without a window, an error (a
// sentence for the customer).
basis::Ergebnis<std::string> LiesFensterablage();
basis::Ergebnis<void> SetzeFensterablage(const std::string& text);

}  // namespace quenza::app
