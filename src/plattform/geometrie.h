#pragma once
// Screen geometry shared by every desktop backend: the table of screens, the conversion of
// fractions of a screen into global coordinates and back, and the size of a capture.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/sperre.h"
#include "plattform/system.h"

namespace quenza::plattform {

// One screen's place on the desktop. Pixels for capture, points (global, origin top-left of
// the main screen, y downwards) for input; on X11 the two are the same.
struct Lage {
  std::string ID;
  std::string Name;
  std::int64_t Breite = 0;  // pixels
  std::int64_t Hoehe = 0;
  double X = 0;  // points
  double Y = 0;
  double PunktBreite = 0;
  double PunktHoehe = 0;
  bool Haupt = false;
};

inline constexpr const char* kKeinBildschirm = "Kein Bildschirm gefunden.";
inline constexpr const char* kBildschirmWeg = "Dieser Bildschirm ist nicht mehr da.";
inline constexpr const char* kAufnahmeFehler = "Die Bildschirmaufnahme ließ sich nicht starten: ";

// The screens as last listed. `quelle` asks the system; an empty answer is no screen.
class Schirmtabelle {
 public:
  using Quelle = std::function<basis::Ergebnis<std::vector<Lage>>()>;
  explicit Schirmtabelle(Quelle quelle) : quelle_(std::move(quelle)) {}

  // Lists the screens afresh and rebuilds the table; on failure the table stays as it was.
  basis::Ergebnis<std::vector<Bildschirm>> bildschirme();
  // One screen, refreshing the table once when the id is unknown.
  std::optional<Lage> lage(const std::string& id);
  // Fractions of a screen as global points, clamped into the screen; nothing for an
  // unknown screen.
  std::optional<std::pair<double, double>> punkt(const std::string& id, double fx, double fy);

 private:
  const Quelle quelle_;
  basis::Sperre mu_;
  std::map<std::string, Lage> lagen_ GUARDED_BY(mu_);
};

// Global points as fractions of the screen; `Ok` only inside it (0 ... 1 inclusive).
Zeigerort zeigerAuf(const Lage& l, double px, double py);

// The capture size of a screen of `breite` x `hoehe` pixels: scaled down to `breiteMax`
// (when positive and smaller), keeping the aspect ratio, then both rounded down to even.
std::pair<std::int64_t, std::int64_t> aufnahmeGroesse(std::int64_t breite, std::int64_t hoehe,
                                                      std::int64_t breiteMax);

}  // namespace quenza::plattform
