// The customer's test window of the latency benchmark: covers the whole X screen, keeps the
// keyboard focus and shows each key at once, so that the benchmark knows when the customer could
// have seen it. Letters recolour a 256 x 256 field in the middle, digits the whole screen.
// Every change is reported on standard output as "<what> <key> <wall-clock ms>" after the server
// has done it (XSync). A line "lauf <ms>" on standard input animates a small corner for that
// long (every 10 ms), for the technician's side to see the stream's own cadence.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kFeld = 256;
constexpr unsigned long kGrund = 0x404040;

// The same table is in latenz.mjs.
constexpr std::array<unsigned long, 8> kFarben = {0xe03030, 0x30c040, 0x3050e0, 0xe0c020,
                                                  0xc030c0, 0x20c0c0, 0xf08020, 0xf0f0f0};

double wandMs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(t).count();
}

unsigned long farbe(char c) {
  if (c >= '0' && c <= '9') return kFarben[static_cast<std::size_t>(c - '0') % kFarben.size()];
  if (c >= 'a' && c <= 'z') return kFarben[static_cast<std::size_t>(c - 'a') % kFarben.size()];
  return kGrund;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "latenz_fenster: keine Anzeige\n");
    return 1;
  }
  const int schirm = DefaultScreen(dpy);
  const Window wurzel = RootWindow(dpy, schirm);
  const int b = DisplayWidth(dpy, schirm), h = DisplayHeight(dpy, schirm);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kGrund;
  a.event_mask = KeyPressMask | StructureNotifyMask;
  const Window w = XCreateWindow(
      dpy, wurzel, 0, 0, static_cast<unsigned>(b), static_cast<unsigned>(h), 0, CopyFromParent,
      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy, w);
  XEvent e;
  do XWindowEvent(dpy, w, StructureNotifyMask, &e);
  while (e.type != MapNotify);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  XSync(dpy, False);
  std::printf("bereit %d %d\n", b, h);
  std::fflush(stdout);

  const int fx = (b - kFeld) / 2, fy = (h - kFeld) / 2;
  auto fuelle = [&](unsigned long f, int x, int y, int fb, int fh) {
    XSetForeground(dpy, gc, f);
    XFillRectangle(dpy, w, gc, x, y, static_cast<unsigned>(fb), static_cast<unsigned>(fh));
  };

  double laufBis = 0;
  unsigned lauf = 0;
  std::string zeile;
  for (;;) {
    while (XPending(dpy)) {
      XNextEvent(dpy, &e);
      if (e.type != KeyPress) continue;
      char c = 0;
      KeySym ks = 0;
      XLookupString(&e.xkey, &c, 1, &ks, nullptr);
      if (c >= '0' && c <= '9') {
        fuelle(farbe(c), 0, 0, b, h);
        XSync(dpy, False);
        std::printf("voll %c %.3f\n", c, wandMs());
      } else if (c >= 'a' && c <= 'z') {
        fuelle(farbe(c), fx, fy, kFeld, kFeld);
        XSetForeground(dpy, gc, 0x000000);
        XDrawString(dpy, w, gc, fx + kFeld / 2, fy + 20, &c, 1);
        XSync(dpy, False);
        std::printf("taste %c %.3f\n", c, wandMs());
      }
      std::fflush(stdout);
    }
    const double jetzt = wandMs();
    if (jetzt < laufBis) {
      fuelle(kFarben[++lauf % kFarben.size()], 0, 0, 64, 64);
      XFlush(dpy);
    }
    std::array<pollfd, 2> p{{{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}}};
    const int frist = jetzt < laufBis ? 10 : -1;
    if (poll(p.data(), p.size(), frist) < 0) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char puffer[256];
      const ssize_t n = read(0, puffer, sizeof puffer);
      if (n <= 0) break;  // the benchmark has gone
      zeile.append(puffer, static_cast<std::size_t>(n));
      for (auto i = zeile.find('\n'); i != std::string::npos; i = zeile.find('\n')) {
        const std::string befehl = zeile.substr(0, i);
        zeile.erase(0, i + 1);
        if (befehl.rfind("lauf ", 0) == 0)
          laufBis = wandMs() + std::strtod(befehl.c_str() + 5, nullptr);
      }
    }
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
