// The X11 desktop against a private Xvfb (xvfb.sh): what the platform captures and injects is
// checked with plain Xlib from a connection of the test's own.
// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "basis/uhr.h"
#include "plattform/linux/linux.h"
#include "plattform/linux/tippempfang.h"
#include "plattform/linux/warte.h"
#include "plattform/linux/x11/x11_aufnahme.h"

namespace quenza::plattform {
namespace {

using namespace std::chrono_literals;

using pruefung::Tippempfang;
using pruefung::Warte;

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "Keine Anzeige (DISPLAY leer): Desktop-Test übersprungen.";
    dpy = XOpenDisplay(d);
    ASSERT_NE(dpy, nullptr);
    wurzel = DefaultRootWindow(dpy);
    sys = Neu();
    ASSERT_EQ(sys->Name(), "linux");
    auto r = sys->Bildschirme();
    ASSERT_TRUE(r.ok()) << r.fehler();
    ASSERT_EQ(r->size(), 1u);
    schirm = (*r)[0].ID;
  }
  void TearDown() override {
    sys.reset();
    if (dpy) XCloseDisplay(dpy);
  }

  void fuelle(unsigned long farbe, int x, int y, int b, int h) {
    GC gc = XCreateGC(dpy, wurzel, 0, nullptr);
    XSetSubwindowMode(dpy, gc, IncludeInferiors);
    XSetForeground(dpy, gc, farbe);
    XFillRectangle(dpy, wurzel, gc, x, y, static_cast<unsigned>(b), static_cast<unsigned>(h));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }

  // A mapped window at (x, y) with the focus, selecting button and key events.
  Window fenster(int x, int y, int b, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(dpy, wurzel, x, y, static_cast<unsigned>(b), static_cast<unsigned>(h),
                             0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy, w);
    XEvent e;
    do XWindowEvent(dpy, w, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    return w;
  }

  // Collects events of the test's connection until `fertig` says enough.
  std::vector<XEvent> sammle(const std::function<bool(const std::vector<XEvent>&)>& fertig) {
    std::vector<XEvent> alle;
    Warte([&] {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
            e.type == ButtonRelease)
          alle.push_back(e);
      }
      return fertig(alle);
    });
    return alle;
  }

  std::pair<int, int> zeiger() {
    Window w, k;
    int x = -1, y = -1, wx, wy;
    unsigned m;
    XQueryPointer(dpy, wurzel, &w, &k, &x, &y, &wx, &wy, &m);
    return {x, y};
  }
  unsigned knoepfe() {
    Window w, k;
    int x, y, wx, wy;
    unsigned m = 0;
    XQueryPointer(dpy, wurzel, &w, &k, &x, &y, &wx, &wy, &m);
    return m & (Button1Mask | Button2Mask | Button3Mask);
  }
  bool unten(KeySym ks) {
    char tasten[32];
    XQueryKeymap(dpy, tasten);
    const KeyCode kc = XKeysymToKeycode(dpy, ks);
    return tasten[kc / 8] & (1 << (kc % 8));
  }

  Display* dpy = nullptr;
  Window wurzel = 0;
  std::unique_ptr<System> sys;
  std::string schirm;
};

struct Pixel {
  int b, g, r;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Pixel& p) {
  return o << "(b " << p.b << ", g " << p.g << ", r " << p.r << ")";
}
Pixel pixel(const bild::Bild& b, int x, int y) {
  const auto* p = &b.Pixel[static_cast<std::size_t>(y * b.Zeile + x * 4)];
  return {p[0], p[1], p[2]};
}

TEST_F(X11Test, BildschirmeMitDerGroesseDerAnzeige) {
  auto r = sys->Bildschirme();
  ASSERT_TRUE(r.ok());
  const Bildschirm& s = (*r)[0];
  EXPECT_EQ(s.Breite, 1280);
  EXPECT_EQ(s.Hoehe, 800);
  EXPECT_DOUBLE_EQ(s.Skalierung, 1.0);
  EXPECT_TRUE(s.Haupt);
  EXPECT_FALSE(s.Name.empty());
}

