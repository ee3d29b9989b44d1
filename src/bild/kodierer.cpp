#include "bild/kodierer.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "basis/protokoll.h"
#include "basis/sperre.h"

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

// Encoders that live as long as the coder: one TurboJPEG handle and one output buffer each, and
// a thread for each but the first, sleeping between frames. The calling thread does its own
// share of the frame (`nebenbei`, keeping the picture for the next comparison) while the threads
// encode; a frame of a single tile is encoded by the calling thread alone, which saves the
// hand-over. Tile i of a frame goes to slot i + 1 of the result, whoever encodes it.
class Kodierer::Pool {
 public:
  explicit Pool(int threads) : arbeiter_(static_cast<std::size_t>(std::max(1, threads)) + 1) {
    const unsigned long groesse = tjBufSize(Kante, Kante, TJSAMP_420);
    for (auto& a : arbeiter_) {
      a.handle = tjInitCompress();
      a.puffer = tjAlloc(static_cast<int>(groesse));
      a.groesse = a.puffer ? groesse : 0;
    }
    for (std::size_t i = 1; i < arbeiter_.size(); ++i) {
      threads_.emplace_back([this, i] { schleife(i); });
    }
  }

  ~Pool() {
    {
      basis::Gesperrt l(m_);
      ende_ = true;
    }
    los_.WeckeAlle();
    for (auto& t : threads_) t.join();
    for (auto& a : arbeiter_) {
      if (a.handle) tjDestroy(a.handle);
      tjFree(a.puffer);
    }
  }

  // False when any tile could not be encoded.
  template <class F>
  bool Kodiere(const Bild& bild, const std::vector<Stueck>& stuecke, int qualitaet,
               std::vector<Nachricht>& aus, F&& nebenbei) {
    const bool allein = stuecke.size() == 1;
    {
      basis::Gesperrt l(m_);
      bild_ = &bild;
      stuecke_ = &stuecke;
      aus_ = &aus;
      qualitaet_ = qualitaet;
      naechstes_.store(0);
      fehler_.store(false);
      if (!allein) {
        laufend_ = static_cast<int>(threads_.size());
        ++runde_;
      }
    }
    if (allein) {
      arbeite(arbeiter_[0]);
      nebenbei();
      return !fehler_.load();
    }
    los_.WeckeAlle();
    nebenbei();
    basis::Gesperrt l(m_);
    while (laufend_ != 0) fertig_.Warte(l);
    return !fehler_.load();
  }

 private:
  struct Arbeiter {
    tjhandle handle = nullptr;
    unsigned char* puffer = nullptr;
    unsigned long groesse = 0;
  };

  void schleife(std::size_t index) {
    std::uint64_t gesehen = 0;
    basis::Gesperrt l(m_);
    for (;;) {
      while (!ende_ && runde_ == gesehen) los_.Warte(l);
      if (ende_) return;
      gesehen = runde_;
      l.Loese();
      arbeite(arbeiter_[index]);
      l.Nimm();
      if (--laufend_ == 0) fertig_.Wecke();
    }
  }

  void arbeite(Arbeiter& a) {
    const auto n = stuecke_->size();
    for (std::size_t i = naechstes_.fetch_add(1); i < n; i = naechstes_.fetch_add(1)) {
      if (!kachel(a, (*stuecke_)[i], (*aus_)[i + 1])) fehler_.store(true);
    }
  }

  // The JPEG comes straight from the captured BGRX rows (alpha ignored), 4:2:0, baseline.
  bool kachel(Arbeiter& a, const Stueck& s, Nachricht& aus) {
    if (!a.handle || !a.puffer) return false;
    const std::uint8_t* quelle = bild_->Pixel.data() + bild_->Zeile * s.y + 4 * s.x;
    unsigned char* jpeg = a.puffer;
    unsigned long laenge = a.groesse;
    if (tjCompress2(a.handle, quelle, s.b, static_cast<int>(bild_->Zeile), s.h, TJPF_BGRX, &jpeg,
                    &laenge, TJSAMP_420, qualitaet_, TJFLAG_NOREALLOC) != 0) {
      return false;
    }
    aus.resize(9 + laenge);
    aus[0] = ArtStueck;
    schreibe16(&aus[1], static_cast<std::uint32_t>(s.x));
    schreibe16(&aus[3], static_cast<std::uint32_t>(s.y));
    schreibe16(&aus[5], static_cast<std::uint32_t>(s.b));
    schreibe16(&aus[7], static_cast<std::uint32_t>(s.h));
    std::memcpy(aus.data() + 9, jpeg, laenge);
    return true;
  }

  std::vector<Arbeiter> arbeiter_;
  std::vector<std::thread> threads_;

  basis::Sperre m_;
  basis::Bedingung los_;
  basis::Bedingung fertig_;
  std::uint64_t runde_ GUARDED_BY(m_) = 0;
  int laufend_ GUARDED_BY(m_) = 0;
  bool ende_ GUARDED_BY(m_) = false;

  // The frame being encoded; set before the threads are woken, read-only while they work.
  const Bild* bild_ = nullptr;
  const std::vector<Stueck>* stuecke_ = nullptr;
  std::vector<Nachricht>* aus_ = nullptr;
  int qualitaet_ = 0;
  std::atomic<std::size_t> naechstes_{0};
  std::atomic<bool> fehler_{false};
};

std::shared_ptr<Kodierer> Kodierer::Neu(int qualitaet) {
  return std::make_shared<Kodierer>(qualitaet);
}

Kodierer::Kodierer(int qualitaet, int arbeiter)
    : qualitaet_(std::clamp(qualitaet, 1, 100)), pool_(std::make_unique<Pool>(arbeiter)) {}

Kodierer::~Kodierer() = default;

int Kodierer::StandardArbeiter() {
  const int prozessoren = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, prozessoren - 1);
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
  if (!pool_->Kodiere(bild, stuecke_, qualitaet_, aus, [&] {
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
