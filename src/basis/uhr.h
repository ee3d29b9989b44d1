#pragma once
// Time that tests can move by hand: every wait of the program sleeps through an `Uhr`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "basis/sperre.h"
#include "basis/zeit.h"

namespace quenza::basis {

using Dauer = std::chrono::steady_clock::duration;
using Zeitpunkt = std::chrono::steady_clock::time_point;

// The bell of one waiting thread: rung by whatever the thread waits for.
class Wecker {
 public:
  void Laeute() {
    Gesperrt l(m);
    gelaeutet = true;
    cv.WeckeAlle();
  }
  Sperre m;
  Bedingung cv;
  bool gelaeutet GUARDED_BY(m) = false;
};

class Uhr {
 public:
  virtual ~Uhr() = default;
  virtual Zeitpunkt Jetzt() const = 0;
  virtual Wanduhr::time_point Wand() const = 0;
  // Sleeps until the bell rings or `bis` has come; true when the bell rang.
  virtual bool Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) = 0;

  // The computer's clocks; has no state of its own.
  static Uhr& Echt();
};

// A clock for tests. Time moves only by `Vorwaerts`, or, when `automatisch`, a sleep with a
// deadline jumps the clock to that deadline at once, so back-off and time-outs take no real time.
class FalscheUhr : public Uhr {
 public:
  explicit FalscheUhr(bool automatisch = false);
  Zeitpunkt Jetzt() const override;
  Wanduhr::time_point Wand() const override;
  bool Schlafe(Wecker& w, std::optional<Zeitpunkt> bis) override;

  void Vorwaerts(Dauer d);
  // Blocks until at least n threads sleep on this clock.
  void WarteAufSchlaefer(std::size_t n);
  std::size_t Schlaefer() const;
  // The lengths of all sleeps with a deadline, in order.
  std::vector<Dauer> Schlafdauern() const;

 private:
  void weckeAlle() REQUIRES(m_);
  const bool automatisch_;
  const Wanduhr::time_point wandStart_;
  const Zeitpunkt start_;
  std::atomic<Dauer::rep> verstrichen_{0};
  mutable Sperre m_;
  Bedingung schlaeferCv_;
  std::set<Wecker*> schlaefer_ GUARDED_BY(m_);
  std::vector<Dauer> dauern_ GUARDED_BY(m_);
};

}  // namespace quenza::basis