TEST_F(X11Test, AufnahmeZeigtGemalteFlaechen) {
  fuelle(0x203040, 0, 0, 1280, 800);
  fuelle(0xff0000, 100, 50, 40, 30);
  fuelle(0x00ff00, 1200, 700, 80, 100);
  auto a = sys->StarteAufnahme(schirm, 1920);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild e;
  ASSERT_TRUE(Warte([&] { return (e = (*a)->Neuestes()).Ok; }));
  const bild::Bild& b = *e.Bild;
  ASSERT_EQ(b.Breite, 1280);
  ASSERT_EQ(b.Hoehe, 800);
  ASSERT_GE(b.Zeile, 1280 * 4);
  EXPECT_EQ(pixel(b, 0, 0), (Pixel{0x40, 0x30, 0x20}));
  EXPECT_EQ(pixel(b, 100, 50), (Pixel{0, 0, 255}));
  EXPECT_EQ(pixel(b, 139, 79), (Pixel{0, 0, 255}));
  EXPECT_EQ(pixel(b, 140, 79), (Pixel{0x40, 0x30, 0x20}));
  EXPECT_EQ(pixel(b, 1279, 799), (Pixel{0, 255, 0}));
  EXPECT_EQ(pixel(b, 1199, 700), (Pixel{0x40, 0x30, 0x20}));

  // A new drawing gives a new frame; the frame held so far stays as it was.
  fuelle(0x0000ff, 100, 50, 40, 30);
  Einzelbild neu;
  ASSERT_TRUE(Warte([&] {
    neu = (*a)->Neuestes();
    return neu.Nr > e.Nr && pixel(*neu.Bild, 110, 60) == Pixel{255, 0, 0};
  }));
  EXPECT_EQ(pixel(b, 110, 60), (Pixel{0, 0, 255}));
  // Nothing drawn: the number stands still (damage tells there is nothing new).
  const auto nr = (*a)->Neuestes().Nr;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*a)->Neuestes().Nr, nr);
  (*a)->Stopp();
  (*a)->Stopp();
}

// The shared-memory segments mapped into this process: [from, to) each.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segmente() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> aus;
  std::ifstream maps("/proc/self/maps");
  for (std::string z; std::getline(maps, z);) {
    if (z.find("/SYSV") == std::string::npos) continue;
    std::istringstream t(z);
    std::uintptr_t von = 0, bis = 0;
    char strich = 0;
    t >> std::hex >> von >> strich >> bis;
    aus.emplace_back(von, bis);
  }
  return aus;
}

// Frames are the shared-memory segments they were read into, not copies of them; the capture
// keeps no more than the frames in use and two spares, and a frame outlives its capture.
TEST_F(X11Test, BilderSindIhreSegmente) {
  fuelle(0x203040, 0, 0, 1280, 800);
  const auto grund = segmente().size();
  const Lage l{"0", "Bildschirm", 1280, 800, 0, 0, 1280, 800, true};
  auto g = Greifer::Oeffne(std::getenv("DISPLAY"), l, 1280, 800);
  ASSERT_TRUE(g.ok()) << g.fehler();
  std::vector<bild::Bild> gehalten;  // like the coder's picture and the newest frame
  for (int i = 1; i <= 12; ++i) {
    fuelle(static_cast<unsigned long>(i) << 16, 0, 0, 10, 10);
    auto b = (*g)->greife();
    ASSERT_TRUE(b);
    const auto adresse = reinterpret_cast<std::uintptr_t>(b->Pixel.data());
    const auto s = segmente();
    EXPECT_TRUE(
        std::any_of(s.begin(), s.end(),
                    [&](const auto& r) { return adresse >= r.first && adresse < r.second; }))
        << "Bild " << i << " liegt nicht in einem Segment";
    EXPECT_LE(s.size(), grund + 3) << "Bild " << i;  // two held and the new one
    gehalten.push_back(std::move(*b));
    if (gehalten.size() > 2) gehalten.erase(gehalten.begin());
  }
  EXPECT_EQ(pixel(gehalten[0], 0, 0), (Pixel{0, 0, 11}));
  EXPECT_EQ(pixel(gehalten[1], 0, 0), (Pixel{0, 0, 12}));

  // After a burst two spares stay, whatever was in use before.
  gehalten.clear();
  auto letztes = (*g)->greife();
  ASSERT_TRUE(letztes);
  EXPECT_EQ(segmente().size(), grund + 2);

  (*g).reset();
  EXPECT_EQ(pixel(*letztes, 0, 0), (Pixel{0, 0, 12}));
  EXPECT_EQ(pixel(*letztes, 10, 10), (Pixel{0x40, 0x30, 0x20}));
  letztes.reset();
  EXPECT_EQ(segmente().size(), grund);
}

