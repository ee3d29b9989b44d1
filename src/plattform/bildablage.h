#pragma once
// The newest-frame store of a capture and the buffers its frames live in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
    std::mutex mu;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> frei;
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
  mutable std::mutex mu_;
  std::shared_ptr<const bild::Bild> b_;
  std::uint64_t nr_ = 0;
};

}  // namespace quenza::plattform
