#include "rtc/reihe.h"

#include <system_error>
#include <utility>

#include "basis/protokoll.h"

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

bool reihe::starte() {
  std::deque<std::function<void()>> weg;
  {
    basis::Gesperrt l(z_->m);
    if (z_->gestartet) return true;
    if (z_->ende) return false;
    try {
      faden_ = std::thread(schleife, z_);
      z_->gestartet = true;
      return true;
    } catch (const std::system_error& e) {
      // At the process's thread limit: this one object stays silent, the program goes on.
      z_->ende = true;
      weg.swap(z_->arbeit);
      basis::Protokollf("Kein Faden mehr frei (%s).", e.what());
    }
  }
  return false;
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
