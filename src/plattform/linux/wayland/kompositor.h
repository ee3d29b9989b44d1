#pragma once
// What the compositor tells any Wayland client: its outputs (where each monitor lies) and the
// keyboard's keymap (which characters the layout types by a key). Portals give neither reliably:
// KDE's streams carry no position, and typing by keysym works only for keys of the layout.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "plattform/linux/wayland/portal.h"

struct wl_display;

namespace quenza::plattform {

// One output in the compositor's logical coordinates.
struct Ausgabe {
  std::string Name;
  std::int64_t X = 0, Y = 0;
  std::int64_t Breite = 0, Hoehe = 0;
};

// Streams whose portal told no position (KDE) get the place of an output of their size, in the
// order both were announced; the others keep theirs.
void ordneOrteZu(std::vector<Portalstrom>& stroeme, const std::vector<Ausgabe>& ausgaben);

// Code points the active layout types by a key (any shift level), each with its keysym.
using Belegung = std::unordered_map<char32_t, std::uint32_t>;

// A keymap in xkb's text form read into what it types, for the given layout group.
Belegung belegungAus(const std::string& keymap, std::uint32_t gruppe);

class Kompositor {
 public:
  // Connects to $WAYLAND_DISPLAY; nothing when there is none.
  static std::unique_ptr<Kompositor> Verbinde();
  ~Kompositor();
  Kompositor(const Kompositor&) = delete;
  Kompositor& operator=(const Kompositor&) = delete;

  // The outputs as now, in the order the compositor announced them.
  std::vector<Ausgabe> Ausgaben();
  // The layout as now; nothing while the seat has no keyboard yet (a headless seat gets one
  // with the first injected key).
  std::optional<Belegung> Tasten();
  // The compositor offers wlr-data-control (the clipboard without a window): KWin, wlroots.
  bool DatenKontrolle();

  struct Zustand;

 private:
  explicit Kompositor(wl_display* d);
  void lies();  // a round trip: every event up to now is in

  std::mutex mu_;  // guards the connection and what its events wrote
  wl_display* const dpy_;
  std::unique_ptr<Zustand> z_;
};

}  // namespace quenza::plattform
