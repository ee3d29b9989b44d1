#include "bild/kodierer.h"

#include <pthread.h>
#include <sched.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

// After <cstdio>: libjpeg's headers use FILE and size_t without including them.
#include <jerror.h>
#include <jpeglib.h>

#include "basis/protokoll.h"

namespace quenza::bild {

namespace {

void schreibe16(std::uint8_t* p, std::uint32_t wert) {
  p[0] = static_cast<std::uint8_t>(wert);
  p[1] = static_cast<std::uint8_t>(wert >> 8);
}

void schreibe32(std::uint8_t* p, std::uint32_t wert) {
  schreibe16(p, wert);
  schreibe16(p + 2, wert >> 16);
}

Nachricht startNachricht(std::uint32_t nr, std::int64_t breite, std::int64_t hoehe) {
  Nachricht n(9);
  n[0] = ArtStart;
  schreibe32(&n[1], nr);
  schreibe16(&n[5], static_cast<std::uint32_t>(breite));
  schreibe16(&n[7], static_cast<std::uint32_t>(hoehe));
  return n;
}

Nachricht endNachricht(std::uint32_t nr) {
  Nachricht n(5);
  n[0] = ArtEnde;
  schreibe32(&n[1], nr);
  return n;
}

// Frames the coder can handle without reading past the pixels or wrapping a 16-bit field on the
// wire. Zeile must also fit TurboJPEG's int pitch.
bool brauchbar(const Bild& bild) {
  if (bild.Breite <= 0 || bild.Hoehe <= 0 || bild.Breite > 0xFFFF || bild.Hoehe > 0xFFFF) {
    return false;
  }
  if (bild.Zeile < 4 * bild.Breite || bild.Zeile > INT_MAX) return false;
  const auto noetig =
      static_cast<std::uint64_t>(bild.Zeile) * static_cast<std::uint64_t>(bild.Hoehe - 1) +
      4 * static_cast<std::uint64_t>(bild.Breite);
  return bild.Pixel.data() != nullptr && bild.Pixel.size() >= noetig;
}

}  // namespace

// Encoders that live as long as the coder, one JPEG compressor and one output buffer each. The
// calling thread always encodes; helper threads are started only when a frame first needs them,
// and a frame wakes only as many as its changed tiles need (`Faeden`), so a small change costs
// no hand-over and a large one spreads over a few threads, never more than one per processor. Each
// helper sleeps on a condition of its own: no thundering herd on one lock, no spinning between
// frames. Tiles go out in short runs through one atomic index; tile i goes to slot i + 1 of the
// result, whoever encodes it.
class Kodierer::Pool {
 public:
  Pool(int helfer, int qualitaet)
      : hoechstens_(static_cast<std::size_t>(std::max(0, helfer))), qualitaet_(qualitaet) {
    arbeiter_.reserve(hoechstens_ + 1);  // a started helper's slot is never moved
    arbeiter_.push_back(std::make_unique<Arbeiter>(qualitaet_));
  }

  ~Pool() {
    for (std::size_t i = 1; i < arbeiter_.size(); ++i) {
      Arbeiter& a = *arbeiter_[i];
      {
        std::lock_guard l(a.m);
        a.ende = true;
      }
      a.weck.notify_one();
      a.faden.join();
    }
  }

