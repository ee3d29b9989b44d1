// For the window tests: the real window shell with the real page, driven line by line from
// standard input instead of by a session (a session reaches the compact form only with a
// connected workshop).
//   modus <n>      the window form (FensterModus)
//   js <script>    evaluated in the page
//   ende           ends the program as closing the window does
// The end of the input ends it too. What the page sends goes to standard output, one line each
// ("seite: <text>"), and "zu" once the window-closed callback has run.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "app/linux/fenster.h"
#include "app/seite.h"

namespace {

void schreibe(const std::string& zeile) {
  std::fputs((zeile + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void lies() {
  std::string zeile;
  while (std::getline(std::cin, zeile)) {
    if (zeile.starts_with("modus ")) {
      quenza::app::FensterModus(std::atoi(zeile.c_str() + 6));
    } else if (zeile.starts_with("js ")) {
      quenza::app::FensterJS(zeile.substr(3));
    } else if (zeile == "ende") {
      break;
    }
  }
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
  // Not joined: it may still wait for input when the window was closed some other way.
  std::thread(lies).detach();
  StarteFenster(SeitenText(), r);
  return 0;
}
