#pragma once
// Capture of one screen's rectangle of an X display, read when a frame is taken.
#include <memory>
#include <optional>
#include <string>

#include "basis/ergebnis.h"
#include "basis/uhr.h"
#include "plattform/bildablage.h"
#include "plattform/geometrie.h"
#include "plattform/system.h"

struct _XImage;

namespace quenza::plattform {

// Reads one screen's rectangle into frames: one connection of its own, used by one thread at a
// time.
class Greifer {
 public:
  struct Quelle;
  // Frames of `breite` x `hoehe`, scaled when smaller than the screen.
  static basis::Ergebnis<std::unique_ptr<Greifer>> Oeffne(const std::string& anzeige,
                                                          const Lage& lage, std::int64_t breite,
                                                          std::int64_t hoehe);
  ~Greifer();
  // Whether anything was drawn since the last call (always true without damage reports).
  bool beschaedigt();
  // A new frame in storage of its own (the shared-memory segment it was read into, or a buffer
  // when scaled), or nothing when the screen could not be read.
  std::optional<bild::Bild> greife();

 private:
  Greifer(std::unique_ptr<Quelle> q, int breite, int hoehe);
  bild::Bild skaliert(const _XImage& b);
  void skaliere(const _XImage& b, std::uint8_t* ziel);

  std::unique_ptr<Quelle> q_;
  const int breite_, hoehe_;
  Pufferpool pool_;
};

// Opens its own connection to `anzeige`; frames of `breite` x `hoehe` (scaled when smaller
// than the screen), read by `Neuestes` when something was drawn since the last frame (or
// `uhr` says the last read is 2 s old: damage reports are only a hint).
basis::Ergebnis<std::unique_ptr<Aufnahme>> starteX11Aufnahme(const std::string& anzeige,
                                                             const Lage& lage, std::int64_t breite,
                                                             std::int64_t hoehe, basis::Uhr& uhr);

}  // namespace quenza::plattform
