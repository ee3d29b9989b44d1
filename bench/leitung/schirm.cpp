// The customer's screen of the line benchmark: a window over the whole X screen that keeps the
// keyboard focus. Lines on standard input pick what it shows:
//   "voll"   a desktop-like picture (a photo above, lines of text below) moved a few pixels
//            every 50 ms, so every tile changes in every frame;
//   "video"  a still desktop with a 640 x 360 video area that changes every 40 ms;
//   "still"  the still desktop with only a blinking text cursor;
//   "ende".
// Each letter key recolours a 256 x 256 field on a tile boundary (drawn over the moving picture
// too) and is reported as "taste <key> <wall-clock ms>" once the server has done it. It prints
// "bereit <w> <h>" once the window is shown and echoes each mode line when it has switched.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kSchritt = 7;
constexpr int kBilder = 8;
constexpr int kFeld = 256;
// The field and the video area sit on the coder's 128-pixel tiles, apart from each other.
constexpr int kFeldX = 1152, kFeldY = 512;
constexpr int kVideoX = 256, kVideoY = 256, kVideoB = 640, kVideoH = 360;
constexpr unsigned long kGrund = 0x404040;
// The same table is in leitung.mjs.
constexpr std::array<unsigned long, 8> kFarben = {0xe03030, 0x30c040, 0x3050e0, 0xe0c020,
                                                  0xc030c0, 0x20c0c0, 0xf08020, 0xf0f0f0};

double wandMs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(t).count();
}

std::uint32_t px(int r, int g, int b) {
  auto k = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return k(r) << 16 | k(g) << 8 | k(b);
}

