// quenza-fenster: the window of Quenza in a process of its own, so that GTK and WebKit never
// load into the program that holds the session. Started by quenza with its end of a socket pair
// as descriptor 3 (fensterdraht.h); ends when the window is closed and quenza has ended the
// session, or as soon as quenza is gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/fensterdraht.h"
#include "app/konsole.h"
#include "app/linux/fenster.h"
#include "app/seite.h"
#include "basis/ergebnis.h"
#include "basis/protokoll.h"
#include "basis/sperre.h"

namespace {

using namespace quenza::app;

constexpr int kDraht = 3;

// What the page shows instead of a view it could not get: never an older state, which might say
// that nobody is connected while the technician is.
constexpr const char* kSichereSeite =
    "document.body.className='';var a=document.getElementById('app');if(a)a.innerHTML="
    "'<div class=\"inhalt\"><div class=\"mitte\" id=\"gestoert\"><h1>Anzeige gestört</h1>"
    "<p>Quenza konnte den Stand der Sitzung nicht mehr anzeigen. Die Sitzung wird deshalb "
    "beendet; die Werkstatt hat keinen Zugriff mehr.</p></div></div>';";

constexpr const char* kKeineAblage =
    "Die Zwischenablage ist über das Quenza-Fenster nicht erreichbar.";

// The clipboard through the window's toolkit; both are called off the main thread and return
// within a bounded time. Empty: this window serves no clipboard.
struct Ablage {
  std::function<quenza::basis::Ergebnis<std::string>()> lies;
  std::function<quenza::basis::Ergebnis<void>(const std::string&)> setze;
};

// Answers quenza's clipboard requests on a thread of its own, in order: the toolkit's clipboard
// is served by the main thread, which must not wait for itself.
class Ablagedienst {
 public:
  Ablagedienst(Ablage a, std::function<void(const Meldung&)> antworte)
      : a_(std::move(a)), antworte_(std::move(antworte)), faden_([this] { lauf(); }) {}
  ~Ablagedienst() {
    {
      quenza::basis::Gesperrt l(mu_);
      ende_ = true;
    }
    cv_.WeckeAlle();
    faden_.join();
  }
  void frage(Meldung m) {
    {
      quenza::basis::Gesperrt l(mu_);
      offen_.push_back(std::move(m));
    }
    cv_.WeckeAlle();
  }

 private:
  void lauf() {
    for (;;) {
      Meldung m;
      {
        quenza::basis::Gesperrt l(mu_);
        while (!ende_ && offen_.empty()) cv_.Warte(l);
        if (ende_) return;
        m = std::move(offen_.front());
        offen_.pop_front();
      }
      Meldung antwort{Art::Ablage};
      antwort.id = m.id;
      if (m.art == Art::AblageLies) {
        auto r = a_.lies ? a_.lies() : quenza::basis::Fehler(kKeineAblage);
        if (r.ok()) {
          antwort.text = std::move(*r);
        } else {
          antwort.fehler = r.fehler();
        }
      } else {
        const auto r = a_.setze ? a_.setze(m.text) : quenza::basis::Fehler(kKeineAblage);
        if (!r.ok()) antwort.fehler = r.fehler();
      }
      antworte_(antwort);
    }
  }

  Ablage a_;
  std::function<void(const Meldung&)> antworte_;
  quenza::basis::Sperre mu_;
  quenza::basis::Bedingung cv_;
  std::deque<Meldung> offen_ GUARDED_BY(mu_);
  bool ende_ GUARDED_BY(mu_) = false;
  std::thread faden_;  // last: starts once the rest is there
};

struct Fensterprozess {
  // quenza closed its end: nothing more to say or wait for
  std::atomic<bool> programmFort = false;
  bool verwerfen = false;  // the window is closing: views have no page to go to
  guint quelle = 0;        // the main loop's watch on the socket
  Zeilenleser leser{[this](std::string z) { bearbeite(z); }, [this] { gestoert(); }};
  quenza::basis::Sperre sendeMu;  // the main thread and the clipboard's thread both answer
  std::unique_ptr<Ablagedienst> ablage;

  void sende(const Meldung& m) {
    const std::string zeile = DrahtZeile(m);
    quenza::basis::Gesperrt l(sendeMu);
    if (!programmFort && !SchreibeGanz(kDraht, zeile)) programmFort = true;
  }

  // A line too long to take may have been a view: the page must not go on showing the one
  // before it.
  void gestoert() {
    quenza::basis::Protokoll("Fenster: eine zu lange Zeile des Programms wurde verworfen.");
    if (verwerfen) return;
    FensterJS(kSichereSeite);
    sende({Art::Verworfen});
  }

  void bearbeite(const std::string& zeile) {
    const auto m = LiesDrahtZeile(zeile);
    if (!m || verwerfen) return;
    switch (m->art) {
      case Art::Js:
        FensterJS(m->text);
        break;
      case Art::Modus:
        FensterModus(m->modus);
        break;
      case Art::Vorn:
        NachVorn();
        break;
      case Art::AblageLies:
      case Art::AblageSetze:
        if (ablage) ablage->frage(*m);
        break;
      default:
        break;  // what only goes up
    }
  }

  // Main thread: takes what has arrived; false once quenza has gone.
  bool lies() {
    if (leser.Lies(kDraht)) return true;
    programmFort = true;
    return false;
  }

  // The customer closed the window: quenza ends the session, and the window stays until it
  // has (it closes its end then). What it still sends meanwhile has no page to go to.
  void zu() {
    sende({Art::Zu});
    verwerfen = true;
    while (!programmFort) {
      pollfd p{kDraht, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
      lies();
    }
  }
};

gboolean beimLesen(gint, GIOCondition, gpointer p) {
  auto* f = static_cast<Fensterprozess*>(p);
  if (f->lies()) return G_SOURCE_CONTINUE;
  f->quelle = 0;
  BeendeFenster();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  // Only as quenza's window: descriptor 3 must be its socket.
  int typ = 0;
  socklen_t n = sizeof typ;
  if (::getsockopt(kDraht, SOL_SOCKET, SO_TYPE, &typ, &n) != 0 || typ != SOCK_STREAM) {
    std::fputs("quenza-fenster ist das Fenster von quenza und wird von ihm gestartet.\n", stderr);
    return 2;
  }
  // Nothing the window starts (WebKit's processes, the browser) may keep quenza's socket open.
  ::fcntl(kDraht, F_SETFD, FD_CLOEXEC);
  ::fcntl(kDraht, F_SETFL, ::fcntl(kDraht, F_GETFL) | O_NONBLOCK);
  if (!OeffneAnzeige()) {
    quenza::basis::Protokoll("Fenster: keine Anzeige");
    return 1;
  }
  Fensterprozess f;
  f.ablage = std::make_unique<Ablagedienst>(Ablage{LiesFensterablage, SetzeFensterablage},
                                            [&f](const Meldung& m) { f.sende(m); });
  f.sende({Art::Gestartet});
  Rueckrufe r;
  r.nachricht = [&f](std::string text) { f.sende({Art::Seite, std::move(text)}); };
  r.kennung = [&f](std::string k) { f.sende({Art::Kennung, std::move(k)}); };
  r.zu = [&f] { f.zu(); };
  f.quelle = g_unix_fd_add(kDraht, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           beimLesen, &f);
  StarteFenster(SeitenText(), std::move(r));
  if (f.quelle) g_source_remove(f.quelle);
  f.ablage.reset();
  return 0;
}
