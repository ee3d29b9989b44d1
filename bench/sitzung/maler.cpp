// A client that keeps the screen of $DISPLAY busy for the session benchmark: a window over the
// whole screen showing a desktop-like picture (a photo above, lines of text below) that moves a
// few pixels every 50 ms, so every tile changes in every frame. Lines on standard input switch
// it: "bewegt" (move every 50 ms), "ruhig" (stop drawing, above every other window), "ende". It
// prints "bereit" once the window is shown.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kSchritt = 7;
constexpr int kBilder = 8;

std::vector<std::uint32_t> vorlage(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::mt19937 zufall(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int b, g, r;
      if (y < h / 2) {
        const int hell = 120 +
                         static_cast<int>(30 * std::sin(x * 0.043) + 30 * std::sin(y * 0.067) +
                                          20 * std::sin((x + y) * 0.018)) +
                         static_cast<int>(zufall() % 9);
        b = hell * 4 / 5;
        g = hell;
        r = hell + static_cast<int>(20 * std::sin(x * 0.012));
      } else {
        b = g = r = 250;
        const int zeile = (y - h / 2) % 20;
        if (zeile >= 4 && zeile < 15 && (x / 8) % 7 != 0 && zufall() % 4 == 0) b = g = r = 30;
      }
      auto k = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
      px[static_cast<std::size_t>(y) * w + x] = k(r) << 16 | k(g) << 8 | k(b);
    }
  }
  return px;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "maler: keine Anzeige\n");
    return 1;
  }
  const int schirm = DefaultScreen(dpy);
  const int bw = DisplayWidth(dpy, schirm), bh = DisplayHeight(dpy, schirm);
  const int vw = bw + kSchritt * kBilder;
  auto px = vorlage(vw, bh);

  XSetWindowAttributes attr{};
  attr.override_redirect = True;
  attr.background_pixel = BlackPixel(dpy, schirm);
  const Window fenster =
      XCreateWindow(dpy, RootWindow(dpy, schirm), 0, 0, bw, bh, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
  XMapRaised(dpy, fenster);
  const GC gc = XCreateGC(dpy, fenster, 0, nullptr);
  XImage* bild = XCreateImage(dpy, DefaultVisual(dpy, schirm), DefaultDepth(dpy, schirm), ZPixmap,
                              0, reinterpret_cast<char*>(px.data()), vw, bh, 32, vw * 4);
  auto male = [&](int k) {
    XPutImage(dpy, fenster, gc, bild, (k % kBilder) * kSchritt, 0, 0, 0, bw, bh);
    XSync(dpy, False);
  };
  male(0);
  std::printf("bereit\n");
  std::fflush(stdout);

  bool bewegt = true, weiter = true;
  std::string zeile;
  for (int k = 1; weiter; ++k) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, bewegt ? 50 : -1) > 0) {
      char puffer[256];
      const ssize_t n = read(STDIN_FILENO, puffer, sizeof puffer);
      if (n <= 0) break;
      zeile.append(puffer, static_cast<std::size_t>(n));
      for (std::size_t i; (i = zeile.find('\n')) != std::string::npos; zeile.erase(0, i + 1)) {
        const std::string befehl = zeile.substr(0, i);
        if (befehl == "ende") weiter = false;
        if (befehl == "bewegt") bewegt = true;
        if (befehl == "ruhig") {
          bewegt = false;
          // An unchanged screen: the picture covers every other window too (Quenza's own
          // window, whose page blinks its cursor and counts the session's time).
          XRaiseWindow(dpy, fenster);
          XSync(dpy, False);
        }
        std::printf("%s\n", befehl.c_str());
        std::fflush(stdout);
      }
    }
    if (bewegt && weiter) male(k);
  }
  bild->data = nullptr;
  XDestroyImage(bild);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, fenster);
  XCloseDisplay(dpy);
  return 0;
}
