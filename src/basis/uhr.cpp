#include "basis/uhr.h"

namespace quenza::basis {

namespace {
class EchteUhr final : public Uhr {
 public:
  Zeitpunkt Jetzt() const override { return std::chrono::steady_clock::now(); }
  Wanduhr::time_point Wand() const override { return Wanduhr::now(); }
  bool Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) override {
    Gesperrt l(w.m);
    while (!w.gelaeutet) {
      if (!bis)
        w.cv.Warte(l);
      else if (!w.cv.WarteBis(l, *bis))
        break;
    }
    return w.gelaeutet;
  }
};
}  // namespace

Uhr& Uhr::Echt() {
  static EchteUhr uhr;
  return uhr;
}

FalscheUhr::FalscheUhr(bool automatisch)
    : automatisch_(automatisch),
      wandStart_(Wanduhr::now()),
      start_(std::chrono::steady_clock::now()) {}

Zeitpunkt FalscheUhr::Jetzt() const {
  return start_ + Dauer(verstrichen_.load());
}

Wanduhr::time_point FalscheUhr::Wand() const {
  return wandStart_ + std::chrono::duration_cast<Wanduhr::duration>(Dauer(verstrichen_.load()));
}

void FalscheUhr::weckeAlle() {
  for (Wecker* w : schlaefer_) {
    Gesperrt l(w->m);
    w->cv.WeckeAlle();
  }
}

bool FalscheUhr::Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) {
  {
    Gesperrt l(m_);
    schlaefer_.insert(&w);
    if (bis) {
      dauern_.push_back(*bis - Jetzt());
      if (automatisch_ && *bis > Jetzt()) {
        bool gelaeutet;
        {
          Gesperrt lw(w.m);
          gelaeutet = w.gelaeutet;
        }
        if (!gelaeutet) {
          verstrichen_.store((*bis - start_).count());
          weckeAlle();
        }
      }
    }
    schlaeferCv_.WeckeAlle();
  }
  bool gelaeutet;
  {
    Gesperrt l(w.m);
    while (!w.gelaeutet && !(bis && Jetzt() >= *bis)) w.cv.Warte(l);
    gelaeutet = w.gelaeutet;
  }
  Gesperrt l(m_);
  schlaefer_.erase(&w);
  return gelaeutet;
}

void FalscheUhr::Vorwaerts(Dauer d) {
  Gesperrt l(m_);
  verstrichen_.fetch_add(d.count());
  weckeAlle();
}

void FalscheUhr::WarteAufSchlaefer(std::size_t n) {
  Gesperrt l(m_);
  while (schlaefer_.size() < n) schlaeferCv_.Warte(l);
}

std::size_t FalscheUhr::Schlaefer() const {
  Gesperrt l(m_);
  return schlaefer_.size();
}

std::vector<Dauer> FalscheUhr::Schlafdauern() const {
  Gesperrt l(m_);
  return dauern_;
}

}  // namespace quenza::basis
