#include "plattform/linux/x11/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "basis/protokoll.h"
#include "plattform/eingabe_logik.h"
#include "plattform/geometrie.h"
#include "plattform/linux/x11/x11_ablage.h"
#include "plattform/linux/x11/x11_aufnahme.h"
#include "plattform/monitore.h"
#include "plattform/wach.h"

namespace quenza::plattform {

namespace {

// Typing remaps spare keycodes, and a client looks a key up in the keyboard map only when it
// reads the event (fetching the map anew after a mapping change). So a keycode gets a new
// character only when this long has passed since it was last pressed: a client that lags
// behind by less still reads what was meant.
constexpr auto kWiederFrei = std::chrono::milliseconds(50);
// A program that answers _NET_WM_PING (GTK, Qt) says when it has read every key sent so far;
// then all spare keys are free at once. This long is waited for its answer.
constexpr auto kPingFrist = std::chrono::milliseconds(500);
// How long the layout's keys, read from the server, are trusted before they are read again.
constexpr auto kBelegungGilt = std::chrono::seconds(1);
// At most this many spare keycodes are taken; more characters stay mapped, fewer waits.
constexpr std::size_t kHoechstensErsatz = 160;

std::atomic<int> gemeldeteFehler{0};

// Xlib's default handler ends the process on any protocol error. Ours logs a few and goes on:
// every caller checks what it got back.
int xFehler(Display* dpy, XErrorEvent* e) {
  if (gemeldeteFehler.fetch_add(1) < 20) {
    char text[160] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text - 1);
    basis::Protokoll(std::string("X-Fehler: ") + text);
  }
  return 0;
}

// The EDID of the first of a monitor's outputs that has one; empty when none does.
std::vector<std::uint8_t> edidVon(Display* dpy, const XRRMonitorInfo& m) {
  const Atom edid = XInternAtom(dpy, "EDID", True);
  if (edid == None) return {};
  for (int i = 0; i < m.noutput; ++i) {
    Atom typ = None;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* d = nullptr;
    // 512 bytes: the base block and up to three extensions; the name is in the base block.
    if (XRRGetOutputProperty(dpy, m.outputs[i], edid, 0, 128, False, False, AnyPropertyType, &typ,
                             &format, &n, &rest, &d) != Success)
      continue;
    std::vector<std::uint8_t> bytes;
    if (d && format == 8) bytes.assign(d, d + n);
    if (d) XFree(d);
    if (!bytes.empty()) return bytes;
  }
  return {};
}

basis::Ergebnis<std::vector<Lage>> monitore(Display* dpy) {
  const Window wurzel = DefaultRootWindow(dpy);
  std::vector<Anschluss> anschluesse;
  int ereignis = 0, fehler = 0, n = 0;
  XRRMonitorInfo* m = nullptr;
  if (XRRQueryExtension(dpy, &ereignis, &fehler)) m = XRRGetMonitors(dpy, wurzel, True, &n);
  for (int i = 0; i < n; ++i) {
    char* name = m[i].name ? XGetAtomName(dpy, m[i].name) : nullptr;
    Lage l;
    l.ID = name && *name ? name : std::to_string(i);
    l.Name = l.ID;
    if (name) XFree(name);
    l.Breite = m[i].width;
    l.Hoehe = m[i].height;
    l.X = m[i].x;
    l.Y = m[i].y;
    l.PunktBreite = m[i].width;
    l.PunktHoehe = m[i].height;
    l.Haupt = m[i].primary;
    if (l.Breite > 0 && l.Hoehe > 0) anschluesse.push_back({std::move(l), edidVon(dpy, m[i])});
  }
  if (m) XRRFreeMonitors(m);
  std::vector<Lage> liste = OhneSpiegel(anschluesse);
  if (liste.empty()) {
    // No RandR monitors: the whole root window is the one screen.
    const int s = DefaultScreen(dpy);
    const double b = DisplayWidth(dpy, s), h = DisplayHeight(dpy, s);
    liste.push_back({"0", "Bildschirm", static_cast<std::int64_t>(b), static_cast<std::int64_t>(h),
                     0, 0, b, h, true});
  }
  bool haupt = false;
  for (const Lage& l : liste) haupt = haupt || l.Haupt;
  if (!haupt) {
    // No primary monitor set: the one at the root window's origin, else the first.
    auto it = std::find_if(liste.begin(), liste.end(),
                           [](const Lage& l) { return l.X == 0 && l.Y == 0; });
    (it != liste.end() ? *it : liste.front()).Haupt = true;
  }
  return liste;
}

// The thin X calls of injected input. Runs only under the lock of `Eingabe`.
class XEingabe final : public Eingabeziel {
 public:
  XEingabe(Display* dpy, basis::Uhr& uhr) : dpy_(dpy), uhr_(uhr) {
    // Keycodes that are the position of an evdev key code (+8): then keys follow the
    // technician's physical key and the customer's layout, as on the technician's keyboard.
    evdev_ = XKeysymToKeycode(dpy_, XK_Up) == 111 && XKeysymToKeycode(dpy_, XK_a) == 38;
    int min = 0, max = 0, breite = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &breite);
    if (map) {
      // From the top, where keyboards leave the most room; kept in ascending order so that
      // neighbours can be remapped with one request.
      for (int kc = max; kc > min && ersatz_.size() < kHoechstensErsatz; --kc) {
        bool leer = true;
        for (int i = 0; i < breite; ++i) leer = leer && map[(kc - min) * breite + i] == NoSymbol;
        if (leer) ersatz_.push_back({static_cast<KeyCode>(kc), NoSymbol, {}});
      }
      XFree(map);
      std::reverse(ersatz_.begin(), ersatz_.end());
    }
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    netWmPing_ = XInternAtom(dpy_, "_NET_WM_PING", False);
  }

