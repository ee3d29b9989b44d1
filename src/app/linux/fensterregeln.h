#pragma once
// The window shell's decisions that do not need the toolkit: what the web view may load and
// where the window goes in each mode.
#include <string_view>

namespace quenza::app {

enum class Navigation { Zulassen, ImBrowser, Ablehnen };

// The view only ever shows the embedded page ("about:blank"). An https link the customer clicks
// opens in the system browser; everything else is refused, so outside content shown in the page
// can never replace it.
Navigation EntscheideNavigation(std::string_view uri, bool linkGeklickt);

struct Flaeche {
  int x = 0, y = 0, breite = 0, hoehe = 0;
};

// Size of the page area and the point the window is placed by: its bottom-right corner for the
// compact window (so it sits 20 pixels from the work area's right and bottom edges whatever the
// frame adds), its centre for the normal window.
struct Rahmen {
  int breite = 0, hoehe = 0;
  int x = 0, y = 0;
  bool kompakt = false;  // also: stays above other windows and on every desktop
};

// modus 1: compact session window; anything else: the normal window.
Rahmen FensterRahmen(int modus, Flaeche arbeitsflaeche);

}  // namespace quenza::app