// The frame the stream takes holds what was drawn before it asked, without waiting for a clock
// of the capture's own (the clock here never moves unless the test moves it).
TEST_F(X11Test, AufnahmeLiestBeimAbholen) {
  basis::FalscheUhr uhr;
  Lage l;
  l.Breite = 1280;
  l.Hoehe = 800;
  fuelle(0x203040, 0, 0, 1280, 800);
  auto a = starteX11Aufnahme(DisplayString(dpy), l, 1280, 800, uhr);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild erstes;
  ASSERT_TRUE(Warte([&] { return (erstes = (*a)->Neuestes()).Ok; }));
  EXPECT_EQ(pixel(*erstes.Bild, 640, 400), (Pixel{0x40, 0x30, 0x20}));

  for (const unsigned long farbe : {0xff0000UL, 0x00ff00UL}) {
    fuelle(farbe, 600, 380, 60, 40);
    const Einzelbild e = (*a)->Neuestes();
    ASSERT_TRUE(e.Ok);
    EXPECT_EQ(pixel(*e.Bild, 620, 390),
              (Pixel{static_cast<int>(farbe & 0xff), static_cast<int>((farbe >> 8) & 0xff),
                     static_cast<int>(farbe >> 16)}));
  }
  // Nothing drawn: the same frame; damage is only a hint, so after 2 s it is read again anyway.
  const Einzelbild still = (*a)->Neuestes();
  EXPECT_EQ((*a)->Neuestes().Nr, still.Nr);
  uhr.Vorwaerts(std::chrono::seconds(2));
  EXPECT_EQ((*a)->Neuestes().Nr, still.Nr + 1);
  (*a)->Stopp();
  EXPECT_FALSE((*a)->Neuestes().Ok);
}

// A newest frame that nobody holds any more is read over, so a capture needs no more segments
// than the coder's picture and the frame being read; a frame that is held, also only through
// its pixels' holder as the coder keeps the last sent picture, is never written to.
TEST_F(X11Test, AufnahmeLiestInDasUnbeanspruchteBild) {
  basis::FalscheUhr uhr;
  Lage l;
  l.Breite = 1280;
  l.Hoehe = 800;
  fuelle(0x203040, 0, 0, 1280, 800);
  auto a = starteX11Aufnahme(DisplayString(dpy), l, 1280, 800, uhr);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild e;
  ASSERT_TRUE(Warte([&] { return (e = (*a)->Neuestes()).Ok; }));
  const std::uint8_t* frei = e.Bild->Pixel.data();
  e = {};

  fuelle(0xff0000, 600, 380, 60, 40);
  const Einzelbild zweites = (*a)->Neuestes();
  ASSERT_TRUE(zweites.Ok && zweites.Bild);
  EXPECT_EQ(zweites.Bild->Pixel.data(), frei);
  EXPECT_EQ(pixel(*zweites.Bild, 620, 390), (Pixel{0, 0, 255}));

  fuelle(0x00ff00, 600, 380, 60, 40);
  Einzelbild drittes = (*a)->Neuestes();
  ASSERT_TRUE(drittes.Ok && drittes.Bild);
  EXPECT_NE(drittes.Bild->Pixel.data(), zweites.Bild->Pixel.data());
  EXPECT_EQ(pixel(*zweites.Bild, 620, 390), (Pixel{0, 0, 255}));

  const bild::Bild gemerkt = *drittes.Bild;  // holds the pixels, not the capture's record
  drittes = {};
  fuelle(0x0000ff, 600, 380, 60, 40);
  const Einzelbild viertes = (*a)->Neuestes();
  ASSERT_TRUE(viertes.Ok && viertes.Bild);
  EXPECT_NE(viertes.Bild->Pixel.data(), gemerkt.Pixel.data());
  EXPECT_EQ(pixel(gemerkt, 620, 390), (Pixel{0, 255, 0}));
  EXPECT_EQ(pixel(*viertes.Bild, 620, 390), (Pixel{255, 0, 0}));
  (*a)->Stopp();
}

