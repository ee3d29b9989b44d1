#include "app/linux/fensterregeln.h"

namespace quenza::app {

Navigation EntscheideNavigation(std::string_view uri, bool linkGeklickt) {
  if (linkGeklickt && uri.starts_with("https://") && uri.size() > 8) return Navigation::ImBrowser;
  return uri == "about:blank" ? Navigation::Zulassen : Navigation::Ablehnen;
}

Rahmen FensterRahmen(int modus, Flaeche a) {
  constexpr int kRand = 20;
  if (modus == 1) {
    return {360, 520, a.x + a.breite - kRand, a.y + a.hoehe - kRand, true};
  }
  return {440, 640, a.x + a.breite / 2, a.y + a.hoehe / 2, false};
}

}  // namespace quenza::app
