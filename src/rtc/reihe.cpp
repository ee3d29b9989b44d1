#include "rtc/reihe.h"

#include <utility>

namespace quenza::rtc {

reihe::reihe() : z_(std::make_shared<zustand>()) {}

reihe::~reihe() {
  halte();
  // The last owner may let go inside a handler running here; the task then ends on its own
  // as soon as that handler returns (it keeps its state alive by itself).
  if (!faden_.joinable()) return;
  if (aufEigenemFaden())
    faden_.detach();
  else
    faden_.join();
}

void reihe::lege(std::function<void()> f) {
  basis::Gesperrt l(z_->m);
  if (z_->ende) return;
  z_->arbeit.push_back(std::move(f));
  z_->cv.WeckeAlle();
}

void reihe::starte() {
  basis::Gesperrt l(z_->m);
  if (z_->gestartet || z_->ende) return;
  z_->gestartet = true;
  faden_ = std::thread(schleife, z_);
}

void reihe::halte() {
  std::deque<std::function<void()>> weg;
  {
    basis::Gesperrt l(z_->m);
    z_->ende = true;
    weg.swap(z_->arbeit);
    z_->cv.WeckeAlle();
  }
  // Captured objects die outside the lock: their destructors may post again.
}

void reihe::warteBisLeer() {
  basis::Gesperrt l(z_->m);
  while (z_->laeuft || !(z_->ende || !z_->gestartet || z_->arbeit.empty())) z_->cv.Warte(l);
}

void reihe::schleife(std::shared_ptr<zustand> z) {
  basis::Gesperrt l(z->m);
  for (;;) {
    while (!z->ende && !(z->gestartet && !z->arbeit.empty())) z->cv.Warte(l);
    if (z->ende) return;
    auto f = std::move(z->arbeit.front());
    z->arbeit.pop_front();
    z->laeuft = true;
    l.Loese();
    f();
    f = nullptr;
    l.Nimm();
    z->laeuft = false;
    z->cv.WeckeAlle();
  }
}

}  // namespace quenza::rtc