TEST_F(X11Test, AufnahmeVerkleinert) {
  fuelle(0xff0000, 0, 0, 640, 800);
  fuelle(0x0000ff, 640, 0, 640, 800);
  auto a = sys->StarteAufnahme(schirm, 640);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild e;
  ASSERT_TRUE(Warte([&] { return (e = (*a)->Neuestes()).Ok; }));
  ASSERT_EQ(e.Bild->Breite, 640);
  ASSERT_EQ(e.Bild->Hoehe, 400);
  EXPECT_EQ(pixel(*e.Bild, 100, 200), (Pixel{0, 0, 255}));
  EXPECT_EQ(pixel(*e.Bild, 500, 399), (Pixel{255, 0, 0}));

  auto weg = sys->StarteAufnahme("gibt-es-nicht", 0);
  ASSERT_FALSE(weg.ok());
  EXPECT_EQ(weg.fehler(), "Dieser Bildschirm ist nicht mehr da.");
}

// A second monitor in the bottom-right quarter of the root window: capture, pointer and its
// position all go through its offset.
TEST_F(X11Test, ZweiterBildschirmMitVersatz) {
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  m->name = XInternAtom(dpy, "rechts", False);
  m->x = 640;
  m->y = 400;
  m->width = 640;
  m->height = 400;
  m->mwidth = 169;
  m->mheight = 106;
  XRRSetMonitor(dpy, wurzel, m);
  XFree(m);
  XSync(dpy, False);
  fuelle(0x0000ff, 0, 0, 1280, 800);
  fuelle(0xff0000, 640, 400, 10, 10);

  auto r = sys->Bildschirme();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  const auto& rechts = (*r)[0].ID == "rechts" ? (*r)[0] : (*r)[1];
  EXPECT_EQ(rechts.ID, "rechts");
  EXPECT_EQ(rechts.Breite, 640);
  EXPECT_EQ(rechts.Hoehe, 400);
  EXPECT_FALSE(rechts.Haupt);

  auto a = sys->StarteAufnahme("rechts", 0);
  ASSERT_TRUE(a.ok()) << a.fehler();
  Einzelbild e;
  ASSERT_TRUE(Warte([&] { return (e = (*a)->Neuestes()).Ok; }));
  ASSERT_EQ(e.Bild->Breite, 640);
  ASSERT_EQ(e.Bild->Hoehe, 400);
  EXPECT_EQ(pixel(*e.Bild, 0, 0), (Pixel{0, 0, 255}));
  EXPECT_EQ(pixel(*e.Bild, 9, 9), (Pixel{0, 0, 255}));
  EXPECT_EQ(pixel(*e.Bild, 10, 10), (Pixel{255, 0, 0}));
  (*a)->Stopp();

  sys->Bewege("rechts", 0.5, 0.5);
  ASSERT_TRUE(Warte([&] { return zeiger() == std::pair{960, 600}; }));
  const Zeigerort dort = sys->Zeiger("rechts");
  EXPECT_TRUE(dort.Ok);
  EXPECT_DOUBLE_EQ(dort.X, 0.5);
  const Zeigerort haupt = sys->Zeiger(schirm);
  EXPECT_TRUE(haupt.Ok);
  EXPECT_DOUBLE_EQ(haupt.X, 0.75);
  sys->Bewege(schirm, 0.25, 0.25);
  ASSERT_TRUE(Warte([&] { return zeiger() == std::pair{320, 200}; }));
  const Zeigerort aussen = sys->Zeiger("rechts");
  EXPECT_FALSE(aussen.Ok);
  EXPECT_DOUBLE_EQ(aussen.X, -0.5);

  XRRDeleteMonitor(dpy, wurzel, XInternAtom(dpy, "rechts", False));
  XSync(dpy, False);
}