  ~XEingabe() override {
    // The spare keys go back to being empty.
    for (Ersatz& e : ersatz_) {
      if (e.ks == NoSymbol) continue;
      e.ks = NoSymbol;
      e.geaendert = true;
    }
    ordneZu();
    XSync(dpy_, False);
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }

  void bewege(double x, double y) override {
    XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    XFlush(dpy_);
  }

  void knopf(int k, bool unten, double x, double y, int) override {
    // X counts clicks in the receiving program; only the position and the button matter here.
    XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    static constexpr unsigned kXKnopf[3] = {1, 2, 3};
    XTestFakeButtonEvent(dpy_, kXKnopf[k], unten ? True : False, CurrentTime);
    XFlush(dpy_);
  }

  void rad(int sx, int sy) override {
    const auto klicke = [&](unsigned knopf, int n) {
      for (int i = 0; i < n; ++i) {
        XTestFakeButtonEvent(dpy_, knopf, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, knopf, False, CurrentTime);
      }
    };
    klicke(sy < 0 ? 4 : 5, std::abs(sy));
    klicke(sx < 0 ? 6 : 7, std::abs(sx));
    XFlush(dpy_);
  }

  void taste(const Taste& t, bool unten, unsigned) override {
    KeyCode kc = 0;
    if (evdev_ && t.Evdev > 0 && t.Evdev + 8 <= 255) kc = static_cast<KeyCode>(t.Evdev + 8);
    if (!kc && t.Keysym) kc = XKeysymToKeycode(dpy_, t.Keysym);
    if (!kc) return;
    XTestFakeKeyEvent(dpy_, kc, unten ? True : False, CurrentTime);
    XFlush(dpy_);
  }

  // A piece costs a few round trips, not two per character. A character that a key of the
  // layout gives (with or without Shift) is typed with that key: no mapping changes, so no
  // client can read it wrongly. Any other goes onto a spare keycode; the piece's new mappings
  // are sent with as few requests as there are runs of neighbouring keycodes, then every key is
  // pressed and released in order, then XSync.
  void zeichen(std::u32string_view text) override {
    lieBelegung();
    std::vector<Anschlag> folge;
    auto jetzt = uhr_.Jetzt();
    for (char32_t cp : text) {
      const KeySym ks = keysymFuer(cp);
      if (!ks) continue;
      if (const auto b = belegung_.find(ks); b != belegung_.end()) {
        folge.push_back(b->second);
        continue;
      }
      if (ersatz_.empty()) continue;
      auto it = std::find_if(ersatz_.begin(), ersatz_.end(), [&](auto& e) { return e.ks == ks; });
      if (it == ersatz_.end()) {
        // The spare key pressed longest ago takes the character, once that is long enough ago.
        it = std::min_element(ersatz_.begin(), ersatz_.end(),
                              [](auto& a, auto& b) { return a.benutzt < b.benutzt; });
        if (jetzt - it->benutzt < kWiederFrei) {
          sende(folge);
          if (fokusHatGelesen()) {
            for (Ersatz& e : ersatz_) e.benutzt = {};
          } else {
            basis::Wecker w;
            uhr_.Schlafe(w, it->benutzt + kWiederFrei);
          }
          jetzt = uhr_.Jetzt();
        }
        it->ks = ks;
        it->geaendert = true;
      }
      it->benutzt = jetzt;
      folge.push_back({it->kc, false});
    }
    sende(folge);
  }

