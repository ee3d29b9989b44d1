/*
 * Puts threads to sleep until a Wecker rings or a deadline comes, on real time or on time moved by
 * hand. The hand-moved clock keeps an elapsed count on top of its start times and a set of
 * sleeping bells. Whoever moves the count must then wake the sleepers, which check the time again
 * themselves. Locks are taken in the order m_, then the bell's m.
 */
#include "basis/uhr.h"

namespace quenza::basis {

namespace {
class EchteUhr final : public Uhr {
 public:
  Zeitpunkt Jetzt() const override { return std::chrono::steady_clock::now(); }
  Wanduhr::time_point Wand() const override { return Wanduhr::now(); }
  // A bell that rang before the call ends the sleep at once, and it stays rung afterwards.
  bool Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) override {
    std::unique_lock l(w.m);
    if (bis)
      w.cv.wait_until(l, *bis, [&] { return w.gelaeutet; });
    else
      w.cv.wait(l, [&] { return w.gelaeutet; });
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

// Call with m_ held. Taking each bell's mutex keeps the notice from falling between a sleeper's
// check and its wait, where it would be lost.
void FalscheUhr::weckeAlle() {
  for (Wecker* w : schlaefer_) {
    std::lock_guard l(w->m);
    w->cv.notify_all();
  }
}

bool FalscheUhr::Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) {
  {
    std::lock_guard l(m_);
    schlaefer_.insert(&w);
    if (bis) {
      dauern_.push_back(*bis - Jetzt());
      if (automatisch_ && *bis > Jetzt()) {
        bool gelaeutet;
        {
          std::lock_guard lw(w.m);
          gelaeutet = w.gelaeutet;
        }
        if (!gelaeutet) {
          // A deadline 5 s after the start sets the elapsed time to 5 s, which may also end other
          // sleeps.
          verstrichen_.store((*bis - start_).count());
          weckeAlle();
        }
      }
    }
    schlaeferCv_.notify_all();
  }
  bool gelaeutet;
  {
    std::unique_lock l(w.m);
    // m_ is free by now, so Vorwaerts can get in. If it moved the clock just before, this first
    // check notices.
    w.cv.wait(l, [&] { return w.gelaeutet || (bis && Jetzt() >= *bis); });
    gelaeutet = w.gelaeutet;
  }
  std::lock_guard l(m_);
  schlaefer_.erase(&w);
  return gelaeutet;
}

void FalscheUhr::Vorwaerts(Dauer d) {
  std::lock_guard l(m_);
  verstrichen_.fetch_add(d.count());
  weckeAlle();
}

void FalscheUhr::WarteAufSchlaefer(std::size_t n) {
  std::unique_lock l(m_);
  schlaeferCv_.wait(l, [&] { return schlaefer_.size() >= n; });
}

std::size_t FalscheUhr::Schlaefer() const {
  std::lock_guard l(m_);
  return schlaefer_.size();
}

std::vector<Dauer> FalscheUhr::Schlafdauern() const {
  std::lock_guard l(m_);
  return dauern_;
}

}  // namespace quenza::basis
