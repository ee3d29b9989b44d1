#pragma once
// The line as the screen stream sees it: whether a tick may send a frame, how fast the peer
// takes the picture, and whether the line keeps up at all.
//
// A tick may send when everything of the picture that has not been acknowledged yet (the
// channel's queue, the stack's send buffer, what is on the network) fits into what the line
// carries in `kStauZeit` plus one round trip, at the rate the peer acknowledges; never more than
// `kBildStau`, never less than `kStauBoden`. A byte limit alone lets seconds of old picture pile
// up on a slow line, and every key press waits behind them.
#include <chrono>
#include <cstdint>
#include <deque>

#include "basis/uhr.h"
#include "rtc/rtc.h"

namespace quenza::sitzung {

// Never more than this waits for the picture, however fast the line.
inline constexpr std::uint64_t kBildStau = 1048576;
// What may wait beyond the round trip, in time of the line.
inline constexpr basis::Dauer kStauZeit = std::chrono::milliseconds(120);
// So little may always wait: a few tiles keep the line busy while the rate is still unknown.
inline constexpr std::uint64_t kStauBoden = 32 * 1024;
// Ticks mostly skipped for this long: the line cannot carry the picture at its stage.
inline constexpr basis::Dauer kLangsamFenster = std::chrono::seconds(5);

class Stau {
 public:
  explicit Stau(const basis::Uhr& uhr) : uhr_(uhr) {}

  // One tick: `gepuffert` is the channel's `Gepuffert`, `s` its `Stand`. True when this tick
  // may send a frame.
  bool Frei(std::uint64_t gepuffert, const rtc::Sendestand& s);
  // A frame went out (for the frame rate).
  void Gesendet();

  // As of the last tick.
  std::uint64_t Wartend() const { return wartend_; }
  std::uint64_t Grenze() const { return grenze_; }
  // Bytes per second the peer acknowledges; 0 while unknown.
  double Rate() const { return rate_; }
  // Most ticks of the last `kLangsamFenster` were skipped.
  bool Langsam() const;
  // Frames sent per second over the last second, and how long what waits now still takes
  // to arrive at the measured rate.
  double BilderJeSekunde() const;
  basis::Dauer Verzug() const;

 private:
  struct probe {
    basis::Zeitpunkt t;
    std::uint64_t bestaetigt;
    std::uint64_t wartend;
  };
  struct messung {
    basis::Zeitpunkt t;
    double rate;
  };
  void miss(basis::Zeitpunkt jetzt, const rtc::Sendestand& s);

  const basis::Uhr& uhr_;
  std::deque<probe> proben_;       // the last few ticks, for one rate sample
  std::deque<messung> messungen_;  // rate samples of a busy line, for the estimate
  std::deque<std::pair<basis::Zeitpunkt, bool>> ticks_;  // skipped or not
  std::deque<basis::Zeitpunkt> bilder_;
  std::uint64_t wartend_ = 0;
  std::uint64_t grenze_ = kStauBoden;
  double rate_ = 0;
  std::chrono::milliseconds rttMin_{0};
};

}  // namespace quenza::sitzung
