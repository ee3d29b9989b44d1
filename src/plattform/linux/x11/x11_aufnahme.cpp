#include "plattform/linux/x11/x11_aufnahme.h"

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

// Shared-memory segments that frames are read into and then handed out as they are: a frame
// costs no copy and no memory beside its segment. A segment comes back when the last holder of
// its frame lets go (on any thread) and is read into again only then; spare ones beyond a few
// are given up by the reading side, which alone talks to the X server (one caller at a time).
class Segmente {
 public:
  struct Segment {
    XImage* bild = nullptr;
    XShmSegmentInfo shm{};
    ~Segment() {
      if (bild) {
        bild->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(bild);   // an MIT-SHM image: frees the record only, no server call
      }
      if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    }
  };

  // A segment that nobody else holds, attached to the server; a new one when none is spare.
  // Nothing when no segment can be made.
  std::shared_ptr<Segment> nimm(Display* dpy, Visual* visual, int tiefe, int b, int h) {
    std::unique_ptr<Segment> s;
    std::vector<std::unique_ptr<Segment>> zuviel;
    {
      std::lock_guard g(vorrat_->mu);
      auto& frei = vorrat_->frei;
      while (frei.size() > kSpare) {
        zuviel.push_back(std::move(frei.back()));
        frei.pop_back();
      }
      if (!frei.empty()) {
        s = std::move(frei.back());
        frei.pop_back();
      }
    }
    // Spares beyond what the next frames need go back to the system here, on the thread that
    // may talk to the server.
    for (auto& z : zuviel) loese(dpy, std::move(z));
    if (!s) s = neu(dpy, visual, tiefe, b, h);
    if (!s) return nullptr;
    std::weak_ptr<Vorrat> zurueck = vorrat_;
    return {s.release(), [zurueck](Segment* q) {
              std::unique_ptr<Segment> seg(q);
              if (auto v = zurueck.lock()) {
                std::lock_guard g(v->mu);
                v->frei.push_back(std::move(seg));
              }
              // Otherwise the capture is gone and its connection with it: the server has
              // detached the segment already, only the mapping is left to undo.
            }};
  }

  // Detaches every spare segment; called before the connection closes.
  void leere(Display* dpy) {
    std::vector<std::unique_ptr<Segment>> frei;
    {
      std::lock_guard g(vorrat_->mu);
      frei.swap(vorrat_->frei);
    }
    for (auto& s : frei) loese(dpy, std::move(s));
  }

 private:
  // Two spares: one to read the next frame into while the loop codes this one, and one for
  // the frame the coder lets go of meanwhile.
  static constexpr std::size_t kSpare = 2;

  struct Vorrat {
    std::mutex mu;
    std::vector<std::unique_ptr<Segment>> frei;
  };

  static void loese(Display* dpy, std::unique_ptr<Segment> s) {
    XShmDetach(dpy, &s->shm);
    XSync(dpy, False);
  }

  static std::unique_ptr<Segment> neu(Display* dpy, Visual* visual, int tiefe, int b, int h) {
    auto s = std::make_unique<Segment>();
    s->bild = XShmCreateImage(dpy, visual, static_cast<unsigned>(tiefe), ZPixmap, nullptr, &s->shm,
                              static_cast<unsigned>(b), static_cast<unsigned>(h));
    if (!s->bild || s->bild->bits_per_pixel != 32) return nullptr;
    s->shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(s->bild->bytes_per_line) * s->bild->height,
               IPC_CREAT | 0600);
    if (s->shm.shmid < 0) return nullptr;
    s->shm.shmaddr = s->bild->data = static_cast<char*>(shmat(s->shm.shmid, nullptr, 0));
    s->shm.readOnly = False;
    const bool ok = s->shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &s->shm);
    XSync(dpy, False);
    // Gone for good once both sides have detached.
    shmctl(s->shm.shmid, IPC_RMID, nullptr);
    if (!ok) return nullptr;
    return s;
  }

  // Shared with the segments' deleters, which may run after the capture is gone.
  std::shared_ptr<Vorrat> vorrat_ = std::make_shared<Vorrat>();
};

