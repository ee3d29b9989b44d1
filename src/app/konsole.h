#pragma once
// The shell without a window: runs until SIGINT/SIGTERM or `Beenden`, then calls the
// window-closed callback synchronously, so the session ends before the process does.
#include <functional>
#include <string>
#include <string_view>

namespace quenza::app {

struct Rueckrufe {
  std::function<void(std::string)> link;       // an invitation link from the system
  std::function<void(std::string)> nachricht;  // one action message from the page
  std::function<void()> zu;                    // the window was closed
};

// Blocks until the program is asked to end; the page text has no window to go to.
void StarteKonsole(std::string_view seite, Rueckrufe r);
// Page scripts have nowhere to run without a window.
void KonsolenJS(const std::string& skript);
// Asks the running shell to end (the page's "schliessen").
void BeendeKonsole();

}  // namespace quenza::app
