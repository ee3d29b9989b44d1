#include "app/linux/fensterregeln.h"

#include <algorithm>

namespace quenza::app {

Navigation EntscheideNavigation(std::string_view uri, bool linkGeklickt) {
  if (linkGeklickt && uri.starts_with("https://") && uri.size() > 8) return Navigation::ImBrowser;
  return uri == "about:blank" ? Navigation::Zulassen : Navigation::Ablehnen;
}

Rahmen FensterRahmen(int modus, Flaeche a, Raender rand, Flaeche zusatz) {
  constexpr int kRand = 20;
  // Below this the page is no use any more; a smaller work area gets the top-left corner.
  constexpr int kMindestBreite = 240, kMindestHoehe = 240;
  const bool kompakt = modus == 1;
  Rahmen r{kompakt ? 360 : 440, kompakt ? 520 : 640, a.x, a.y, kompakt};
  const int abstand = kompakt ? kRand : 0;
  const int aussenBreite = rand.links + rand.rechts + zusatz.breite;
  const int aussenHoehe = rand.oben + rand.unten + zusatz.hoehe;
  if (a.breite > 0 && a.hoehe > 0) {
    r.breite = std::max(kMindestBreite, std::min(r.breite, a.breite - abstand - aussenBreite));
    r.hoehe = std::max(kMindestHoehe, std::min(r.hoehe, a.hoehe - abstand - aussenHoehe));
  }
  const int breite = r.breite + aussenBreite, hoehe = r.hoehe + aussenHoehe;
  if (kompakt) {
    r.x = a.x + a.breite - abstand - breite;
    r.y = a.y + a.hoehe - abstand - hoehe;
  } else {
    r.x = a.x + (a.breite - breite) / 2;
    r.y = a.y + (a.hoehe - hoehe) / 2;
  }
  // The title bar stays reachable whatever else does not fit.
  r.x = std::max(r.x, a.x);
  r.y = std::max(r.y, a.y);
  return r;
}

}  // namespace quenza::app
