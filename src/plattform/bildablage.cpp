#include "plattform/bildablage.h"

namespace quenza::plattform {

namespace {
// Spare buffers kept for the next frames: one to make the next frame in while the loop codes
// this one, one for the frame the coder lets go of meanwhile. The buffers in use (the stored
// frame, the one being coded, the coder's previous picture) come back as they are let go; more
// spares would only keep memory of a burst resident for good.
constexpr std::size_t kHoechstensPuffer = 2;
}  // namespace

Pufferpool::Pufferpool() : vorrat_(std::make_shared<Vorrat>()) {}

std::shared_ptr<std::vector<std::uint8_t>> Pufferpool::nimm(std::size_t groesse) {
  std::unique_ptr<std::vector<std::uint8_t>> p;
  {
    basis::Gesperrt g(vorrat_->mu);
    if (!vorrat_->frei.empty()) {
      p = std::move(vorrat_->frei.back());
      vorrat_->frei.pop_back();
    }
  }
  if (!p) p = std::make_unique<std::vector<std::uint8_t>>();
  p->resize(groesse);
  std::weak_ptr<Vorrat> zurueck = vorrat_;
  return {p.release(), [zurueck](std::vector<std::uint8_t>* q) {
            std::unique_ptr<std::vector<std::uint8_t>> puffer(q);
            if (auto v = zurueck.lock()) {
              basis::Gesperrt g(v->mu);
              if (v->frei.size() < kHoechstensPuffer) v->frei.push_back(std::move(puffer));
            }
          }};
}

void Bildablage::lege(bild::Bild b) {
  auto neu = std::make_shared<const bild::Bild>(std::move(b));
  basis::Gesperrt g(mu_);
  b_ = std::move(neu);
  ++nr_;
}

Einzelbild Bildablage::neuestes() const {
  basis::Gesperrt g(mu_);
  return {b_, nr_, nr_ != 0};
}

}  // namespace quenza::plattform
