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

// What the window manager's frame adds on each side of the window (_NET_FRAME_EXTENTS).
struct Raender {
  int links = 0, rechts = 0, oben = 0, unten = 0;
  bool operator==(const Raender&) const = default;
};

// The size of the page area, and where the frame's top-left corner goes: the compact window's
// frame ends 20 pixels from the work area's right and bottom edges, the normal window's frame
// is centred in it. Neither ever reaches past the work area's top or left edge, and on a work
// area too small for it the page area shrinks so that the whole frame fits.
struct Rahmen {
  int breite = 0, hoehe = 0;
  int x = 0, y = 0;
  bool kompakt = false;  // also: stays above other windows and on every desktop
};

// modus 1: compact session window; anything else: the normal window. `zusatz`: what the window
// adds to the page area (a menu bar). An empty work area (none known) keeps the full size.
Rahmen FensterRahmen(int modus, Flaeche arbeitsflaeche, Raender rand = {}, Flaeche zusatz = {});

}  // namespace quenza::app