// A monitor at the same place and of the same size as the screen shows the same picture: listed
// once, as the main one. The screen takes its name from the monitor's EDID.
TEST_F(X11Test, SpiegelEinmalNameAusDerEdid) {
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  m->name = XInternAtom(dpy, "spiegel", False);
  m->width = 1280;
  m->height = 800;
  m->mwidth = 338;
  m->mheight = 211;
  XRRSetMonitor(dpy, wurzel, m);
  XFree(m);
  // A base block of EDID 1.4 whose third descriptor names the monitor.
  std::vector<unsigned char> edid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC,
                                  0x9F, 0xA0, 0x4C, 0x4B, 0x30, 0x30, 0x0C, 0x19, 0x01, 0x04};
  edid.resize(54, 0x01);
  edid.resize(90, 0x00);
  for (unsigned char c : {0x00, 0x00, 0x00, 0xFC, 0x00}) edid.push_back(c);
  for (char c : std::string("DELL U2415\n  ")) edid.push_back(static_cast<unsigned char>(c));
  edid.resize(127, 0x00);
  unsigned summe = 0;
  for (auto b : edid) summe += b;
  edid.push_back(static_cast<unsigned char>((256 - summe % 256) % 256));
  XRRScreenResources* res = XRRGetScreenResources(dpy, wurzel);
  ASSERT_TRUE(res && res->noutput > 0);
  const RROutput ausgang = res->outputs[0];
  XRRFreeScreenResources(res);
  const Atom edidAtom = XInternAtom(dpy, "EDID", False);
  // Of the two, the main one stays.
  XRRSetOutputPrimary(dpy, wurzel, ausgang);
  XRRChangeOutputProperty(dpy, ausgang, edidAtom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                          static_cast<int>(edid.size()));
  XSync(dpy, False);

  auto r = sys->Bildschirme();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, schirm) << (*r)[0].Name;
  EXPECT_EQ((*r)[0].Name, "DELL U2415");
  EXPECT_TRUE((*r)[0].Haupt);

  XRRDeleteOutputProperty(dpy, ausgang, edidAtom);
  XRRSetOutputPrimary(dpy, wurzel, 0);
  XRRDeleteMonitor(dpy, wurzel, XInternAtom(dpy, "spiegel", False));
  XSync(dpy, False);
}

TEST_F(X11Test, ZeigerLandetWoDerBruchSagt) {
  struct Fall {
    double fx, fy;
    int x, y;
  };
  for (const Fall& f : {Fall{0.25, 0.5, 320, 400}, Fall{1.0, 1.0, 1279, 799}, Fall{-1, 0, 0, 0}}) {
    sys->Bewege(schirm, f.fx, f.fy);
    ASSERT_TRUE(Warte([&] {
      return zeiger() == std::pair{f.x, f.y};
    })) << f.fx
        << "," << f.fy << " gab " << zeiger().first << "," << zeiger().second;
  }
  sys->Bewege(schirm, 0.25, 0.5);
  ASSERT_TRUE(Warte([&] { return zeiger() == std::pair{320, 400}; }));
  const Zeigerort z = sys->Zeiger(schirm);
  EXPECT_TRUE(z.Ok);
  EXPECT_DOUBLE_EQ(z.X, 0.25);
  EXPECT_DOUBLE_EQ(z.Y, 0.5);
  EXPECT_FALSE(sys->Zeiger("gibt-es-nicht").Ok);
}