  // False when any tile could not be encoded.
  template <class F>
  bool Kodiere(const Bild& bild, const std::vector<Stueck>& stuecke, std::vector<Nachricht>& aus,
               F&& nebenbei) {
    const std::size_t n = stuecke.size();
    std::size_t helfer = static_cast<std::size_t>(Faeden(n, static_cast<int>(hoechstens_))) - 1;
    while (arbeiter_.size() <= helfer) {
      auto a = std::make_unique<Arbeiter>(qualitaet_);
      try {
        a->faden = std::thread([this, p = a.get()] { schleife(*p); });
      } catch (const std::system_error&) {
        // No more threads to be had: the frame is encoded by those there are.
        helfer = arbeiter_.size() - 1;
        break;
      }
      arbeiter_.push_back(std::move(a));
    }
    bild_ = &bild;
    stuecke_ = &stuecke;
    aus_ = &aus;
    lauf_ = std::max<std::size_t>(1, n / (4 * (helfer + 1)));
    naechstes_.store(0, std::memory_order_relaxed);
    fehler_.store(false, std::memory_order_relaxed);
    {
      std::lock_guard l(m_);
      offen_ = helfer;
    }
    for (std::size_t i = 1; i <= helfer; ++i) {
      Arbeiter& a = *arbeiter_[i];
      {
        std::lock_guard l(a.m);
        ++a.runde;
      }
      a.weck.notify_one();
    }
    nebenbei();
    arbeite(*arbeiter_[0]);
    if (helfer > 0) {
      std::unique_lock l(m_);
      fertig_.wait(l, [this] { return offen_ == 0; });
    }
    return !fehler_.load(std::memory_order_relaxed);
  }

 private:
  // One libjpeg compressor, set up once for the coder's quality and reused for every tile:
  // the same encoder and settings as TurboJPEG's tjCompress2 with TJPF_BGRX, TJSAMP_420 and no
  // flags (so the same bytes), without what that call repeats for every tile (the settings and
  // quantisation tables, the look-up of its environment switches, a row table on the heap). Each
  // tile is still a complete file with its own headers and tables.
  struct Arbeiter {
    explicit Arbeiter(int qualitaet) : puffer(static_cast<unsigned char*>(std::malloc(Groesse))) {
      c.err = jpeg_std_error(&fehler.pub);
      fehler.pub.error_exit = &Fehler::Aus;
      fehler.pub.output_message = [](j_common_ptr) {};
      if (!puffer) return;
      if (setjmp(fehler.sprung) != 0) return;  // not ready: its tiles fail
      jpeg_create_compress(&c);
      angelegt = true;
      c.in_color_space = JCS_EXT_BGRX;
      c.input_components = 4;
      jpeg_set_defaults(&c);
      jpeg_set_quality(&c, qualitaet, TRUE);
      c.dct_method = qualitaet >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
      jpeg_set_colorspace(&c, JCS_YCbCr);
      c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;  // 4:2:0
      for (int k = 1; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
      ziel.init_destination = [](j_compress_ptr) {};
      // Never called: the buffer holds the largest tile TurboJPEG's bound allows.
      ziel.empty_output_buffer = [](j_compress_ptr c) -> boolean {
        c->err->msg_code = JERR_BUFFER_SIZE;
        c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
        return FALSE;
      };
      ziel.term_destination = [](j_compress_ptr) {};
      c.dest = &ziel;
      bereit = true;
    }
    ~Arbeiter() {
      if (angelegt) jpeg_destroy_compress(&c);
      std::free(puffer);
    }
    Arbeiter(const Arbeiter&) = delete;
    Arbeiter& operator=(const Arbeiter&) = delete;

    // Encodes `b` x `h` pixels of BGRX rows `zeile` bytes apart behind the 9 bytes of room at the
    // start of `puffer`; the JPEG's length, or 0 when libjpeg failed. No object with a destructor
    // lives in this frame: libjpeg's errors come back by longjmp.
    std::size_t Jpeg(const std::uint8_t* quelle, std::size_t zeile, int b, int h) {
      if (!bereit) return 0;
      JSAMPROW zeilen[Kante];
      for (int i = 0; i < h; ++i) {
        zeilen[i] = const_cast<JSAMPROW>(quelle + zeile * static_cast<std::size_t>(i));
      }
      if (setjmp(fehler.sprung) != 0) {
        jpeg_abort_compress(&c);
        return 0;
      }
      ziel.next_output_byte = puffer + 9;
      ziel.free_in_buffer = Groesse - 9;
      c.image_width = static_cast<JDIMENSION>(b);
      c.image_height = static_cast<JDIMENSION>(h);
      jpeg_start_compress(&c, TRUE);
      while (c.next_scanline < c.image_height) {
        jpeg_write_scanlines(&c, zeilen + c.next_scanline, c.image_height - c.next_scanline);
      }
      jpeg_finish_compress(&c);
      return Groesse - 9 - ziel.free_in_buffer;
    }

    struct Fehler {
      jpeg_error_mgr pub;
      std::jmp_buf sprung;
      [[noreturn]] static void Aus(j_common_ptr c) {
        std::longjmp(reinterpret_cast<Fehler*>(c->err)->sprung, 1);
      }
    };

    // Room for the tile header in front of the largest JPEG of one tile.
    static inline const std::size_t Groesse = 9 + tjBufSize(Kante, Kante, TJSAMP_420);
    jpeg_compress_struct c{};
    Fehler fehler{};
    jpeg_destination_mgr ziel{};
    unsigned char* puffer;
    bool angelegt = false;
    bool bereit = false;
    std::thread faden;
    // A helper's own wake-up: the frames it was given and the end.
    std::mutex m;
    std::condition_variable weck;
    std::uint64_t runde = 0;
    bool ende = false;
  };

