#pragma once
// For the desktop tests and benchmarks: a window of a client of its own that has the keyboard
// focus and reads typed characters as a program does, on a thread of its own: it follows
// mapping changes when it reads them, looks each key up when it reads the key event and, like
// GTK and Qt, answers _NET_WM_PING in turn with its other events (unless told not to).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "basis/sperre.h"

namespace quenza::plattform::pruefung {

class Tippempfang {
 public:
  using Uhr = std::chrono::steady_clock;

  explicit Tippempfang(const char* anzeige, bool ping = true) : dpy_(XOpenDisplay(anzeige)) {
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    fenster_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    protokolle_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    if (ping) XSetWMProtocols(dpy_, fenster_, &ping_, 1);
    XMapWindow(dpy_, fenster_);
    XEvent e;
    do XWindowEvent(dpy_, fenster_, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(dpy_, fenster_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    leser_ = std::thread([this] { lies(); });
  }
  ~Tippempfang() {
    halt_ = true;
    if (leser_.joinable()) leser_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  Tippempfang(const Tippempfang&) = delete;
  Tippempfang& operator=(const Tippempfang&) = delete;

  bool offen() const { return dpy_ != nullptr; }
  std::u32string text() const {
    basis::Gesperrt g(mu_);
    return text_;
  }
  std::size_t anzahl() const {
    basis::Gesperrt g(mu_);
    return text_.size();
  }
  // Mapping changes seen.
  int zuordnungen() const {
    basis::Gesperrt g(mu_);
    return zuordnungen_;
  }
  Uhr::time_point letzteTaste() const {
    basis::Gesperrt g(mu_);
    return letzte_;
  }
  void leere() {
    basis::Gesperrt g(mu_);
    text_.clear();
    zuordnungen_ = 0;
  }

  // The character a key pressed now means, as typed text (0xfffd: none).
  static char32_t zeichen(KeySym ks) {
    if (ks == XK_Return) return U'\n';
    if (ks == XK_Tab) return U'\t';
    if ((ks & 0xff000000) == 0x01000000) return static_cast<char32_t>(ks & 0xffffff);
    if ((ks >= 0x20 && ks < 0x7f) || (ks >= 0xa0 && ks < 0x100)) return static_cast<char32_t>(ks);
    return 0xfffd;
  }

 private:
  void lies() {
    while (!halt_) {
      if (!XPending(dpy_)) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == protokolle_ &&
          static_cast<Atom>(e.xclient.data.l[0]) == ping_) {
        const Window wurzel = DefaultRootWindow(dpy_);
        e.xclient.window = wurzel;
        XSendEvent(dpy_, wurzel, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy_);
      } else if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        basis::Gesperrt g(mu_);
        ++zuordnungen_;
      } else if (e.type == KeyPress) {
        // As a program reads it: with the modifiers of the event.
        KeySym ks = NoSymbol;
        char puffer[8];
        XLookupString(&e.xkey, puffer, sizeof puffer, &ks, nullptr);
        if (IsModifierKey(ks)) continue;
        const char32_t z = zeichen(ks);
        basis::Gesperrt g(mu_);
        text_.push_back(z);
        letzte_ = Uhr::now();
      }
    }
  }

  Display* const dpy_;
  Window fenster_ = 0;
  Atom protokolle_ = 0, ping_ = 0;
  std::atomic<bool> halt_{false};
  mutable basis::Sperre mu_;
  std::u32string text_ GUARDED_BY(mu_);
  int zuordnungen_ GUARDED_BY(mu_) = 0;
  Uhr::time_point letzte_ GUARDED_BY(mu_){};
  std::thread leser_;
};

// A text of at most `bytes` UTF-8 bytes in mixed scripts: German with the euro and an emoji,
// plain ASCII with tabs and line breaks, and CJK characters that do not repeat (from `cjk`
// on), so that many distinct characters need a key of their own.
inline std::u32string Mischtext(std::size_t bytes, char32_t cjk = 0x4e00) {
  const std::u32string teile[] = {U"Grüße €😀 ", U"The quick brown fox, 1234567890!\t", U"\n"};
  std::u32string t;
  std::size_t n = 0;
  const auto dazu = [&](char32_t c) {
    const std::size_t l = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (n + l > bytes) return false;
    n += l;
    t.push_back(c);
    return true;
  };
  for (int runde = 0;; ++runde) {
    for (char32_t c : teile[runde % 3])
      if (!dazu(c)) return t;
    for (int i = 0; i < 12; ++i)
      if (!dazu(cjk++)) return t;
  }
}

inline std::string Utf8(const std::u32string& t) {
  std::string s;
  for (char32_t c : t) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xc0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xe0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return s;
}

}  // namespace quenza::plattform::pruefung