TEST_F(X11Test, KlicksUndRadErreichenEinFenster) {
  const Window w = fenster(100, 100, 400, 300);
  // (0.25, 0.375) of 1280 x 800 is (320, 300): (220, 200) inside the window.
  for (int i = 0; i < 2; ++i) {
    sys->Maus(schirm, 0, true, 0.25, 0.375);
    sys->Maus(schirm, 0, false, 0.25, 0.375);
  }
  sys->Maus(schirm, 2, true, 0.25, 0.375);
  sys->Maus(schirm, 2, false, 0.25, 0.375);
  sys->Rad(0, 100);
  sys->Rad(-50, 0);
  const auto ev = sammle([](const auto& a) { return a.size() >= 12; });
  ASSERT_EQ(ev.size(), 12u);
  const unsigned erwartet[] = {1, 1, 1, 1, 3, 3, 5, 5, 5, 5, 6, 6};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].type, i % 2 ? ButtonRelease : ButtonPress) << i;
    EXPECT_EQ(ev[i].xbutton.button, erwartet[i]) << i;
    EXPECT_EQ(ev[i].xbutton.window, w);
    EXPECT_EQ(ev[i].xbutton.x, 220) << i;
    EXPECT_EQ(ev[i].xbutton.y, 200) << i;
  }
  // Close enough in time for any program's double click.
  EXPECT_LT(ev[2].xbutton.time - ev[0].xbutton.time, 400u);
}

