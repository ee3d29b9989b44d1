#pragma once
// Capture of one PipeWire video stream (a portal's monitor), on PipeWire's thread of its own.
#include <cstdint>
#include <memory>
#include <mutex>

#include "basis/ergebnis.h"
#include "plattform/system.h"

namespace quenza::plattform {

// Where the stream's pointer is, from the cursor metadata of its buffers: the pointer is not
// burned into the picture, so this is the only place it is told.
class Zeigerspur {
 public:
  void setze(bool ok, double x, double y, double breite, double hoehe);
  // Fractions of the stream's picture; `Ok` false while unknown or off this monitor.
  Zeigerort ort() const;

 private:
  mutable std::mutex mu_;
  Zeigerort ort_;
};

// Frames of stream `knoten` on the PipeWire remote `fd` (taken over, closed at the end), as
// blue, green, red, x; scaled down to `breiteMax` when wider (the X11 capture's rule). The
// pointer goes to `zeiger`.
basis::Ergebnis<std::unique_ptr<Aufnahme>> StartePipewireAufnahme(
    int fd, std::uint32_t knoten, std::int64_t breiteMax, std::shared_ptr<Zeigerspur> zeiger);

}  // namespace quenza::plattform
