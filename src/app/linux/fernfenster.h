#pragma once
// The program's side of its window, which runs in a process of its own (quenza-fenster): GTK
// and WebKit never load into the program that holds the session. The program keeps its name on
// the session bus (GApplication: a second start hands its link over to it), starts the window
// process with one end of a socket pair and talks to it in lines (fensterdraht.h).
// The main thread runs a GLib loop in `Starte`; the other functions may be called from any thread
// and return at once.
// If the window process ends, however it ends, the program ends the session as when the window
// was closed; if the program ends, the window process sees its socket close and ends too.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/fensterdraht.h"
#include "app/konsole.h"
#include "basis/ergebnis.h"
#include "basis/sperre.h"

using GApplication = struct _GApplication;
using GMainLoop = struct _GMainLoop;

namespace quenza::app {

enum class Anmeldung {
  KeinFenster,    // no display, no application bus or no window process: use the console shell
  Weitergegeben,  // the program already runs; the link (or a wake-up) went to it
  Erstes,         // this process is the program: go on and call `Starte`
};

// The window program: beside this program's own file (the build folder), else in
// ../libexec/quenza/ from there (the installed tree).
std::string FensterProgramm();

class Fernfenster {
 public:
  // Looks for a display, claims the program's name on the session bus (or hands the link to the
  // program that has it: `Weitergegeben`) and starts the window program `programm`, waiting
  // until it has opened the display. `fenster` is set for `Erstes` only. Main thread, before
  // anything else.
  static Anmeldung Melde(const std::string& link, const std::string& programm,
                         std::unique_ptr<Fernfenster>& fenster);
  ~Fernfenster();
  Fernfenster(const Fernfenster&) = delete;
  Fernfenster& operator=(const Fernfenster&) = delete;

  // Runs the main loop until the window is closed, the window process ends, `Beende` is called
  // or SIGINT/SIGTERM arrives. The window-closed callback has run on the main thread, and the
  // window process has ended, when this returns. Page messages and links reach their callbacks
  // on the main thread; those must not block. Lines read from `aktionen` (a descriptor, or -1)
  // count as messages of the page too, as in the console shell.
  void Starte(Rueckrufe r, int aktionen = -1);

  // A view script for the page; only the newest one not yet sent is kept.
  void JS(const std::string& skript);
  // 1: compact session window; 0: the normal window.
  void Modus(int modus);
  void NachVorn();
  // The page's "schliessen": ends the program as closing the window does.
  void Beende();
  // The window's name for the desktop's dialogs ("x11:…"/"wayland:…"); empty while there is none.
  std::string Kennung() const;
  // The clipboard through the window's toolkit (on Wayland a program reaches it only through a
  // window of its own): any thread but the main one; waits a bounded time for the window's
  // answer. Failures are sentences for the customer.
  basis::Ergebnis<std::string> LiesAblage();
  basis::Ergebnis<void> SetzeAblage(const std::string& text);

 private:
  struct Antwort;
  Fernfenster(GApplication* app, pid_t pid, int fd);
  // The window's answer; none when it did not come in time.
  std::optional<Meldung> frageAblage(Meldung frage);
  bool warteAufStart();
  void bearbeite(const std::string& zeile);
  void plane(std::function<void(Fernfenster&)> arbeit);
  void arbeite();
  void schreibe();
  void schliesse();
  void warteAufKind();
  friend struct FernfensterRufe;  // the main loop's callbacks

  GApplication* app_;
  pid_t pid_;
  int fd_;
  GMainLoop* schleife_ = nullptr;
  // Main thread only:
  Rueckrufe r_;
  bool gestartet_ = false;    // the window process has opened the display
  bool geschlossen_ = false;  // the window-closed callback has run
  Zeilenleser leser_;
  std::string ausgang_;         // the rest of a line not yet written
  unsigned schreibQuelle_ = 0;  // waits for room in the socket
  unsigned leseQuelle_ = 0;
  Zeilenleser aktionen_;  // lines from the descriptor given to `Starte`
  int aktionenFd_ = -1;
  unsigned aktionenQuelle_ = 0;

  mutable basis::Sperre mu_;
  std::deque<std::string> zeilen_ GUARDED_BY(mu_);      // lines to send, in order
  std::optional<std::string> ansicht_ GUARDED_BY(mu_);  // the newest view line not yet sent
  std::deque<std::function<void(Fernfenster&)>> arbeit_
      GUARDED_BY(mu_);  // work for the main thread
  unsigned leerlauf_ GUARDED_BY(mu_) =
      0;  // the idle source that takes the above, while one is planned
  bool vorbei_ GUARDED_BY(mu_) = false;  // the main loop has ended; nothing more is planned
  std::string kennung_ GUARDED_BY(mu_);
  bool zu_ GUARDED_BY(mu_) = false;  // the window has gone
  std::uint32_t naechsteFrage_ GUARDED_BY(mu_) = 0;
  std::map<std::uint32_t, std::shared_ptr<Antwort>> fragen_
      GUARDED_BY(mu_);  // clipboard requests waiting
};

}  // namespace quenza::app
