#pragma once
// The rate limit of the workshop's chat rows: so many rows per window of time, more are dropped
// until the next window, so a flood can neither fill the page nor bury the customer's own rows.
#include <chrono>
#include <mutex>

#include "basis/uhr.h"

namespace quenza::sitzung {

class Chatbremse {
 public:
  static constexpr int kProFenster = 20;
  static constexpr basis::Dauer kFenster = std::chrono::seconds(10);

  enum class Mass { Zeigen, ErstesZuviel, Zuviel };
  // Counts one incoming row arriving at `jetzt`; the first row too many is told apart, so that
  // both sides learn of the limit once per window.
  Mass zaehle(basis::Zeitpunkt jetzt) {
    std::lock_guard l(m);
    if (imFenster == 0 || jetzt - beginn >= kFenster) {
      beginn = jetzt;
      imFenster = 0;
      gemeldet = false;
    }
    if (imFenster < kProFenster) {
      ++imFenster;
      return Mass::Zeigen;
    }
    if (gemeldet) return Mass::Zuviel;
    gemeldet = true;
    return Mass::ErstesZuviel;
  }

 private:
  std::mutex m;
  basis::Zeitpunkt beginn{};  // m: start of the current window
  int imFenster = 0;          // m: rows shown in that window
  bool gemeldet = false;      // m: the limit has been told for this window
};

}  // namespace quenza::sitzung