  std::optional<std::pair<double, double>> zeiger() override {
    Window wurzel = 0, kind = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned maske = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &wurzel, &kind, &x, &y, &wx, &wy, &maske))
      return std::nullopt;
    return std::pair{double(x), double(y)};
  }

 private:
  Display* const dpy_;
  basis::Uhr& uhr_;
  bool evdev_ = false;
  struct Anschlag {
    KeyCode kc;
    bool umschalt;  // with Shift
  };

  // Which keysym each key of the layout gives in the keyboard's group and locks now, without
  // and with Shift; spare keycodes do not count.
  void lieBelegung() {
    const auto jetzt = uhr_.Jetzt();
    if (!xkb_ || jetzt - xkbStand_ > kBelegungGilt) {
      if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      xkbStand_ = jetzt;
      zustand_.reset();
    }
    XkbStateRec z{};
    if (!xkb_ || XkbGetState(dpy_, XkbUseCoreKbd, &z) != Success) {
      belegung_.clear();
      return;
    }
    const std::pair<int, unsigned> neu{z.group, z.locked_mods};
    if (zustand_ == neu) return;
    zustand_ = neu;
    belegung_.clear();
    const KeyCode umschalt = XKeysymToKeycode(dpy_, XK_Shift_L);
    for (const bool mitUmschalt : {false, true}) {
      if (mitUmschalt && !umschalt) break;
      const unsigned mods = z.locked_mods | (mitUmschalt ? ShiftMask : 0u);
      for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
        if (std::any_of(ersatz_.begin(), ersatz_.end(), [&](auto& e) { return e.kc == kc; }))
          continue;
        unsigned rest = 0;
        KeySym ks = NoSymbol;
        if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(kc), XkbBuildCoreState(mods, z.group),
                                 &rest, &ks) ||
            ks == NoSymbol)
          continue;
        belegung_.try_emplace(ks, Anschlag{static_cast<KeyCode>(kc), mitUmschalt});
      }
    }
    umschalt_ = umschalt;
  }

  struct Ersatz {
    KeyCode kc;
    KeySym ks;                 // what it holds now
    basis::Zeitpunkt benutzt;  // last pressed
    bool geaendert = false;    // ks is not yet on the server
  };

  // Sends the mapping changes, one request per run of neighbouring changed keycodes (unchanged
  // ones in between are sent again as they are).
  void ordneZu() {
    for (std::size_t i = 0; i < ersatz_.size();) {
      if (!ersatz_[i].geaendert) {
        ++i;
        continue;
      }
      std::size_t ende = i + 1, letzte = i;
      for (; ende < ersatz_.size() && ersatz_[ende].kc == ersatz_[ende - 1].kc + 1; ++ende)
        if (ersatz_[ende].geaendert) letzte = ende;
      std::vector<KeySym> syms;
      for (std::size_t j = i; j <= letzte; ++j) {
        syms.push_back(ersatz_[j].ks);
        syms.push_back(ersatz_[j].ks);
        ersatz_[j].geaendert = false;
      }
      XChangeKeyboardMapping(dpy_, ersatz_[i].kc, 2, syms.data(), static_cast<int>(letzte - i + 1));
      i = letzte + 1;
    }
  }

  // The window of the focus or the nearest one above it that takes _NET_WM_PING; 0 if none.
  Window pingFenster() {
    Window w = 0;
    int zurueck = 0;
    XGetInputFocus(dpy_, &w, &zurueck);
    const Window wurzel = DefaultRootWindow(dpy_);
    while (w != 0 && w != PointerRoot && w != wurzel) {
      Atom* p = nullptr;
      int n = 0;
      bool ja = false;
      if (XGetWMProtocols(dpy_, w, &p, &n)) {
        ja = std::find(p, p + n, netWmPing_) != p + n;
        XFree(p);
      }
      if (ja) return w;
      Window w0 = 0, eltern = 0, *kinder = nullptr;
      unsigned nk = 0;
      if (!XQueryTree(dpy_, w, &w0, &eltern, &kinder, &nk)) return 0;
      if (kinder) XFree(kinder);
      w = eltern;
    }
    return 0;
  }

  // Pings the program with the focus. A program reads its events in order, so its answer means
  // it has read, and looked up, every key sent before. False without an answer in time.
  bool fokusHatGelesen() {
    const Window ziel = pingFenster();
    if (!ziel) return false;
    const Window wurzel = DefaultRootWindow(dpy_);
    // The answer goes to the root window; listened for only meanwhile.
    XSelectInput(dpy_, wurzel, SubstructureNotifyMask);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = ziel;
    e.xclient.message_type = wmProtocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(netWmPing_);
    e.xclient.data.l[1] = static_cast<long>(++pingNr_);
    e.xclient.data.l[2] = static_cast<long>(ziel);
    XSendEvent(dpy_, ziel, False, NoEventMask, &e);
    XFlush(dpy_);
    const auto frist = std::chrono::steady_clock::now() + kPingFrist;
    bool beantwortet = false;
    while (!beantwortet) {
      if (!XPending(dpy_)) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            frist - std::chrono::steady_clock::now());
        if (rest.count() <= 0) break;
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(rest.count()) + 1);
        continue;
      }
      XNextEvent(dpy_, &e);
      beantwortet = e.type == ClientMessage && e.xclient.message_type == wmProtocols_ &&
                    static_cast<Atom>(e.xclient.data.l[0]) == netWmPing_ &&
                    e.xclient.data.l[1] == static_cast<long>(pingNr_);
    }
    XSelectInput(dpy_, wurzel, NoEventMask);
    XSync(dpy_, False);
    verwirf();
    return beantwortet;
  }

  // This connection asks for no events, but every client is told of mapping changes.
  void verwirf() {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }

  void sende(std::vector<Anschlag>& folge) {
    if (folge.empty()) return;
    ordneZu();
    bool umschalt = false;
    for (const Anschlag& a : folge) {
      if (a.umschalt != umschalt) {
        umschalt = a.umschalt;
        XTestFakeKeyEvent(dpy_, umschalt_, umschalt ? True : False, CurrentTime);
      }
      XTestFakeKeyEvent(dpy_, a.kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, a.kc, False, CurrentTime);
    }
    if (umschalt) XTestFakeKeyEvent(dpy_, umschalt_, False, CurrentTime);
    XSync(dpy_, False);
    verwirf();
    folge.clear();
  }

  // Spare keycodes in ascending order.
  std::vector<Ersatz> ersatz_;
  XkbDescPtr xkb_ = nullptr;  // the layout as last read
  basis::Zeitpunkt xkbStand_{};
  std::optional<std::pair<int, unsigned>> zustand_;  // group and locks `belegung_` is for
  std::unordered_map<KeySym, Anschlag> belegung_;
  KeyCode umschalt_ = 0;
  Atom wmProtocols_ = 0, netWmPing_ = 0;
  unsigned long pingNr_ = 0;
};

