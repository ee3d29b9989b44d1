#pragma once
// The newest-frame store of a capture and the buffers its frames live in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "basis/sperre.h"
#include "bild/bild.h"
#include "plattform/system.h"

namespace quenza::plattform {

// Pixel buffers for frames. A buffer comes back to the pool when the last holder lets go of
// it and only then goes out again, so a frame that was handed out never changes.
class Pufferpool {
 public:
  Pufferpool();
  // A buffer of exactly `groesse` bytes (contents undefined) that nobody else holds.
  std::shared_ptr<std::vector<std::uint8_t>> nimm(std::size_t groesse);

 private:
  struct Vorrat {
    basis::Sperre mu;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> frei GUARDED_BY(mu);
  };
  // Shared with the buffers' deleters, which may run after the pool is gone.
  std::shared_ptr<Vorrat> vorrat_;
};

// Holds the newest frame; the capture thread puts, any task takes.
class Bildablage {
 public:
  void lege(bild::Bild b);
  Einzelbild neuestes() const;

 private:
  mutable basis::Sperre mu_;
  std::shared_ptr<const bild::Bild> b_ GUARDED_BY(mu_);
  std::uint64_t nr_ GUARDED_BY(mu_) = 0;
};

}  // namespace quenza::plattform