// Photo-like above (with grain of `rauschen` levels), text-like below; `w` is wider than the
// screen so it can be moved.
std::vector<std::uint32_t> vorlage(int w, int h, bool nurText, unsigned rauschen = 9) {
  std::vector<std::uint32_t> p(static_cast<std::size_t>(w) * h);
  std::mt19937 zufall(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t& z = p[static_cast<std::size_t>(y) * w + x];
      if (!nurText && y < h / 2) {
        const int hell = 120 +
                         static_cast<int>(30 * std::sin(x * 0.043) + 30 * std::sin(y * 0.067) +
                                          20 * std::sin((x + y) * 0.018)) +
                         static_cast<int>(zufall() % rauschen);
        z = px(hell + static_cast<int>(20 * std::sin(x * 0.012)), hell, hell * 4 / 5);
      } else {
        int v = 250;
        const int zeile = y % 20;
        if (zeile >= 4 && zeile < 15 && (x / 8) % 7 != 0 && zufall() % 4 == 0) v = 30;
        z = px(v, v, v);
      }
    }
  }
  return p;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "leitung_schirm: keine Anzeige\n");
    return 1;
  }
  const int schirm = DefaultScreen(dpy);
  const Window wurzel = RootWindow(dpy, schirm);
  const int bw = DisplayWidth(dpy, schirm), bh = DisplayHeight(dpy, schirm);
  const int vw = bw + kSchritt * kBilder;
  auto bewegt = vorlage(vw, bh, false);
  auto ruhig = vorlage(bw, bh, true);
  // The video: a photo with less grain (frames of some 50 kB at the middle stage, as a typical
  // video's), moved and scrolled.
  // Only its photo half is shown.
  auto video = vorlage(kVideoB + kSchritt * kBilder, kVideoH * 4, false, 28);

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = kGrund;
  a.event_mask = KeyPressMask | StructureNotifyMask;
  const Window w = XCreateWindow(
      dpy, wurzel, 0, 0, static_cast<unsigned>(bw), static_cast<unsigned>(bh), 0, CopyFromParent,
      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy, w);
  XEvent e;
  do XWindowEvent(dpy, w, StructureNotifyMask, &e);
  while (e.type != MapNotify);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  Visual* vis = DefaultVisual(dpy, schirm);
  const int tiefe = DefaultDepth(dpy, schirm);
  auto bildVon = [&](std::vector<std::uint32_t>& p, int breite, int hoehe) {
    return XCreateImage(dpy, vis, static_cast<unsigned>(tiefe), ZPixmap, 0,
                        reinterpret_cast<char*>(p.data()), static_cast<unsigned>(breite),
                        static_cast<unsigned>(hoehe), 32, breite * 4);
  };
  XImage* bildBewegt = bildVon(bewegt, vw, bh);
  XImage* bildRuhig = bildVon(ruhig, bw, bh);
  XImage* bildVideo = bildVon(video, kVideoB + kSchritt * kBilder, kVideoH * 4);

  std::string modus = "still";
  unsigned long feld = kGrund;
  bool cursor = false;
  int k = 0;
  auto feldMalen = [&] {
    XSetForeground(dpy, gc, feld);
    XFillRectangle(dpy, w, gc, kFeldX, kFeldY, kFeld, kFeld);
  };
  auto ganz = [&] {
    if (modus == "voll")
      XPutImage(dpy, w, gc, bildBewegt, (k % kBilder) * kSchritt, 0, 0, 0,
                static_cast<unsigned>(bw), static_cast<unsigned>(bh));
    else
      XPutImage(dpy, w, gc, bildRuhig, 0, 0, 0, 0, static_cast<unsigned>(bw),
                static_cast<unsigned>(bh));
    feldMalen();
  };
  ganz();
  XSync(dpy, False);
  std::printf("bereit %d %d\n", bw, bh);
  std::fflush(stdout);

  double naechstes = wandMs();
  std::string zeile;
  for (bool weiter = true; weiter;) {
    while (XPending(dpy)) {
      XNextEvent(dpy, &e);
      if (e.type != KeyPress) continue;
      char c = 0;
      KeySym ks = 0;
      XLookupString(&e.xkey, &c, 1, &ks, nullptr);
      if (c < 'a' || c > 'z') continue;
      feld = kFarben[static_cast<std::size_t>(c - 'a') % kFarben.size()];
      feldMalen();
      XSync(dpy, False);
      std::printf("taste %c %.3f\n", c, wandMs());
      std::fflush(stdout);
    }
    const double jetzt = wandMs();
    if (jetzt >= naechstes) {
      ++k;
      if (modus == "voll") {
        ganz();
        naechstes = jetzt + 50;
      } else if (modus == "video") {
        XPutImage(dpy, w, gc, bildVideo, (k % kBilder) * kSchritt, (k * 3) % kVideoH, kVideoX,
                  kVideoY, kVideoB, kVideoH);
        naechstes = jetzt + 40;
      } else {
        cursor = !cursor;
        XSetForeground(dpy, gc, cursor ? 0x000000 : 0xfafafa);
        XFillRectangle(dpy, w, gc, 40, 44, 2, 14);
        naechstes = jetzt + 500;
      }
      XFlush(dpy);
    }
    std::array<pollfd, 2> p{{{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}}};
    const int frist = std::max(0, static_cast<int>(naechstes - wandMs()));
    if (poll(p.data(), p.size(), frist) < 0) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char puffer[256];
      const ssize_t n = read(0, puffer, sizeof puffer);
      if (n <= 0) break;  // the benchmark has gone
      zeile.append(puffer, static_cast<std::size_t>(n));
      for (auto i = zeile.find('\n'); i != std::string::npos; i = zeile.find('\n')) {
        const std::string befehl = zeile.substr(0, i);
        zeile.erase(0, i + 1);
        if (befehl == "ende") weiter = false;
        if (befehl == "voll" || befehl == "video" || befehl == "still") {
          modus = befehl;
          ganz();
          XSync(dpy, False);
          naechstes = wandMs();
        }
        std::printf("%s\n", befehl.c_str());
        std::fflush(stdout);
      }
    }
  }
  for (XImage* b : {bildBewegt, bildRuhig, bildVideo}) {
    b->data = nullptr;
    XDestroyImage(b);
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