  void schleife(Arbeiter& a) {
    pthread_setname_np(pthread_self(), FadenName);  // for perf and top
    std::uint64_t gesehen = 0;
    for (;;) {
      {
        std::unique_lock l(a.m);
        a.weck.wait(l, [&] { return a.ende || a.runde != gesehen; });
        if (a.ende) return;
        gesehen = a.runde;
      }
      arbeite(a);
      std::lock_guard l(m_);
      if (--offen_ == 0) fertig_.notify_one();
    }
  }

  void arbeite(Arbeiter& a) {
    const std::size_t n = stuecke_->size();
    for (std::size_t i = naechstes_.fetch_add(lauf_, std::memory_order_relaxed); i < n;
         i = naechstes_.fetch_add(lauf_, std::memory_order_relaxed)) {
      for (std::size_t j = i; j < std::min(n, i + lauf_); ++j) {
        if (!kachel(a, (*stuecke_)[j], (*aus_)[j + 1])) fehler_.store(true);
      }
    }
  }

  // The JPEG comes straight from the captured BGRX rows (alpha ignored), 4:2:0, baseline, and is
  // written behind room for the header, so the message is one copy of the buffer.
  bool kachel(Arbeiter& a, const Stueck& s, Nachricht& aus) {
    const std::size_t zeile = static_cast<std::size_t>(bild_->Zeile);
    const std::size_t laenge = a.Jpeg(bild_->Pixel.data() + zeile * static_cast<std::size_t>(s.y) +
                                          4 * static_cast<std::size_t>(s.x),
                                      zeile, s.b, s.h);
    if (laenge == 0) return false;
    a.puffer[0] = ArtStueck;
    schreibe16(&a.puffer[1], static_cast<std::uint32_t>(s.x));
    schreibe16(&a.puffer[3], static_cast<std::uint32_t>(s.y));
    schreibe16(&a.puffer[5], static_cast<std::uint32_t>(s.b));
    schreibe16(&a.puffer[7], static_cast<std::uint32_t>(s.h));
    aus.assign(a.puffer, a.puffer + 9 + laenge);
    return true;
  }

  const std::size_t hoechstens_;  // helper threads at most
  const int qualitaet_;
  // [0] is the calling thread's; each further one has a thread, started when first needed.
  std::vector<std::unique_ptr<Arbeiter>> arbeiter_;
  std::mutex m_;
  std::condition_variable fertig_;
  std::size_t offen_ = 0;  // woken helpers still at work, under m_

