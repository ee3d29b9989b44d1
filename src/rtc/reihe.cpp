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
  std::lock_guard l(z_->m);
  if (z_->ende) return;
  z_->arbeit.push_back(std::move(f));
  z_->cv.notify_all();
}

void reihe::starte() {
  std::lock_guard l(z_->m);
  if (z_->gestartet || z_->ende) return;
  z_->gestartet = true;
  faden_ = std::thread(schleife, z_);
}

void reihe::halte() {
  std::deque<std::function<void()>> weg;
  {
    std::lock_guard l(z_->m);
    z_->ende = true;
    weg.swap(z_->arbeit);
    z_->cv.notify_all();
  }
  // Captured objects die outside the lock: their destructors may post again.
}

void reihe::warteBisLeer() {
  std::unique_lock l(z_->m);
  z_->cv.wait(l, [&] { return !z_->laeuft && (z_->ende || !z_->gestartet || z_->arbeit.empty()); });
}

void reihe::schleife(std::shared_ptr<zustand> z) {
  std::unique_lock l(z->m);
  for (;;) {
    z->cv.wait(l, [&] { return z->ende || (z->gestartet && !z->arbeit.empty()); });
    if (z->ende) return;
    auto f = std::move(z->arbeit.front());
    z->arbeit.pop_front();
    z->laeuft = true;
    l.unlock();
    f();
    f = nullptr;
    l.lock();
    z->laeuft = false;
    z->cv.notify_all();
  }
}

}  // namespace quenza::rtc
