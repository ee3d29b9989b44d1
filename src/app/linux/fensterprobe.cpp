// For the window tests: the real window shell with the real page, driven line by line from
// standard input instead of by a session (a session reaches the compact form only with a
// connected workshop).
//   modus <n>      the window form (FensterModus)
//   js <script>    evaluated in the page
//   ende           ends the program as closing the window does
//   kennung        prints "kennung: <the window's name for the desktop's dialogs>"
// and, through the platform that the program would use with this window:
//   ablage-lies    prints "ablage: <text>" or "ablage-fehler: <reason>"
//   ablage-setze <text>   prints "ablage gesetzt" or "ablage-fehler: <reason>"
//   bildschirm     asks the desktop for the screen (FrageBildschirm)
// The end of the input ends it too. What the page sends goes to standard output, one line each
// ("seite: <text>"), and "zu" once the window-closed callback has run.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/linux/fenster.h"
#include "app/seite.h"
#include "plattform/linux/linux.h"

namespace {

// The window's name for the desktop's dialogs, as the window reports it.
std::mutex kennungMu;
std::string kennung;

std::string fensterKennung() {
  std::lock_guard l(kennungMu);
  return kennung;
}

void schreibe(const std::string& zeile) {
  std::fputs((zeile + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void lies() {
  using namespace quenza;
  // Made at the first command that needs it: the placement tests never do.
  std::unique_ptr<plattform::System> sys;
  const auto system = [&]() -> plattform::System& {
    if (!sys)
      sys = plattform::Neu(fensterKennung, {app::LiesFensterablage, app::SetzeFensterablage});
    return *sys;
  };
  std::string zeile;
  while (std::getline(std::cin, zeile)) {
    if (zeile == "kennung") {
      schreibe("kennung: " + fensterKennung());
    } else if (zeile == "ablage-lies") {
      const auto r = system().Zwischenablage();
      schreibe(r.ok() ? "ablage: " + *r : "ablage-fehler: " + r.fehler());
    } else if (zeile.starts_with("ablage-setze ")) {
      const auto r = system().SetzeZwischenablage(zeile.substr(13));
      schreibe(r.ok() ? std::string("ablage gesetzt") : "ablage-fehler: " + r.fehler());
    } else if (zeile == "bildschirm") {
      system().FrageBildschirm();
    } else if (zeile.starts_with("modus ")) {
      quenza::app::FensterModus(std::atoi(zeile.c_str() + 6));
    } else if (zeile.starts_with("js ")) {
      quenza::app::FensterJS(zeile.substr(3));
    } else if (zeile == "ende") {
      break;
    }
  }
  sys.reset();
  quenza::app::BeendeFenster();
}

}  // namespace

int main() {
  using namespace quenza::app;
  if (!OeffneAnzeige()) {
    schreibe("kein Fenster");
    return 2;
  }
  Rueckrufe r;
  r.link = [](std::string) {};
  r.nachricht = [](std::string n) { schreibe("seite: " + n); };
  r.zu = [] { schreibe("zu"); };
  r.kennung = [](std::string k) {
    std::lock_guard l(kennungMu);
    kennung = std::move(k);
  };
  // Not joined: it may still wait for input when the window was closed some other way.
  std::thread(lies).detach();
  StarteFenster(SeitenText(), r);
  return 0;
}