  // The frame being encoded; set before the helpers are woken, read-only while they work.
  const Bild* bild_ = nullptr;
  const std::vector<Stueck>* stuecke_ = nullptr;
  std::vector<Nachricht>* aus_ = nullptr;
  std::size_t lauf_ = 1;  // tiles taken at once
  std::atomic<std::size_t> naechstes_{0};
  std::atomic<bool> fehler_{false};
};

std::shared_ptr<Kodierer> Kodierer::Neu(int qualitaet) {
  return std::make_shared<Kodierer>(qualitaet);
}

Kodierer::Kodierer(int qualitaet, int arbeiter)
    : qualitaet_(std::clamp(qualitaet, 1, 100)),
      pool_(std::make_unique<Pool>(arbeiter, qualitaet_)) {}

Kodierer::~Kodierer() = default;

int Kodierer::StandardArbeiter() {
  // The processors this process may run on (a CPU set or a container gives fewer than the
  // machine has), not the machine's.
  cpu_set_t erlaubt;
  CPU_ZERO(&erlaubt);
  const int prozessoren = sched_getaffinity(0, sizeof(erlaubt), &erlaubt) == 0
                              ? CPU_COUNT(&erlaubt)
                              : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, prozessoren - 1);
}

int Kodierer::Faeden(std::size_t kacheln, int arbeiter) {
  // Every thread that joins a frame starts on a cold core (its caches held other work during the
  // 50 ms since the last frame): measured with the stream's text scene, that costs more CPU than
  // a thread with fewer than some 32 tiles saves in time.
  constexpr std::size_t kKachelnJeFaden = 32;
  if (kacheln == 0) return 1;
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(0, arbeiter)),
                                                (kacheln - 1) / kKachelnJeFaden)) +
         1;
}

std::vector<Nachricht> Kodierer::Kodiere(const Bild& bild) {
  if (!brauchbar(bild)) return {};

  // The flag is taken first and always, so a Vergiss during this frame counts for the next one.
  const bool voll = vergessen_.exchange(false) || vorher_ == nullptr || bild.Breite != breite_ ||
                    bild.Hoehe != hoehe_;
  if (voll) {
    breite_ = bild.Breite;
    hoehe_ = bild.Hoehe;
    markiert_.assign(static_cast<std::size_t>((breite_ + Kante - 1) / Kante), 0);
    stuecke_.clear();
    for (std::int64_t y = 0; y < hoehe_; y += Kante) {
      for (std::int64_t x = 0; x < breite_; x += Kante) {
        stuecke_.push_back({static_cast<int>(x), static_cast<int>(y),
                            static_cast<int>(std::min<std::int64_t>(Kante, breite_ - x)),
                            static_cast<int>(std::min<std::int64_t>(Kante, hoehe_ - y))});
      }
    }
  } else if (!vergleiche(bild)) {
    return {};
  }

  const std::uint32_t nr = nr_ + 1;  // wraps to 0 after 4294967295
  std::vector<Nachricht> aus(stuecke_.size() + 2);
  aus.front() = startNachricht(nr, bild.Breite, bild.Hoehe);
  // A held frame becomes the previous picture before the tiles are encoded: the old picture is
  // not read any more, and letting go of it now gives its memory back to the capture for the
  // next frame while this one is encoded, instead of keeping three frames alive at once.
  const bool gehalten = bild.Halter != nullptr;
  if (gehalten) uebernimm(bild, voll);
  if (!pool_->Kodiere(bild, stuecke_, aus, [&] {
        if (!gehalten) uebernimm(bild, voll);
      })) {
    // Nothing goes out; `vorher` already holds this frame's tiles, so the next frame starts
    // over whole and the picture on the other side stays consistent.
    basis::Protokoll("Bildkodierer: eine Kachel ließ sich nicht als JPEG kodieren.");
    vergessen_.store(true);
    return {};
  }
  nr_ = nr;
  aus.back() = endNachricht(nr);
  return aus;
}

