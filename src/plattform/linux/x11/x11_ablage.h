#pragma once
// The X CLIPBOARD selection as text, on an X connection and a thread of its own: the platform is
// called from any task, and the selection must be served whenever another program asks.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "basis/uhr.h"

namespace quenza::plattform {

// How long a read waits for the selection's owner to hand over its text.
constexpr basis::Dauer kAblageWarten = std::chrono::seconds(2);
// How long the end waits for the desktop's clipboard manager to take over our text.
constexpr basis::Dauer kAblageUebergabe = std::chrono::seconds(2);
// How long a piecewise transfer to another program waits for it to take the next piece.
constexpr basis::Dauer kAblageStillstand = std::chrono::seconds(30);

struct AblageWahl {
  basis::Dauer warten = kAblageWarten;
  basis::Dauer stillstand = kAblageStillstand;
  basis::Dauer uebergabe = kAblageUebergabe;
  // Largest piece sent in one property; 0: what one request to the server may carry. Tests set
  // it small to force incremental transfers.
  std::size_t stueck = 0;
};

class X11Ablage {
 public:
  // Nothing when the display does not open.
  static std::unique_ptr<X11Ablage> oeffne(const std::string& anzeige, basis::Uhr& uhr,
                                           AblageWahl wahl = {});
  // Our text outlives us where a clipboard manager runs: it is handed over (SAVE_TARGETS)
  // before the connection closes.
  ~X11Ablage();
  X11Ablage(const X11Ablage&) = delete;
  X11Ablage& operator=(const X11Ablage&) = delete;

  // Takes the selection with `text`; served until another program takes it.
  void setze(const std::string& text);
  // The selection's text, always valid UTF-8; empty when there is no owner, no text, or the
  // owner did not answer in time.
  std::string lies();

  struct Innen;

 private:
  explicit X11Ablage(std::unique_ptr<Innen> innen);
  std::unique_ptr<Innen> innen_;
};

// Xlib set up for threads, with an error handler that logs instead of ending the process.
void bereiteXlibVor();

}  // namespace quenza::plattform
