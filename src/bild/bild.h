#pragma once
#include <cstdint>
#include <vector>

namespace quenza::bild {

// One captured frame: Hoehe rows of Zeile bytes, each pixel blue, green, red, alpha;
// only the first 4 * Breite bytes of a row are pixels.
struct Bild {
  int Breite = 0;
  int Hoehe = 0;
  int Zeile = 0;
  std::vector<std::uint8_t> Pixel;
};

}  // namespace quenza::bild