// Marks the tiles whose pixels differ from `vorher`. The frame is walked row by row across
// each band of tiles, first comparing whole runs of still unchanged tiles at once (a still
// screen costs about one memcmp of the frame) and dropping a tile at its first differing row.
bool Kodierer::vergleiche(const Bild& bild) {
  stuecke_.clear();
  const std::size_t zeile = static_cast<std::size_t>(bild.Zeile);
  const std::size_t breite = static_cast<std::size_t>(breite_);
  const std::size_t spalten = (breite + Kante - 1) / Kante;
  markiert_.resize(spalten);
  auto spaltenEnde = [&](std::size_t k) { return 4 * std::min((k + 1) * Kante, breite); };

  for (std::int64_t y0 = 0; y0 < hoehe_; y0 += Kante) {
    const auto h = std::min<std::int64_t>(Kante, hoehe_ - y0);
    std::fill(markiert_.begin(), markiert_.end(), 0);
    std::size_t offen = spalten;
    for (std::int64_t i = 0; i < h && offen > 0; ++i) {
      const std::uint8_t* neu = bild.Pixel.data() + zeile * static_cast<std::size_t>(y0 + i);
      const std::uint8_t* alt = vorher_ + vorherZeile_ * static_cast<std::size_t>(y0 + i);
      for (std::size_t c = 0; c < spalten;) {
        if (markiert_[c]) {
          ++c;
          continue;
        }
        std::size_t e = c + 1;
        while (e < spalten && !markiert_[e]) ++e;
        const std::size_t von = 4 * c * Kante;
        if (std::memcmp(neu + von, alt + von, spaltenEnde(e - 1) - von) != 0) {
          for (std::size_t k = c; k < e; ++k) {
            const std::size_t a = 4 * k * Kante;
            if (std::memcmp(neu + a, alt + a, spaltenEnde(k) - a) != 0) {
              markiert_[k] = 1;
              --offen;
            }
          }
        }
        c = e;
      }
    }
    for (std::size_t k = 0; k < spalten; ++k) {
      if (markiert_[k]) {
        const auto x = static_cast<int>(k * Kante);
        stuecke_.push_back({x, static_cast<int>(y0),
                            static_cast<int>(std::min<std::int64_t>(Kante, breite_ - x)),
                            static_cast<int>(h)});
      }
    }
  }
  return !stuecke_.empty();
}

// Makes this frame the previous picture. A held frame is kept as it is: after the comparison
// its unchanged tiles equal the old picture and the changed ones are what is being sent. A
// borrowed frame is copied: only the changed tiles, a run of neighbouring tiles one row at a
// time, unless the old picture was a held frame or everything changed. Only the workers' input
// is read meanwhile, never the old picture.
void Kodierer::uebernimm(const Bild& bild, bool voll) {
  const auto zeile = static_cast<std::size_t>(bild.Zeile);
  if (bild.Halter) {
    vorherHalter_ = bild.Halter;
    vorher_ = bild.Pixel.data();
    vorherZeile_ = zeile;
    return;
  }
  const auto breite = static_cast<std::size_t>(breite_);
  const bool ganz = voll || vorherHalter_ != nullptr;
  vorherHalter_.reset();
  eigen_.resize(4 * breite * static_cast<std::size_t>(hoehe_));
  vorher_ = eigen_.data();
  vorherZeile_ = 4 * breite;
  const std::uint8_t* quelle = bild.Pixel.data();
  std::uint8_t* ziel = eigen_.data();
  if (ganz) {
    if (zeile == 4 * breite) {
      std::memcpy(ziel, quelle, eigen_.size());
    } else {
      for (std::size_t y = 0; y < static_cast<std::size_t>(hoehe_); ++y) {
        std::memcpy(ziel + 4 * breite * y, quelle + zeile * y, 4 * breite);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < stuecke_.size();) {
    const Stueck& s = stuecke_[i];
    std::size_t j = i + 1;
    int b = s.b;
    while (j < stuecke_.size() && stuecke_[j].y == s.y && stuecke_[j].x == s.x + b) {
      b += stuecke_[j].b;
      ++j;
    }
    for (auto y = static_cast<std::size_t>(s.y); y < static_cast<std::size_t>(s.y + s.h); ++y) {
      std::memcpy(ziel + 4 * (breite * y + static_cast<std::size_t>(s.x)),
                  quelle + zeile * y + 4 * static_cast<std::size_t>(s.x),
                  4 * static_cast<std::size_t>(b));
    }
    i = j;
  }
}

}  // namespace quenza::bild
