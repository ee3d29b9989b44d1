#include "plattform/linux/x11_aufnahme.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <pixman.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "basis/protokoll.h"
#include "plattform/bildablage.h"

namespace quenza::plattform {

namespace {

// Damage is a hint: without any, the screen is still read now and then.
constexpr auto kSpaetestens = std::chrono::seconds(2);

}  // namespace

// The X side of one capture.
struct Greifer::Quelle {
  Display* dpy = nullptr;
  Window wurzel = 0;
  int x = 0, y = 0, breite = 0, hoehe = 0;  // the screen's rectangle, inside the root window
  XImage* bild = nullptr;
  XShmSegmentInfo shm{};
  bool mitShm = false;
  Damage schaden = 0;
  int schadenEreignis = 0;

  ~Quelle() {
    if (!dpy) return;
    if (schaden) XDamageDestroy(dpy, schaden);
    if (mitShm) {
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
    }
    if (bild) {
      if (mitShm) bild->data = nullptr;  // the segment is not the image's to free
      XDestroyImage(bild);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    XCloseDisplay(dpy);
  }

  // A fresh root-window image of the rectangle, or nothing.
  const XImage* lies() {
    if (mitShm) {
      if (XShmGetImage(dpy, wurzel, bild, x, y, AllPlanes)) return bild;
      // A server that cannot share memory with us (another machine): read it the slow way.
      mitShm = false;
      XShmDetach(dpy, &shm);
      bild->data = nullptr;
      XDestroyImage(bild);
      bild = nullptr;
    }
    if (bild) XDestroyImage(bild);
    bild = XGetImage(dpy, wurzel, x, y, static_cast<unsigned>(breite), static_cast<unsigned>(hoehe),
                     AllPlanes, ZPixmap);
    return bild && bild->bits_per_pixel == 32 ? bild : nullptr;
  }

  // Whether anything was drawn since the last call.
  bool beschaedigt() {
    if (!schaden) return true;
    // One round trip: every drawing the server has done by now has its damage event here.
    XSync(dpy, False);
    bool ja = false;
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == schadenEreignis + XDamageNotify) ja = true;
    }
    if (ja) XDamageSubtract(dpy, schaden, None, None);
    return ja;
  }
};

namespace {

basis::Ergebnis<std::unique_ptr<Greifer::Quelle>> oeffne(const std::string& anzeige,
                                                         const Lage& l) {
  auto q = std::make_unique<Greifer::Quelle>();
  q->dpy = XOpenDisplay(anzeige.c_str());
  if (!q->dpy)
    return basis::Fehler(std::string(kAufnahmeFehler) + "Die Anzeige " + anzeige +
                         " ist nicht erreichbar.");
  const int schirm = DefaultScreen(q->dpy);
  q->wurzel = RootWindow(q->dpy, schirm);
  const int rb = DisplayWidth(q->dpy, schirm), rh = DisplayHeight(q->dpy, schirm);
  q->x = std::clamp(static_cast<int>(l.X), 0, rb);
  q->y = std::clamp(static_cast<int>(l.Y), 0, rh);
  q->breite = std::min(static_cast<int>(l.Breite), rb - q->x);
  q->hoehe = std::min(static_cast<int>(l.Hoehe), rh - q->y);
  if (q->breite <= 0 || q->hoehe <= 0)
    return basis::Fehler(std::string(kAufnahmeFehler) + kBildschirmWeg);
  Visual* visual = DefaultVisual(q->dpy, schirm);
  const int tiefe = DefaultDepth(q->dpy, schirm);
  if (tiefe != 24 && tiefe != 32)
    return basis::Fehler(std::string(kAufnahmeFehler) + "Die Anzeige hat keine 24-Bit-Farben.");
  if (XShmQueryExtension(q->dpy)) {
    q->bild =
        XShmCreateImage(q->dpy, visual, static_cast<unsigned>(tiefe), ZPixmap, nullptr, &q->shm,
                        static_cast<unsigned>(q->breite), static_cast<unsigned>(q->hoehe));
    if (q->bild && q->bild->bits_per_pixel == 32) {
      q->shm.shmid =
          shmget(IPC_PRIVATE, static_cast<std::size_t>(q->bild->bytes_per_line) * q->bild->height,
                 IPC_CREAT | 0600);
      if (q->shm.shmid >= 0) {
        q->shm.shmaddr = q->bild->data = static_cast<char*>(shmat(q->shm.shmid, nullptr, 0));
        q->shm.readOnly = False;
        q->mitShm = q->shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(q->dpy, &q->shm);
        XSync(q->dpy, False);
        // Gone for good once both sides have detached.
        shmctl(q->shm.shmid, IPC_RMID, nullptr);
      }
    }
    if (!q->mitShm && q->bild) {
      q->bild->data = nullptr;
      XDestroyImage(q->bild);
      q->bild = nullptr;
    }
  }
  int fehlerBasis = 0;
  if (XDamageQueryExtension(q->dpy, &q->schadenEreignis, &fehlerBasis)) {
    q->schaden = XDamageCreate(q->dpy, q->wurzel, XDamageReportNonEmpty);
    XFlush(q->dpy);
  }
  return q;
}

// Reads the screen when the stream takes a frame, and only when something was drawn since the
// last read. A capture clock of its own, beside the stream's tick, made a frame wait for both:
// drawn just after a capture tick, it was read up to 50 ms later and then often missed the
// stream's tick by the time the read took. Read here, a frame is as new as the tick that takes
// it; the stream's tick keeps it at 20 frames per second at most.
class X11Aufnahme final : public Aufnahme {
 public:
  X11Aufnahme(std::unique_ptr<Greifer> g, basis::Uhr& uhr) : g_(std::move(g)), uhr_(uhr) {}
  ~X11Aufnahme() override { Stopp(); }

