#include "plattform/linux/x11/x11_ablage.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "basis/protokoll.h"
#include "basis/text.h"

namespace quenza::plattform {

namespace {

// What a caller waits for; guarded by the bell's mutex.
struct Antwort {
  basis::Wecker wecker;
  bool fertig = false;
  bool aufgegeben = false;  // the caller stopped waiting: the result goes nowhere
  std::string text;
};

struct Auftrag {
  enum Art { Lesen, Setzen, Uebergeben } art = Lesen;
  std::string text;
  std::shared_ptr<Antwort> antwort;
};

// An incremental transfer to another program, fed each time it deletes the property.
struct Ausgang {
  Window an = 0;
  Atom eigenschaft = 0;
  Atom typ = 0;
  std::shared_ptr<const std::string> daten;
  std::size_t weiter = 0;
  basis::Zeitpunkt zuletzt;  // the last piece taken
};

// The read in progress.
struct Lesen {
  std::shared_ptr<Antwort> antwort;
  Atom ziel = 0;  // UTF8_STRING first, then STRING
  Time zeit = CurrentTime;
  bool stueckweise = false;
  Atom typ = 0;
  std::string daten;
};

std::string ausLatin1(std::string_view s) {
  std::string u;
  for (unsigned char c : s) basis::KodiereUtf8(c, u);
  return u;
}

// Characters beyond Latin-1 have no STRING form: they become "?".
std::string zuLatin1(std::string_view s) {
  std::string l;
  while (!s.empty()) {
    const auto z = basis::DekodiereUtf8(s);
    l.push_back(z.cp <= 0xFF ? static_cast<char>(z.cp) : '?');
    s.remove_prefix(z.laenge);
  }
  return l;
}

bool aufgegeben(Antwort& a) {
  std::lock_guard g(a.wecker.m);
  return a.aufgegeben;
}

void beantworte(const std::shared_ptr<Antwort>& a, std::string text) {
  {
    std::lock_guard g(a->wecker.m);
    if (a->aufgegeben) return;
    a->fertig = true;
    a->text = std::move(text);
  }
  a->wecker.Laeute();
}

}  // namespace

struct X11Ablage::Innen {
  Innen(Display* d, basis::Uhr& u, AblageWahl w) : dpy(d), uhr(u), wahl(w) {
    const Window wurzel = DefaultRootWindow(dpy);
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    fenster = XCreateWindow(dpy, wurzel, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &a);
    const auto atom = [&](const char* n) { return XInternAtom(dpy, n, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    utf8 = atom("UTF8_STRING");
    textPlain = atom("text/plain;charset=utf-8");
    incr = atom("INCR");
    ziel = atom("QUENZA_ABLAGE");
    uhrAtom = atom("QUENZA_ZEIT");
    manager = atom("CLIPBOARD_MANAGER");
    saveTargets = atom("SAVE_TARGETS");
    sichern = atom("QUENZA_SICHERN");
    long max = XExtendedMaxRequestSize(dpy);
    if (max <= 0) max = XMaxRequestSize(dpy);
    // A ChangeProperty request has a 24-byte head; keep some room besides.
    const std::size_t server = static_cast<std::size_t>(max) * 4 - 1024;
    stueck = wahl.stueck ? std::min(wahl.stueck, server) : server;
    wach = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XSync(dpy, False);
    faden = std::thread([this] { lauf(); });
  }

  ~Innen() {
    auftrag(Auftrag::Uebergeben, {}, wahl.uebergabe);
    {
      std::lock_guard g(mu);
      ende = true;
    }
    wecke();
    faden.join();
    for (auto& a : auftraege)
      if (a.antwort) beantworte(a.antwort, {});
    XDestroyWindow(dpy, fenster);
    XCloseDisplay(dpy);
    close(wach);
  }

  void wecke() {
    const std::uint64_t eins = 1;
    [[maybe_unused]] auto n = write(wach, &eins, sizeof eins);
  }

  std::string auftrag(Auftrag::Art art, const std::string& text, basis::Dauer frist) {
    auto a = std::make_shared<Antwort>();
    {
      std::lock_guard g(mu);
      auftraege.push_back({art, text, a});
    }
    wecke();
    const auto bis = uhr.Jetzt() + frist;
    while (true) {
      {
        std::lock_guard g(a->wecker.m);
        if (a->fertig) return std::move(a->text);
        if (uhr.Jetzt() >= bis) {
          a->aufgegeben = true;
          break;
        }
      }
      uhr.Schlafe(a->wecker, bis);
    }
    wecke();  // lets the thread drop the abandoned read
    return {};
  }

  // --- everything below runs on the thread only

  void lauf() {
    const int xfd = ConnectionNumber(dpy);
    while (true) {
      std::deque<Auftrag> neu;
      {
        std::lock_guard g(mu);
        if (ende) break;
        if (!lesen) {
          // A read holds back later orders, so that they keep their order.
          if (!auftraege.empty()) {
            neu.push_back(std::move(auftraege.front()));
            auftraege.pop_front();
          }
        }
      }
      // Before the orders, so that an answered order shows stalled transfers given up.
      raeumeAus();
      for (auto& a : neu) fuehreAus(a);
      if (lesen && aufgegeben(*lesen->antwort)) {
        // Not under the answer's lock: dropping the read may free the answer.
        XDeleteProperty(dpy, fenster, ziel);
        lesen.reset();
      }
      while (XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        behandle(e);
      }
      XFlush(dpy);
      // A flush that had to wait may have read events into the queue: poll() would not see them.
      if (XQLength(dpy) > 0) continue;
      {
        std::lock_guard g(mu);
        if (ende) break;
        if (!lesen && !auftraege.empty()) continue;
      }
      pollfd p[2] = {{xfd, POLLIN, 0}, {wach, POLLIN, 0}};
      if (poll(p, 2, raeumeAus()) < 0 && errno != EINTR) {
        basis::Protokoll("Zwischenablage: poll fehlgeschlagen.");
        break;
      }
      if (p[1].revents & POLLIN) {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = read(wach, &n, sizeof n);
      }
    }
    if (lesen) beantworte(lesen->antwort, {});
    lesen.reset();
    if (uebergabe) beantworte(uebergabe, {});
    uebergabe.reset();
  }

  // A server timestamp, as the selection rules want instead of CurrentTime: the time of a
  // property change on our own window.
  Time serverZeit() {
    XChangeProperty(dpy, fenster, uhrAtom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XIfEvent(
        dpy, &e,
        [](Display*, XEvent* e, XPointer p) -> Bool {
          auto* self = reinterpret_cast<Innen*>(p);
          return e->type == PropertyNotify && e->xproperty.window == self->fenster &&
                 e->xproperty.atom == self->uhrAtom;
        },
        reinterpret_cast<XPointer>(this));
    return e.xproperty.time;
  }

  void fuehreAus(Auftrag& a) {
    if (a.art == Auftrag::Uebergeben) return uebergib(std::move(a.antwort));
    if (a.art == Auftrag::Setzen) {
      eigen = std::make_shared<const std::string>(std::move(a.text));
      eigenZeit = serverZeit();
      XSetSelectionOwner(dpy, clipboard, fenster, eigenZeit);
      if (XGetSelectionOwner(dpy, clipboard) != fenster) {
        basis::Protokoll("Zwischenablage: konnte nicht übernommen werden.");
        eigen.reset();
      }
      beantworte(a.antwort, {});
      return;
    }
    const Window besitzer = XGetSelectionOwner(dpy, clipboard);
    if (besitzer == None) return beantworte(a.antwort, {});
    if (besitzer == fenster && eigen) return beantworte(a.antwort, *eigen);
    lesen.emplace();
    lesen->antwort = std::move(a.antwort);
    frage(utf8);
  }

  // Asks the clipboard manager to copy our text; answered when it says it has (or cannot).
  void uebergib(std::shared_ptr<Antwort> antwort) {
    if (!eigen || XGetSelectionOwner(dpy, clipboard) != fenster ||
        XGetSelectionOwner(dpy, manager) == None)
      return beantworte(antwort, {});
    // The text targets only: TIMESTAMP and TARGETS are ours alone.
    const Atom liste[] = {utf8, textPlain, XA_STRING};
    XChangeProperty(dpy, fenster, sichern, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(liste), std::size(liste));
    uebergabe = std::move(antwort);
    XConvertSelection(dpy, manager, saveTargets, sichern, fenster, serverZeit());
  }

  void frage(Atom typ) {
    lesen->ziel = typ;
    lesen->zeit = serverZeit();
    XDeleteProperty(dpy, fenster, ziel);
    XConvertSelection(dpy, clipboard, typ, ziel, fenster, lesen->zeit);
  }

  void fertig(std::string text) {
    beantworte(lesen->antwort, std::move(text));
    lesen.reset();
  }

  // Reads and deletes our property; nothing when it is missing.
  std::optional<std::pair<Atom, std::string>> holeEigenschaft() {
    std::string daten;
    Atom typ = None;
    long versatz = 0;
    while (true) {
      Atom t = None;
      int format = 0;
      unsigned long n = 0, rest = 0;
      unsigned char* d = nullptr;
      // Whole property in one reply where possible; replies are not bound by the request size.
      if (XGetWindowProperty(dpy, fenster, ziel, versatz, 1 << 24, False, AnyPropertyType, &t,
                             &format, &n, &rest, &d) != Success)
        return std::nullopt;
      if (t == None) {
        if (d) XFree(d);
        return std::nullopt;
      }
      typ = t;
      const std::size_t einheit =
          format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (format == 8) daten.append(reinterpret_cast<const char*>(d), n);
      if (d) XFree(d);
      const std::size_t bytes = n * (format == 32 ? 4 : einheit);
      versatz += static_cast<long>(bytes / 4);
      if (rest == 0 || bytes == 0) break;
    }
    XDeleteProperty(dpy, fenster, ziel);
    return std::pair{typ, std::move(daten)};
  }

  std::string alsText(Atom typ, const std::string& daten) {
    return typ == XA_STRING ? ausLatin1(daten) : basis::GueltigesUtf8(daten);
  }

  void behandle(const XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        return bediene(e.xselectionrequest);
      case SelectionClear:
        // A clear from before we took it again is stale.
        if (e.xselectionclear.selection == clipboard && e.xselectionclear.window == fenster &&
            (e.xselectionclear.time == CurrentTime || e.xselectionclear.time >= eigenZeit))
          eigen.reset();
        return;
      case SelectionNotify:
        if (e.xselection.selection == manager) {
          if (e.xselection.requestor == fenster && e.xselection.target == saveTargets &&
              uebergabe) {
            if (e.xselection.property == None)
              basis::Protokoll("Zwischenablage: die Ablageverwaltung nahm den Text nicht an.");
            beantworte(uebergabe, {});
            uebergabe.reset();
          }
          return;
        }
        return angekommen(e.xselection);
      case PropertyNotify:
        if (e.xproperty.window == fenster) return stueckAngekommen(e.xproperty);
        if (e.xproperty.state == PropertyDelete)
          return weiter(e.xproperty.window, e.xproperty.atom);
        return;
      case DestroyNotify:
        std::erase_if(ausgaenge, [&](const Ausgang& a) { return a.an == e.xdestroywindow.window; });
        return;
      default:
        return;
    }
  }

  // Some owners answer with CurrentTime instead of the time of the request; taken as well.
  void angekommen(const XSelectionEvent& s) {
    if (!lesen || lesen->stueckweise || s.requestor != fenster || s.selection != clipboard ||
        s.target != lesen->ziel || (s.time != lesen->zeit && s.time != CurrentTime))
      return;
    if (s.property == None) {
      if (lesen->ziel == utf8) return frage(XA_STRING);
      return fertig({});
    }
    auto p = holeEigenschaft();
    if (!p) return fertig({});
    if (p->first == incr) {
      // Deleting the property (done above) asks the owner for the first piece.
      lesen->stueckweise = true;
      return;
    }
    fertig(alsText(p->first, p->second));
  }

  void stueckAngekommen(const XPropertyEvent& p) {
    if (!lesen || !lesen->stueckweise || p.atom != ziel || p.state != PropertyNewValue) return;
    auto s = holeEigenschaft();
    if (!s) return;
    if (s->second.empty()) return fertig(alsText(lesen->typ, lesen->daten));
    lesen->typ = s->first;
    lesen->daten += s->second;
  }

  void bediene(const XSelectionRequestEvent& r) {
    XEvent e{};
    XSelectionEvent& n = e.xselection;
    n.type = SelectionNotify;
    n.display = dpy;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    // Old clients give no property: the target's name is used then.
    const Atom p = r.property == None ? r.target : r.property;
    const bool unseres = eigen && r.selection == clipboard && r.owner == fenster &&
                         (r.time == CurrentTime || r.time >= eigenZeit);
    if (unseres) {
      if (r.target == targets) {
        const Atom liste[] = {targets, timestamp, utf8, textPlain, XA_STRING};
        XChangeProperty(dpy, r.requestor, p, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(liste), std::size(liste));
        n.property = p;
      } else if (r.target == timestamp) {
        const long t = static_cast<long>(eigenZeit);
        XChangeProperty(dpy, r.requestor, p, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        n.property = p;
      } else if (r.target == utf8 || r.target == textPlain) {
        sende(r.requestor, p, r.target, eigen);
        n.property = p;
      } else if (r.target == XA_STRING) {
        sende(r.requestor, p, XA_STRING, std::make_shared<const std::string>(zuLatin1(*eigen)));
        n.property = p;
      }
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, &e);
  }

  void sende(Window an, Atom p, Atom typ, std::shared_ptr<const std::string> daten) {
    if (daten->size() <= stueck) {
      XChangeProperty(dpy, an, p, typ, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(daten->data()),
                      static_cast<int>(daten->size()));
      return;
    }
    // Too big for one request: announce the size, then one piece per deletion by the receiver.
    XSelectInput(dpy, an, PropertyChangeMask | StructureNotifyMask);
    const long groesse = static_cast<long>(daten->size());
    XChangeProperty(dpy, an, p, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&groesse), 1);
    std::erase_if(ausgaenge, [&](const Ausgang& a) { return a.an == an && a.eigenschaft == p; });
    ausgaenge.push_back({an, p, typ, std::move(daten), 0, uhr.Jetzt()});
  }

  // Drops the transfers whose receiver stopped taking pieces (it would keep the text and the
  // window's events forever); the milliseconds until the next may expire, -1 for none.
  int raeumeAus() {
    const auto jetzt = uhr.Jetzt();
    std::vector<Window> fertig;
    std::erase_if(ausgaenge, [&](const Ausgang& a) {
      if (jetzt - a.zuletzt < wahl.stillstand) return false;
      fertig.push_back(a.an);
      return true;
    });
    for (const Window w : fertig) vergiss(w);
    if (ausgaenge.empty()) return -1;
    basis::Zeitpunkt naechster = basis::Zeitpunkt::max();
    for (const auto& a : ausgaenge) naechster = std::min(naechster, a.zuletzt + wahl.stillstand);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(naechster - jetzt).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
  }

  // Stops listening to a window once no transfer to it is left.
  void vergiss(Window an) {
    if (std::none_of(ausgaenge.begin(), ausgaenge.end(),
                     [&](const Ausgang& a) { return a.an == an; }))
      XSelectInput(dpy, an, NoEventMask);
  }

  void weiter(Window an, Atom p) {
    auto it = std::find_if(ausgaenge.begin(), ausgaenge.end(),
                           [&](const Ausgang& a) { return a.an == an && a.eigenschaft == p; });
    if (it == ausgaenge.end()) return;
    const std::size_t n = std::min(stueck, it->daten->size() - it->weiter);
    XChangeProperty(dpy, an, p, it->typ, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->daten->data() + it->weiter),
                    static_cast<int>(n));
    it->weiter += n;
    it->zuletzt = uhr.Jetzt();
    // The empty piece just written ends the transfer.
    if (n == 0) {
      ausgaenge.erase(it);
      vergiss(an);
    }
  }

  Display* const dpy;
  basis::Uhr& uhr;
  const AblageWahl wahl;
  Window fenster = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, textPlain = 0, incr = 0, ziel = 0,
       uhrAtom = 0, manager = 0, saveTargets = 0, sichern = 0;
  std::size_t stueck = 0;
  int wach = -1;

  std::mutex mu;  // guards ende and auftraege
  bool ende = false;
  std::deque<Auftrag> auftraege;

  // The thread's own.
  std::shared_ptr<const std::string> eigen;  // our text while we own the selection
  Time eigenZeit = CurrentTime;
  std::vector<Ausgang> ausgaenge;
  std::optional<Lesen> lesen;
  std::shared_ptr<Antwort> uebergabe;  // the hand-over to the clipboard manager in progress

  std::thread faden;
};

std::unique_ptr<X11Ablage> X11Ablage::oeffne(const std::string& anzeige, basis::Uhr& uhr,
                                             AblageWahl wahl) {
  bereiteXlibVor();
  Display* dpy = XOpenDisplay(anzeige.c_str());
  if (!dpy) return nullptr;
  return std::unique_ptr<X11Ablage>(new X11Ablage(std::make_unique<Innen>(dpy, uhr, wahl)));
}

X11Ablage::X11Ablage(std::unique_ptr<Innen> innen) : innen_(std::move(innen)) {}
X11Ablage::~X11Ablage() = default;

void X11Ablage::setze(const std::string& text) {
  innen_->auftrag(Auftrag::Setzen, text, innen_->wahl.warten);
}
std::string X11Ablage::lies() {
  return innen_->auftrag(Auftrag::Lesen, {}, innen_->wahl.warten);
}

}  // namespace quenza::plattform
