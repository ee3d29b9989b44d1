/*
 * Passes only state changes to `schalte_`, holding the mutex, so the callback must not re-enter.
 */
#include "plattform/wach.h"

namespace quenza::plattform {

void Wachschalter::setze(bool an) {
  std::lock_guard g(mu_);
  if (an == an_) return;
  an_ = an;
  schalte_(an);
}

bool Wachschalter::an() {
  std::lock_guard g(mu_);
  return an_;
}

}  // namespace quenza::plattform
