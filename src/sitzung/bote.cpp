#include "sitzung/bote.h"

#include <utility>

namespace quenza::sitzung {

Bote::Bote(ZeigeFunktion senke) : senke_(std::move(senke)), faden_([this] { schleife(); }) {}

Bote::~Bote() {
  {
    basis::Gesperrt l(m_);
    ende_ = true;
  }
  cv_.WeckeAlle();
  faden_.join();
}

void Bote::operator()(const Ansicht& a) {
  std::optional<Ansicht> neu(a);  // copied before the lock: the sink's thread never waits on it
  {
    basis::Gesperrt l(m_);
    naechste_.swap(neu);
  }
  cv_.WeckeAlle();
  // `neu` now holds the overtaken view, if any, and is freed here, outside the lock.
}

void Bote::schleife() {
  for (;;) {
    std::optional<Ansicht> v;
    {
      basis::Gesperrt l(m_);
      while (!ende_ && !naechste_) cv_.Warte(l);
      if (!naechste_) return;
      v.swap(naechste_);
    }
    if (senke_) senke_(*v);
  }
}

}  // namespace quenza::sitzung
