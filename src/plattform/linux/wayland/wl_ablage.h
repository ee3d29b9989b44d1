#pragma once
// The clipboard through the wlr-data-control protocol, which KWin and the wlroots compositors
// offer (GNOME does not): it needs no window and no focus. Spoken through wl-clipboard's
// programs, which keep a copied text served after we are gone, as a clipboard manager would.
#include <chrono>
#include <memory>
#include <string>

#include "basis/ergebnis.h"

namespace quenza::plattform {

class WlAblage {
 public:
  // Nothing unless the compositor offers wlr-data-control (`angeboten`) and wl-copy and wl-paste
  // are installed.
  static std::unique_ptr<WlAblage> Oeffne(bool angeboten);

  // Empty when the clipboard holds no text.
  basis::Ergebnis<std::string> Lies();
  basis::Ergebnis<void> Setze(const std::string& text);

 private:
  WlAblage(std::string kopiere, std::string hole)
      : kopiere_(std::move(kopiere)), hole_(std::move(hole)) {}
  const std::string kopiere_, hole_;  // the programs' paths
};

}  // namespace quenza::plattform
