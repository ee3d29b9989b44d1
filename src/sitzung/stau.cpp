#include "sitzung/stau.h"

#include <algorithm>

namespace quenza::sitzung {

namespace {
using namespace std::chrono_literals;

// One rate sample spans at least this much: acknowledgements come in bursts.
constexpr basis::Dauer kMessZeit = 250ms;
// The estimate is the best busy sample of this long; a line that got slower is noticed after it.
constexpr basis::Dauer kRateZeit = 2s;
constexpr double kLangsamAnteil = 0.8;

double sekunden(basis::Dauer d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

bool Stau::Frei(std::uint64_t gepuffert, const rtc::Sendestand& s) {
  const auto jetzt = uhr_.Jetzt();
  wartend_ = gepuffert + s.imFlug;
  if (s.rtt > 0ms && (rttMin_ == 0ms || s.rtt < rttMin_)) rttMin_ = s.rtt;
  miss(jetzt, s);
  // The lowest round trip, not the current one: the current one grows with the line's own
  // queue, and the bound would grow with it.
  const double erlaubt = rate_ * sekunden(kStauZeit + rttMin_);
  grenze_ = std::clamp(static_cast<std::uint64_t>(erlaubt), kStauBoden, kBildStau);
  const bool frei = wartend_ <= grenze_;
  ticks_.emplace_back(jetzt, !frei);
  while (ticks_.front().first < jetzt - kLangsamFenster) ticks_.pop_front();
  return frei;
}

void Stau::miss(basis::Zeitpunkt jetzt, const rtc::Sendestand& s) {
  proben_.push_back({jetzt, s.bestaetigt, wartend_});
  while (proben_.size() > 1 && jetzt - proben_[1].t >= kMessZeit) proben_.pop_front();
  const probe& alt = proben_.front();
  if (jetzt - alt.t >= kMessZeit) {
    const std::uint64_t geliefert =
        s.bestaetigt >= alt.bestaetigt ? s.bestaetigt - alt.bestaetigt : 0;
    const double r = static_cast<double>(geliefert) / sekunden(jetzt - alt.t);
    // Only a line that had something to carry all the time shows what it can carry; a sample
    // of an idle line may raise the estimate but never lower it.
    const bool belegt =
        std::all_of(proben_.begin(), proben_.end(), [](const probe& p) { return p.wartend > 0; });
    if (belegt || r > rate_) messungen_.push_back({jetzt, r});
  }
  while (!messungen_.empty() && messungen_.front().t < jetzt - kRateZeit) messungen_.pop_front();
  if (!messungen_.empty()) {
    rate_ =
        std::max_element(messungen_.begin(), messungen_.end(), [](const auto& a, const auto& b) {
          return a.rate < b.rate;
        })->rate;
  }
}

void Stau::Gesendet() {
  const auto jetzt = uhr_.Jetzt();
  bilder_.push_back(jetzt);
  while (bilder_.front() <= jetzt - 1s) bilder_.pop_front();
}

bool Stau::Langsam() const {
  // A window that is not full yet says nothing (a run that has just begun).
  if (ticks_.empty() || ticks_.back().first - ticks_.front().first < kLangsamFenster - 100ms)
    return false;
  const auto uebersprungen =
      std::count_if(ticks_.begin(), ticks_.end(), [](const auto& t) { return t.second; });
  return static_cast<double>(uebersprungen) >= kLangsamAnteil * static_cast<double>(ticks_.size());
}

double Stau::BilderJeSekunde() const {
  const auto seit = uhr_.Jetzt() - 1s;
  return static_cast<double>(
      std::count_if(bilder_.begin(), bilder_.end(), [&](auto t) { return t > seit; }));
}

basis::Dauer Stau::Verzug() const {
  if (rate_ <= 0 || wartend_ == 0) return basis::Dauer::zero();
  return std::chrono::duration_cast<basis::Dauer>(
      std::chrono::duration<double>(static_cast<double>(wartend_) / rate_));
}

}  // namespace quenza::sitzung
