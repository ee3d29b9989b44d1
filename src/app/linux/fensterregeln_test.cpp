#include "app/linux/fensterregeln.h"

#include <gtest/gtest.h>

namespace quenza::app {
namespace {

TEST(Navigation, NurDieSeiteBleibtImFensterKlicksAufHttpsGehenInDenBrowser) {
  struct Fall {
    const char* uri;
    bool klick;
    Navigation erwartet;
  };
  const Fall faelle[] = {
      {"about:blank", false, Navigation::Zulassen},
      {"about:blank", true, Navigation::Zulassen},
      {"https://werkstatt.example/hilfe", true, Navigation::ImBrowser},
      // Not clicked (script, form, redirect): never leaves the page, not even to the browser.
      {"https://werkstatt.example/hilfe", false, Navigation::Ablehnen},
      {"http://werkstatt.example/", true, Navigation::Ablehnen},
      {"file:///etc/passwd", true, Navigation::Ablehnen},
      {"javascript:alert(1)", true, Navigation::Ablehnen},
      {"data:text/html,<b>x</b>", false, Navigation::Ablehnen},
      {"about:blank#anker", false, Navigation::Ablehnen},
      {"about:blankx", false, Navigation::Ablehnen},
      {"HTTPS://werkstatt.example/", true, Navigation::Ablehnen},
      {"https://", true, Navigation::Ablehnen},
      {"", false, Navigation::Ablehnen},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(EntscheideNavigation(f.uri, f.klick), f.erwartet) << f.uri << " klick=" << f.klick;
  }
}

TEST(FensterRahmen, DerRahmenLandetGanzInDerArbeitsflaecheKompaktUntenRechtsNormalMittig) {
  // A second monitor to the right of the first, with a panel at its top; a frame of 5 pixels
  // with a 40-pixel title bar; a menu bar of 25 pixels above the page.
  const Flaeche zweiter{1920, 30, 1280, 770};
  const Raender rand{5, 5, 40, 5};
  const Flaeche menue{0, 0, 0, 25};
  struct Fall {
    const char* was;
    int modus;
    Flaeche flaeche;
    Raender rand;
    Flaeche zusatz;
    Rahmen erwartet;
  };
  const Fall faelle[] = {
      // The frame's right edge 20 pixels left of the work area's (1920 + 1280 - 20 - 370), its
      // bottom edge 20 pixels above it (30 + 770 - 20 - 590).
      {"kompakt", 1, zweiter, rand, menue, {360, 520, 2810, 190, true}},
      {"normal",
       0,
       zweiter,
       rand,
       menue,
       {440, 640, 1920 + (1280 - 450) / 2, 30 + (770 - 710) / 2, false}},
      {"ohne Rahmen", 1, zweiter, {}, {}, {360, 520, 2820, 260, true}},
      {"jeder andere Modus: normal", 7, zweiter, {}, {}, {440, 640, 2340, 95, false}},
      // A netbook: the normal page loses height until the frame fits, from the top edge on.
      {"niedrig", 0, {0, 27, 1024, 573}, rand, menue, {440, 503, 287, 27, false}},
      {"niedrig kompakt", 1, {0, 27, 1024, 573}, rand, menue, {360, 483, 634, 27, true}},
      // Too small for any page: the smallest one, with its title bar at the top-left corner.
      {"winzig", 0, {100, 50, 200, 150}, rand, menue, {240, 240, 100, 50, false}},
      // No work area known: the full size at its origin.
      {"unbekannt", 1, {}, rand, menue, {360, 520, 0, 0, true}},
  };
  for (const auto& f : faelle) {
    const Rahmen r = FensterRahmen(f.modus, f.flaeche, f.rand, f.zusatz);
    EXPECT_EQ(r.breite, f.erwartet.breite) << f.was;
    EXPECT_EQ(r.hoehe, f.erwartet.hoehe) << f.was;
    EXPECT_EQ(r.x, f.erwartet.x) << f.was;
    EXPECT_EQ(r.y, f.erwartet.y) << f.was;
    EXPECT_EQ(r.kompakt, f.erwartet.kompakt) << f.was;
  }
}

}  // namespace
}  // namespace quenza::app
