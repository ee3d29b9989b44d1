#include "plattform/linux/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "basis/protokoll.h"
#include "plattform/eingabe_logik.h"
#include "plattform/geometrie.h"
#include "plattform/linux/x11_ablage.h"
#include "plattform/linux/x11_aufnahme.h"
#include "plattform/wach.h"

namespace quenza::plattform {

namespace {

// Pause after each typed character: a client looks a key up in the keyboard map only when it
// reads the event, so the spare keys must not be remapped under its feet too quickly.
constexpr auto kZeichenPause = std::chrono::milliseconds(4);
// Spare keycodes taken for typing; a character keeps its keycode until this many others came.
constexpr std::size_t kHoechstensErsatz = 10;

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

basis::Ergebnis<std::vector<Lage>> monitore(Display* dpy) {
  const Window wurzel = DefaultRootWindow(dpy);
  std::vector<Lage> liste;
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
    if (l.Breite > 0 && l.Hoehe > 0) liste.push_back(std::move(l));
  }
  if (m) XRRFreeMonitors(m);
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
      for (int kc = max; kc > min && ersatz_.size() < kHoechstensErsatz; --kc) {
        bool leer = true;
        for (int i = 0; i < breite; ++i) leer = leer && map[(kc - min) * breite + i] == NoSymbol;
        if (leer) ersatz_.push_back({static_cast<KeyCode>(kc), 0});
      }
      XFree(map);
    }
  }

  ~XEingabe() override {
    // The spare keys go back to being empty.
    for (const auto& [kc, ks] : ersatz_) {
      if (!ks) continue;
      KeySym leer[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, kc, 2, leer, 1);
    }
    XSync(dpy_, False);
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

  void zeichen(char32_t cp) override {
    const KeySym ks = keysymFuer(cp);
    if (!ks || ersatz_.empty()) return;
    auto it = std::find_if(ersatz_.begin(), ersatz_.end(), [&](auto& e) { return e.second == ks; });
    if (it == ersatz_.end()) {
      // The least recently used spare key takes the character.
      it = ersatz_.begin();
      KeySym syms[2] = {ks, ks};
      XChangeKeyboardMapping(dpy_, it->first, 2, syms, 1);
      XSync(dpy_, False);
      it->second = ks;
    }
    const auto eintrag = *it;
    ersatz_.erase(it);
    ersatz_.push_back(eintrag);
    XTestFakeKeyEvent(dpy_, eintrag.first, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, eintrag.first, False, CurrentTime);
    XSync(dpy_, False);
    basis::Wecker w;
    uhr_.Schlafe(w, uhr_.Jetzt() + kZeichenPause);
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
  // Spare keycodes with the keysym each holds now (0: none), least recently used first.
  std::vector<std::pair<KeyCode, KeySym>> ersatz_;
};

class X11 final : public System {
 public:
  X11(std::unique_ptr<System> grund, std::string anzeige, Display* schirmDpy, Display* eingabeDpy,
      basis::Uhr& uhr)
      : grund_(std::move(grund)),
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
  void Text(const std::string& text) override { eingabe_.text(text); }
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

  // --- the rest of the computer
  std::string Downloads() override { return grund_->Downloads(); }
  void FrageBildschirm() override { grund_->FrageBildschirm(); }
  void FrageSteuern() override { grund_->FrageSteuern(); }
  basis::Ergebnis<basis::JsonSortiert> Hardware() override { return grund_->Hardware(); }
  std::string Name() override { return grund_->Name(); }
  void OeffneEinstellungen(const std::string& was) override { grund_->OeffneEinstellungen(was); }
  std::string Rechnername() override { return grund_->Rechnername(); }
  plattform::Rechte Rechte() override { return grund_->Rechte(); }
  void SetzeZwischenablage(const std::string& text) override {
    if (ablage_) ablage_->setze(text);
  }
  std::string Version() override { return grund_->Version(); }
  // The screen saver of a bare X server, and the desktop's and the system's own (D-Bus).
  void WachHalten(bool an) override {
    wach_.setze(an);
    grund_->WachHalten(an);
  }
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    return grund_->WaehleDatei();
  }
  void SchliesseWahl() override { grund_->SchliesseWahl(); }
  void ZeigeDatei(const std::string& pfad) override { grund_->ZeigeDatei(pfad); }
  std::string Zwischenablage() override { return ablage_ ? ablage_->lies() : std::string(); }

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

  const std::unique_ptr<System> grund_;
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
  return std::make_unique<X11>(std::move(grund), anzeige, schirm, eingabe, uhr);
}

}  // namespace quenza::plattform