  Einzelbild Neuestes() override {
    std::lock_guard l(mu_);
    if (!g_) return {};
    const auto jetzt = uhr_.Jetzt();
    if (g_->beschaedigt() || nr_ == 0 || jetzt - zuletzt_ >= kSpaetestens) {
      if (auto b = g_->greife()) {
        b_ = std::make_shared<const bild::Bild>(std::move(*b));
        ++nr_;
        zuletzt_ = jetzt;
      }
    }
    return {b_, nr_, nr_ != 0};
  }

  void Stopp() override {
    std::lock_guard l(mu_);
    g_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Greifer> g_;
  basis::Uhr& uhr_;
  std::shared_ptr<const bild::Bild> b_;
  std::uint64_t nr_ = 0;
  basis::Zeitpunkt zuletzt_{};
};

}  // namespace

Greifer::Greifer(std::unique_ptr<Quelle> q, int breite, int hoehe)
    : q_(std::move(q)), breite_(breite), hoehe_(hoehe) {}

Greifer::~Greifer() = default;

bool Greifer::beschaedigt() {
  return q_->beschaedigt();
}

std::optional<bild::Bild> Greifer::greife() {
  const XImage* b = q_->lies();
  if (!b) return std::nullopt;
  const std::size_t zeile = static_cast<std::size_t>(breite_) * 4;
  auto puffer = pool_.nimm(zeile * static_cast<std::size_t>(hoehe_));
  if (b->width - breite_ <= 1 && b->height - hoehe_ <= 1) {
    // Same size, or one pixel cut off to make it even.
    for (int y = 0; y < hoehe_; ++y)
      std::memcpy(puffer->data() + y * zeile,
                  b->data + static_cast<std::ptrdiff_t>(y) * b->bytes_per_line, zeile);
  } else {
    skaliere(*b, puffer->data());
  }
  bild::Bild r{breite_, hoehe_, static_cast<std::int64_t>(zeile),
               std::span<const std::uint8_t>(*puffer), nullptr};
  r.Halter = std::move(puffer);
  return r;
}

void Greifer::skaliere(const XImage& b, std::uint8_t* ziel) {
  pixman_image_t* quelle =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, b.width, b.height,
                               reinterpret_cast<std::uint32_t*>(b.data), b.bytes_per_line);
  pixman_image_t* bild = pixman_image_create_bits(
      PIXMAN_x8r8g8b8, breite_, hoehe_, reinterpret_cast<std::uint32_t*>(ziel), breite_ * 4);
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(b.width) / breite_),
                              pixman_double_to_fixed(static_cast<double>(b.height) / hoehe_));
  pixman_image_set_transform(quelle, &t);
  pixman_image_set_filter(quelle, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_composite32(PIXMAN_OP_SRC, quelle, nullptr, bild, 0, 0, 0, 0, 0, 0, breite_, hoehe_);
  pixman_image_unref(bild);
  pixman_image_unref(quelle);
}

basis::Ergebnis<std::unique_ptr<Greifer>> Greifer::Oeffne(const std::string& anzeige,
                                                          const Lage& lage, std::int64_t breite,
                                                          std::int64_t hoehe) {
  if (breite <= 0 || hoehe <= 0)
    return basis::Fehler(std::string(kAufnahmeFehler) + kBildschirmWeg);
  auto q = oeffne(anzeige, lage);
  if (!q.ok()) return basis::Fehler(q.fehler());
  // A rectangle cut by the root window's edge gives smaller frames.
  const auto [b, h] = aufnahmeGroesse(std::min<std::int64_t>(breite, (*q)->breite),
                                      std::min<std::int64_t>(hoehe, (*q)->hoehe), 0);
  if (b <= 0 || h <= 0) return basis::Fehler(std::string(kAufnahmeFehler) + kBildschirmWeg);
  return std::unique_ptr<Greifer>(
      new Greifer(std::move(*q), static_cast<int>(b), static_cast<int>(h)));
}

basis::Ergebnis<std::unique_ptr<Aufnahme>> starteX11Aufnahme(const std::string& anzeige,
                                                             const Lage& lage, std::int64_t breite,
                                                             std::int64_t hoehe, basis::Uhr& uhr) {
  auto g = Greifer::Oeffne(anzeige, lage, breite, hoehe);
  if (!g.ok()) return basis::Fehler(g.fehler());
  return std::unique_ptr<Aufnahme>(std::make_unique<X11Aufnahme>(std::move(*g), uhr));
}

}  // namespace quenza::plattform
