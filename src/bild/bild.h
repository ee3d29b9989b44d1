#pragma once
// One captured frame, all pixels in memory: 4 bytes per pixel, blue, green, red, alpha.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quenza::bild {

struct Bild {
  std::int64_t Breite = 0;
  std::int64_t Hoehe = 0;
  // Bytes from the start of one row to the start of the next, at least 4 * Breite; only the
  // first 4 * Breite bytes of a row are pixels.
  std::int64_t Zeile = 0;
  // Hoehe rows of Zeile bytes (the last row may end after its 4 * Breite pixel bytes).
  std::span<const std::uint8_t> Pixel;
  // Keeps the storage behind Pixel alive, and while it does the pixels never change: the coder
  // keeps such a frame as its previous picture instead of copying it. Empty when the caller
  // guarantees the storage only for the call (a capture's buffer reused for its next frame).
  std::shared_ptr<const void> Halter;
};

// A frame that owns its pixels.
inline Bild NeuesBild(std::int64_t breite, std::int64_t hoehe, std::int64_t zeile,
                      std::vector<std::uint8_t> pixel) {
  auto speicher = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixel));
  Bild b{breite, hoehe, zeile, std::span<const std::uint8_t>(*speicher), nullptr};
  b.Halter = std::move(speicher);
  return b;
}

}  // namespace quenza::bild
