#pragma once
// Tile coder: turns captured frames into the binary messages of the `bild` channel. Each frame is
// cut into 128 x 128 tiles; only tiles that differ from the last sent picture are encoded as JPEG,
// bracketed by a start and an end message. All numbers on the wire are little-endian.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bild/bild.h"

namespace quenza::bild {

using Nachricht = std::vector<std::uint8_t>;

inline constexpr int Kante = 128;  // edge of a tile in pixels
inline constexpr std::uint8_t ArtStart = 1;
inline constexpr std::uint8_t ArtStueck = 2;
inline constexpr std::uint8_t ArtEnde = 3;
// The name of the coder's helper threads.
inline constexpr char FadenName[] = "qz-kodierer";

class Kodierer {
 public:
  // A coder for one stream run; `qualitaet` (1 to 100) is used for every tile.
  static std::shared_ptr<Kodierer> Neu(int qualitaet);

  // The calling thread and up to `arbeiter` helper threads encode the tiles of a frame together,
  // as many as its changed tiles need.
  explicit Kodierer(int qualitaet, int arbeiter = StandardArbeiter());
  ~Kodierer();
  Kodierer(const Kodierer&) = delete;
  Kodierer& operator=(const Kodierer&) = delete;

  // Start, changed tiles in row order, end; empty when nothing is to be sent. Not to be called
  // twice at the same time on one coder.
  std::vector<Nachricht> Kodiere(const Bild& bild);

  // The next frame is sent whole. Any thread, any time.
  void Vergiss() { vergessen_.store(true); }
  bool Vergessen() const { return vergessen_.load(); }

  int Qualitaet() const { return qualitaet_; }
  std::uint32_t Nr() const { return nr_; }

  // One per processor this process may run on but one (the calling thread's), at least one.
  static int StandardArbeiter();
  // The threads, the calling one included, that encode a frame of `kacheln` changed tiles with at
  // most `arbeiter` helpers: one for each 32 tiles begun.
  static int Faeden(std::size_t kacheln, int arbeiter = StandardArbeiter());

 private:
  friend struct KodiererPruefer;
  struct Stueck {
    int x, y, b, h;
  };
  class Pool;

  bool vergleiche(const Bild& bild);
  void uebernimm(const Bild& bild, bool voll);

  int qualitaet_;
  // The last sent picture: a held frame itself, or a copy in `eigen_` of a borrowed one.
  const std::uint8_t* vorher_ = nullptr;
  std::size_t vorherZeile_ = 0;
  std::shared_ptr<const void> vorherHalter_;
  std::vector<std::uint8_t> eigen_;
  std::int64_t breite_ = 0;
  std::int64_t hoehe_ = 0;
  std::uint32_t nr_ = 0;
  std::unique_ptr<Pool> pool_;
  std::atomic<bool> vergessen_{false};

  // Reused from frame to frame so that a still screen allocates nothing.
  std::vector<Stueck> stuecke_;
  std::vector<std::uint8_t> markiert_;
};

}  // namespace quenza::bild
