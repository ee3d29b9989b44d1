// Drawn on the screen -> in the frame that the stream's tick takes: the real X11 capture and a
// 50 ms tick started right after it, as the stream loop has them, without coder, network or
// browser (so the figure hardly depends on the machine's load). Draws at random moments on the
// display of $DISPLAY and prints median and p95 in ms and in ticks.
//   latenz_abholung [samples]
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "basis/aufgaben.h"
#include "plattform/linux/x11/x11_aufnahme.h"
#include "sitzung/strom.h"

namespace {

using namespace quenza;
using Zeit = std::chrono::steady_clock;

double ms(Zeit::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double quantil(std::vector<double> w, double q) {
  if (w.empty()) return 0;
  std::sort(w.begin(), w.end());
  const auto i = static_cast<std::size_t>(std::max(0.0, q * static_cast<double>(w.size()) - 1e-9));
  return w[std::min(w.size() - 1, i)];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 60;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "latenz_abholung: keine Anzeige\n");
    return 1;
  }
  const Window wurzel = DefaultRootWindow(dpy);
  const int b = DisplayWidth(dpy, DefaultScreen(dpy)), h = DisplayHeight(dpy, DefaultScreen(dpy));
  GC gc = XCreateGC(dpy, wurzel, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  const int x = b / 2 - 64, y = h / 2 - 64;

  plattform::Lage l;
  l.Breite = b;
  l.Hoehe = h;
  auto a = plattform::starteX11Aufnahme(DisplayString(dpy), l, b, h, basis::Uhr::Echt());
  if (!a.ok()) {
    std::fprintf(stderr, "latenz_abholung: %s\n", a.fehler().c_str());
    return 1;
  }
  // What was drawn last (blue byte of the colour) and when; the tick reports when it saw it.
  std::atomic<int> soll{-1};
  std::atomic<Zeit::rep> gezeichnet{0};
  std::atomic<bool> gesehen{true};
  std::vector<double> verzug;
  basis::Signal stopp;
  std::thread schleife([&] {
    basis::Ticker takt(basis::Uhr::Echt(), sitzung::kBildTakt);
    while (basis::WarteErstes(basis::Uhr::Echt(), {&stopp, &takt}) == 1) {
      takt.Nimm();
      const auto e = (*a)->Neuestes();
      if (!e.Ok || gesehen.load()) continue;
      const auto& bild = *e.Bild;
      const int blau = bild.Pixel[static_cast<std::size_t>((y + 64) * bild.Zeile + (x + 64) * 4)];
      if (blau != soll.load()) continue;
      verzug.push_back(ms(Zeit::now() - Zeit::time_point(Zeit::duration(gezeichnet.load()))));
      gesehen = true;
    }
  });
  std::mt19937 zufall(7);
  for (int i = 0; i < n; ++i) {
    // A pause spread evenly over two ticks: the drawing falls on every phase of the tick alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(120 + zufall() % 100));
    const int blau = 40 + (i % 2) * 160;
    XSetForeground(dpy, gc, 0x203000UL | static_cast<unsigned long>(blau));
    XFillRectangle(dpy, wurzel, gc, x, y, 128, 128);
    XSync(dpy, False);
    soll = blau;
    gezeichnet = Zeit::now().time_since_epoch().count();
    gesehen = false;
    for (int k = 0; k < 200 && !gesehen.load(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopp.Schliesse();
  schleife.join();
  (*a)->Stopp();
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  const double takt = ms(sitzung::kBildTakt);
  std::printf("gezeichnet -> im Bild des Takts: %zu/%d Proben, Median %.1f ms, p95 %.1f ms\n",
              verzug.size(), n, quantil(verzug, 0.5), quantil(verzug, 0.95));
  std::printf("kennzahl latenz_abholung_median %.1f ms\n", quantil(verzug, 0.5));
  std::printf("kennzahl latenz_abholung_p95 %.1f ms\n", quantil(verzug, 0.95));
  std::printf("kennzahl latenz_abholung_in_takten %.2f x\n", quantil(verzug, 0.5) / takt);
  return 0;
}
