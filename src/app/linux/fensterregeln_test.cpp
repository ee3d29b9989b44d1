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

TEST(FensterRahmen, KompaktUntenRechtsAufDemBildschirmDesFenstersNormalMittig) {
  // A second monitor to the right of the first, with a panel at its top.
  const Flaeche zweiter{1920, 30, 1280, 770};
  const Rahmen k = FensterRahmen(1, zweiter);
  EXPECT_EQ(k.breite, 360);
  EXPECT_EQ(k.hoehe, 520);
  EXPECT_EQ(k.x, 1920 + 1280 - 20);
  EXPECT_EQ(k.y, 30 + 770 - 20);
  EXPECT_TRUE(k.kompakt);

  const Rahmen n = FensterRahmen(0, zweiter);
  EXPECT_EQ(n.breite, 440);
  EXPECT_EQ(n.hoehe, 640);
  EXPECT_EQ(n.x, 1920 + 640);
  EXPECT_EQ(n.y, 30 + 385);
  EXPECT_FALSE(n.kompakt);
}

}  // namespace
}  // namespace quenza::app
