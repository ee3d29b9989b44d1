#include "plattform/wach.h"

namespace quenza::plattform {

void Wachschalter::setze(bool an) {
  basis::Gesperrt g(mu_);
  if (an == an_) return;
  an_ = an;
  schalte_(an);
}

bool Wachschalter::an() {
  basis::Gesperrt g(mu_);
  return an_;
}

}  // namespace quenza::plattform
