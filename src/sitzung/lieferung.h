#pragma once
// Delivers the session's views to the page one at a time, in the order they were taken, and
// drops one that a newer view has overtaken, so the page ends on the newest; the wake lock
// follows the delivered views.
#include <cstdint>
#include <functional>
#include <mutex>

#include "plattform/system.h"
#include "sitzung/ansicht.h"

namespace quenza::sitzung {

// Receives every view; called outside the session's locks, one view at a time.
using ZeigeFunktion = std::function<void(const Ansicht&)>;

class Lieferung {
 public:
  Lieferung(plattform::System& sys, ZeigeFunktion zeige);
  // The view numbered `nr` (numbers grow in the order the views were taken).
  void liefere(std::uint64_t nr, const Ansicht& a);

 private:
  plattform::System& sys;
  const ZeigeFunktion zeige;
  // Recursive: a sink may call back into the session on its own thread.
  std::recursive_mutex m;
  std::uint64_t geliefert = 0;  // m
  bool wachAn = false;          // m: what the platform was last told
};

}  // namespace quenza::sitzung
