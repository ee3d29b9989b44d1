#include "sitzung/ereignisreihe.h"

#include <algorithm>
#include <utility>

#include "basis/protokoll.h"

namespace quenza::sitzung {

void Ereignisreihe::lege(const std::string& art, Sende sende) {
  bool starten = false;
  {
    std::lock_guard l(m_);
    const auto gleiche =
        std::count_if(warte_.begin(), warte_.end(), [&](const eintrag& e) { return e.art == art; });
    if (static_cast<std::size_t>(gleiche) >= kJeArt) {
      warte_.erase(std::find_if(warte_.begin(), warte_.end(),
                                [&](const eintrag& e) { return e.art == art; }));
      ++verworfen_;
      if (!gemeldet_)
        basis::Protokollf(
            "Ereignisse: der Dienst nimmt sie nicht schnell genug, ältere \"%s\" "
            "entfallen.",
            art.c_str());
      gemeldet_ = true;
    }
    warte_.push_back({art, std::move(sende)});
    starten = !laeuft_;
    laeuft_ = true;
  }
  if (!starten) return;
  if (starte_([this](const basis::Kontext& k) { lauf(k); })) return;
  std::deque<eintrag> weg;  // no task: nothing of it goes out
  std::lock_guard l(m_);
  weg.swap(warte_);
  laeuft_ = false;
}

void Ereignisreihe::lauf(const basis::Kontext& k) {
  for (;;) {
    eintrag e;
    {
      std::lock_guard l(m_);
      if (warte_.empty() || k.Abgebrochen()) {
        // The run has ended: what still waits belongs to it and is not sent.
        warte_.clear();
        gemeldet_ = false;
        laeuft_ = false;
        return;
      }
      e = std::move(warte_.front());
      warte_.pop_front();
    }
    e.sende(k);
  }
}

std::uint64_t Ereignisreihe::Verworfen() {
  std::lock_guard l(m_);
  return verworfen_;
}

}  // namespace quenza::sitzung