// The X side of one capture.
struct Greifer::Quelle {
  Display* dpy = nullptr;
  Window wurzel = 0;
  Visual* visual = nullptr;
  int tiefe = 0;
  int x = 0, y = 0, breite = 0, hoehe = 0;  // the screen's rectangle, inside the root window
  bool mitShm = false;
  Segmente segmente;
  XImage* bild = nullptr;  // without MIT-SHM: the last image read the slow way
  Damage schaden = 0;
  int schadenEreignis = 0;

  ~Quelle() {
    if (!dpy) return;
    if (schaden) XDamageDestroy(dpy, schaden);
    // Segments still held by frames stay mapped until their holders let go; the server lets
    // go of them when the connection closes.
    segmente.leere(dpy);
    if (bild) XDestroyImage(bild);
    XCloseDisplay(dpy);
  }

  // A fresh image of the rectangle in a segment of its own, or nothing.
  // No segment to spare (the system's shared memory is used up) reads this frame the slow way;
  // a server that cannot fill a segment (another machine) turns MIT-SHM off for good.
  std::shared_ptr<Segmente::Segment> liesGeteilt() {
    auto s = segmente.nimm(dpy, visual, tiefe, breite, hoehe);
    if (!s) return nullptr;
    if (XShmGetImage(dpy, wurzel, s->bild, x, y, AllPlanes)) return s;
    mitShm = false;
    segmente.leere(dpy);
    return nullptr;
  }

  // A root-window image of the rectangle the slow way (a server that shares no memory with
  // us, on another machine), or nothing.
  const XImage* liesLangsam() {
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
  q->visual = visual;
  q->tiefe = tiefe;
  // The first segment tells whether the server shares memory with us.
  q->mitShm = XShmQueryExtension(q->dpy) &&
              q->segmente.nimm(q->dpy, visual, tiefe, q->breite, q->hoehe) != nullptr;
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
    if (g_->beschaedigt() || !b_ || jetzt - zuletzt_ >= kSpaetestens) {
      // A newest frame that nobody took (the coder kept the one before) is read over: its
      // segment goes back first, instead of a third one being mapped for the new frame.
      if (b_ && b_.use_count() == 1 && b_->Halter.use_count() == 1) b_.reset();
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
  // Same size, or one pixel cut off to make it even: the image is the frame.
  const auto passt = [this](const XImage& b) {
    return b.width - breite_ <= 1 && b.height - hoehe_ <= 1;
  };
  if (q_->mitShm) {
    if (auto s = q_->liesGeteilt()) {
      const XImage& b = *s->bild;
      if (!passt(b)) return skaliert(b);  // the segment is spare again right after
      bild::Bild r{breite_, hoehe_, b.bytes_per_line,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data),
                                                 static_cast<std::size_t>(b.bytes_per_line) *
                                                     static_cast<std::size_t>(b.height)),
                   nullptr};
      r.Halter = std::move(s);
      return r;
    }
  }
  const XImage* b = q_->liesLangsam();
  if (!b) return std::nullopt;
  if (!passt(*b)) return skaliert(*b);
  const std::size_t zeile = static_cast<std::size_t>(breite_) * 4;
  auto puffer = pool_.nimm(zeile * static_cast<std::size_t>(hoehe_));
  for (int y = 0; y < hoehe_; ++y)
    std::memcpy(puffer->data() + y * zeile,
                b->data + static_cast<std::ptrdiff_t>(y) * b->bytes_per_line, zeile);
  bild::Bild r{breite_, hoehe_, static_cast<std::int64_t>(zeile),
               std::span<const std::uint8_t>(*puffer), nullptr};
  r.Halter = std::move(puffer);
  return r;
}

bild::Bild Greifer::skaliert(const _XImage& b) {
  const std::size_t zeile = static_cast<std::size_t>(breite_) * 4;
  auto puffer = pool_.nimm(zeile * static_cast<std::size_t>(hoehe_));
  skaliere(b, puffer->data());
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
