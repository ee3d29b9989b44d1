#include "sitzung/bote.h"

#include <utility>

namespace quenza::sitzung {

Bote::Bote(ZeigeFunktion senke) : senke_(std::move(senke)), faden_([this] { schleife(); }) {}

Bote::~Bote() {
  {
    std::lock_guard l(m_);
    ende_ = true;
  }
  cv_.notify_all();
  faden_.join();
}

void Bote::operator()(const Ansicht& a) {
  std::optional<Ansicht> neu(a);  // copied before the lock: the sink's thread never waits on it
  {
    std::lock_guard l(m_);
    naechste_.swap(neu);
  }
  cv_.notify_all();
  // `neu` now holds the overtaken view, if any, and is freed here, outside the lock.
}

void Bote::schleife() {
  for (;;) {
    std::optional<Ansicht> v;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return ende_ || naechste_.has_value(); });
      if (!naechste_) return;
      v.swap(naechste_);
    }
    if (senke_) senke_(*v);
  }
}

}  // namespace quenza::sitzung