TEST_F(X11Test, TextUndTastenErreichenEinFenster) {
  fenster(0, 0, 300, 200);
  sys->Text("Grüße €😀", {});
  sys->Taste("KeyA", true);
  sys->Taste("KeyA", false);
  sys->Taste("Enter", true);
  sys->Taste("Enter", false);
  // Shift comes with the capital letter, which the layout has on a key of its own.
  const auto ev = sammle([](const auto& a) { return a.size() >= 22; });
  std::vector<KeySym> gedrueckt;
  for (XEvent e : ev) {
    KeySym ks = NoSymbol;
    char puffer[8];
    XLookupString(&e.xkey, puffer, sizeof puffer, &ks, nullptr);
    if (e.type == KeyPress && !IsModifierKey(ks)) gedrueckt.push_back(ks);
  }
  EXPECT_EQ(gedrueckt, (std::vector<KeySym>{XK_G, XK_r, XK_udiaeresis, XK_ssharp, XK_e, XK_space,
                                            0x010020ac, 0x0101f600, XK_a, XK_Return}));
  EXPECT_EQ(ev.size(), 22u);

  auto r = sys->Kombination("strg-alt-entf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fehler(), "Diese Tastenkombination gibt es auf diesem Computer nicht.");
}

// A program reading at its own pace gets every character of a long text of mixed scripts in
// order: the layout's own keys type what they can, and spare keys are remapped only for the
// rest, each character once, not one request per character typed.
TEST_F(X11Test, LangerTextKommtGanzUndInDerReihenfolgeAn) {
  Tippempfang empfang(std::getenv("DISPLAY"));
  ASSERT_TRUE(empfang.offen());
  // German, the euro, an emoji, CJK and ASCII with tabs and line breaks, up to the input
  // channel's limit: 3999 bytes.
  const std::u32string teile[] = {U"Grüße €😀 ", U"漢字仮名交じり文 ",
                                  U"The quick brown fox, 1234567890!\t", U"ÄÖÜ äöü \n"};
  std::u32string erwartet;
  for (std::size_t i = 0; pruefung::Utf8(erwartet + teile[i % 4]).size() <= 3999; ++i)
    erwartet += teile[i % 4];
  sys->Text(pruefung::Utf8(erwartet), {});
  EXPECT_TRUE(Warte([&] { return empfang.anzahl() >= erwartet.size(); }));
  const std::u32string da = empfang.text();
  ASSERT_EQ(da.size(), erwartet.size());
  for (std::size_t i = 0; i < da.size(); ++i)
    ASSERT_EQ(static_cast<std::uint32_t>(da[i]), static_cast<std::uint32_t>(erwartet[i])) << i;
  // Keys are remapped only for characters the layout lacks, and each of those once.
  EXPECT_LT(empfang.zuordnungen(), 100);

  // Many more characters the layout lacks than there are spare keys: the keys are remapped
  // again as soon as the program has answered that it read the earlier ones.
  empfang.leere();
  const std::u32string cjk = pruefung::Mischtext(3999);
  sys->Text(pruefung::Utf8(cjk), {});
  EXPECT_TRUE(Warte([&] { return empfang.anzahl() >= cjk.size(); }));
  const std::u32string cjkDa = empfang.text();
  ASSERT_EQ(cjkDa.size(), cjk.size());
  for (std::size_t i = 0; i < cjkDa.size(); ++i)
    ASSERT_EQ(static_cast<std::uint32_t>(cjkDa[i]), static_cast<std::uint32_t>(cjk[i])) << i;

  empfang.leere();
  const std::u32string nochmal = U"Grüße €😀 Grüße €😀";
  sys->Text(pruefung::Utf8(nochmal), {});
  EXPECT_TRUE(Warte([&] { return empfang.anzahl() >= nochmal.size(); }));
  EXPECT_EQ(empfang.text(), nochmal);
}

// Release-all from another task stops a text being typed between two pieces: whole pieces
// arrived, not the whole text, and the next text is typed whole after them.
TEST_F(X11Test, LoslassenUnterbrichtLangenText) {
  // A program that does not answer pings: spare keys come free only with time.
  Tippempfang empfang(std::getenv("DISPLAY"), false);
  ASSERT_TRUE(empfang.offen());
  // Three times the input channel's limit, with CJK characters that do not repeat: typing it
  // takes a while, since a spare key gets a new character only some time after its last press.
  const std::u32string erwartet = pruefung::Mischtext(3 * 3999);
  std::thread tipper([&] { sys->Text(pruefung::Utf8(erwartet), {}); });
  EXPECT_TRUE(Warte([&] { return empfang.anzahl() > 0; }));
  sys->LasseAllesLos();
  tipper.join();
  // A later text comes after everything sent before the release, and comes whole.
  sys->Text("weiter", {});
  EXPECT_TRUE(Warte([&] {
    const std::u32string t = empfang.text();
    return t.size() >= 6 && t.substr(t.size() - 6) == U"weiter";
  }));
  std::u32string da = empfang.text();
  ASSERT_GE(da.size(), 6u);
  da.resize(da.size() - 6);
  EXPECT_LT(da.size(), erwartet.size());
  EXPECT_EQ(da.size() % 64, 0u) << da.size();
}

TEST_F(X11Test, LoslassenGibtTastenUndKnoepfeFrei) {
  sys->Taste("ShiftLeft", true);
  sys->Taste("KeyQ", true);
  sys->Maus(schirm, 0, true, 0.5, 0.5);
  sys->Maus(schirm, 2, true, 0.5, 0.5);
  ASSERT_TRUE(Warte([&] { return knoepfe() == (Button1Mask | Button3Mask); }));
  ASSERT_TRUE(unten(XK_Shift_L));
  ASSERT_TRUE(unten(XK_q));
  sys->LasseAllesLos();
  EXPECT_TRUE(Warte([&] { return knoepfe() == 0 && !unten(XK_Shift_L) && !unten(XK_q); }));
}

// Xvfb shows no trace of a suspended screen saver, so only harmlessness is checked here: twice
// on, twice off, and ending the platform while on. The bookkeeping has its own test.
TEST_F(X11Test, WachHaltenIstHarmlos) {
  for (bool an : {true, true, false, false, true}) sys->WachHalten(an);
  EXPECT_TRUE(sys->Bildschirme().ok());
}

}  // namespace
}  // namespace quenza::plattform