// What the X server owns: screens, input, clipboard and its screen saver. The rest is the base's.
class X11 final : public Schirme, public Steuerung, public Ablage, public Wache {
 public:
  X11(std::shared_ptr<Wache> grundWache, std::string anzeige, Display* schirmDpy,
      Display* eingabeDpy, basis::Uhr& uhr)
      : grundWache_(std::move(grundWache)),
        anzeige_(std::move(anzeige)),
        uhr_(uhr),
        schirmDpy_(schirmDpy),
        eingabeDpy_(eingabeDpy),
        schirme_([this] {
          std::lock_guard g(schirmMu_);
          return monitore(schirmDpy_);
        }),
        ziel_(eingabeDpy_, uhr),
        eingabe_(ziel_, uhr),
        ablage_(X11Ablage::oeffne(anzeige_, uhr)),
        wach_([this](bool an) { schalteWach(an); }) {}

  ~X11() override {
    eingabe_.lasseAllesLos();
    // Closing the connection ends a suspension of the screen saver that is still on.
    if (wachDpy_) XCloseDisplay(wachDpy_);
    XCloseDisplay(schirmDpy_);
  }

  // --- the desktop
  void Bewege(const std::string& schirm, double x, double y) override {
    if (auto p = schirme_.punkt(schirm, x, y)) eingabe_.bewege(p->first, p->second);
  }
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override { return schirme_.bildschirme(); }
  basis::Ergebnis<void> Kombination(const std::string& name) override {
    return eingabe_.kombination(name);
  }
  void LasseAllesLos() override { eingabe_.lasseAllesLos(); }
  void Maus(const std::string& schirm, int knopf, bool unten, double x, double y) override {
    if (auto p = schirme_.punkt(schirm, x, y)) eingabe_.maus(knopf, unten, p->first, p->second);
  }
  void Rad(double dx, double dy) override { eingabe_.rad(dx, dy); }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                            std::int64_t breiteMax) override {
    const auto l = schirme_.lage(schirm);
    if (!l) return basis::Fehler(kBildschirmWeg);
    const auto [b, h] = aufnahmeGroesse(l->Breite, l->Hoehe, breiteMax);
    return starteX11Aufnahme(anzeige_, *l, b, h, uhr_);
  }
  void Taste(const std::string& code, bool unten) override { eingabe_.taste(code, unten); }
  void Text(const std::string& text, const std::function<bool()>& weiter) override {
    eingabe_.text(text, weiter);
  }
  Zeigerort Zeiger(const std::string& schirm) override {
    const auto l = schirme_.lage(schirm);
    if (!l) return {};
    Window wurzel = 0, kind = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned maske = 0;
    {
      std::lock_guard g(schirmMu_);
      if (!XQueryPointer(schirmDpy_, DefaultRootWindow(schirmDpy_), &wurzel, &kind, &x, &y, &wx,
                         &wy, &maske))
        return {};
    }
    return zeigerAuf(*l, x, y);
  }

  // --- the clipboard and the screen saver
  basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) override {
    if (ablage_) ablage_->setze(text);
    return {};
  }
  // The screen saver of a bare X server, and the desktop's and the system's own (D-Bus).
  void WachHalten(bool an) override {
    wach_.setze(an);
    grundWache_->WachHalten(an);
  }
  basis::Ergebnis<std::string> Zwischenablage() override {
    return ablage_ ? ablage_->lies() : std::string();
  }

 private:
  // Runs under the lock of `wach_`. The suspension lasts while its connection stays open, so
  // that connection is kept until the end.
  void schalteWach(bool an) {
    if (!wachDpy_) {
      wachDpy_ = XOpenDisplay(anzeige_.c_str());
      int ereignis = 0, fehler = 0;
      if (wachDpy_ && !XScreenSaverQueryExtension(wachDpy_, &ereignis, &fehler)) {
        basis::Protokoll("Anzeige ohne Bildschirmschoner-Erweiterung: Wachhalten nicht möglich.");
      }
    }
    if (!wachDpy_) return;
    XScreenSaverSuspend(wachDpy_, an ? True : False);
    XFlush(wachDpy_);
  }

  // The input connection lives longer than everything that uses it.
  struct Schliesser {
    Display* dpy;
    ~Schliesser() { XCloseDisplay(dpy); }
  };

  const std::shared_ptr<Wache> grundWache_;
  const std::string anzeige_;
  basis::Uhr& uhr_;
  std::mutex schirmMu_;  // guards schirmDpy_
  Display* const schirmDpy_;
  Display* const eingabeDpy_;
  Schliesser eingabeZu_{eingabeDpy_};
  Schirmtabelle schirme_;
  XEingabe ziel_;
  Eingabe eingabe_;
  const std::unique_ptr<X11Ablage> ablage_;  // nothing when its own connection did not open
  Display* wachDpy_ = nullptr;               // opened at the first switch
  Wachschalter wach_;
};

}  // namespace

void bereiteXlibVor() {
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    XInitThreads();
    XSetErrorHandler(xFehler);
  });
}

std::unique_ptr<System> neuX11(std::unique_ptr<System>& grund, basis::Uhr& uhr) {
  const char* anzeige = std::getenv("DISPLAY");
  if (!anzeige || !*anzeige) return nullptr;
  bereiteXlibVor();
  Display* schirm = XOpenDisplay(anzeige);
  if (!schirm) return nullptr;
  Display* eingabe = XOpenDisplay(anzeige);
  int ereignis = 0, fehler = 0, haupt = 0, neben = 0;
  if (!eingabe || !XTestQueryExtension(eingabe, &ereignis, &fehler, &haupt, &neben)) {
    basis::Protokoll(std::string("Anzeige ") + anzeige + " ohne XTest: keine Eingabe möglich.");
    if (eingabe) XCloseDisplay(eingabe);
    XCloseDisplay(schirm);
    return nullptr;
  }
  std::shared_ptr<System> g = std::move(grund);
  auto x = std::make_shared<X11>(g, anzeige, schirm, eingabe, uhr);
  return Verbinde({x, g, x, x, x, g});
}

}  // namespace quenza::plattform
