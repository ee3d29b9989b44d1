#pragma once
// Injected input without the operating system: which buttons and keys injected input holds,
// click counting, modifier flags, wheel steps, text and release-all. A backend supplies only
// the thin calls (`Eingabeziel`) and serialises nothing itself: every operation here runs
// alone under one lock, also release-all coming from other tasks.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/sperre.h"
#include "basis/uhr.h"
#include "plattform/tasten.h"

namespace quenza::plattform {

inline constexpr std::size_t kStandardTextStueck = 64;

// Buttons are numbered like the browser's MouseEvent.button: 0 left, 1 middle, 2 right.
// Positions are global points.
class Eingabeziel {
 public:
  virtual ~Eingabeziel() = default;
  virtual void bewege(double x, double y) = 0;
  virtual void knopf(int knopf, bool unten, double x, double y, int klicks) = 0;
  // Wheel steps, positive to the right and downwards.
  virtual void rad(int schritteX, int schritteY) = 0;
  // `mods`: the modifier flags in force with this event.
  virtual void taste(const Taste& t, bool unten, unsigned mods) = 0;
  // Typed characters in this order, whatever the keyboard layout: one piece of a text, sent
  // together so that a long text costs few round trips to the desktop.
  virtual void zeichen(std::u32string_view text) = 0;
  // Characters per piece of a text. An interruption takes effect between two pieces, so a
  // backend whose characters are slow to type asks for small ones.
  virtual std::size_t textStueck() const { return kStandardTextStueck; }
  // The pointer's global position, if it can be read.
  virtual std::optional<std::pair<double, double>> zeiger() = 0;
};

inline constexpr const char* kKombinationUnbekannt =
    "Diese Tastenkombination gibt es auf diesem Computer nicht.";

struct Eingabeeinstellung {
  basis::Dauer Doppelklick = std::chrono::milliseconds(400);
  double Klickabstand = 5;      // a second press this near (strictly, in x and y) continues
  double PixelProSchritt = 50;  // wheel: browser pixels per step
};

class Eingabe {
 public:
  static constexpr std::size_t kHoechstensGehalten = 128;
  // Characters handed to the backend at once unless it asks for fewer; an interruption takes
  // effect between two pieces.
  static constexpr std::size_t kTextStueck = kStandardTextStueck;
  // Asked before each piece of a text, under this object's lock: must not call back into it.
  using Weiter = std::function<bool()>;

  Eingabe(Eingabeziel& ziel, basis::Uhr& uhr, Eingabeeinstellung e = {});

  void bewege(double x, double y);
  void maus(int knopf, bool unten, double x, double y);
  void rad(double dx, double dy);
  void taste(std::string_view name, bool unten);
  // Stops between two pieces when `weiter` (where given) answers false or on `unterbrich`.
  void text(std::string_view utf8, const Weiter& weiter = {});
  basis::Ergebnis<void> kombination(std::string_view name);
  // Also stops a text being typed: control taken away must not keep typing for seconds.
  void lasseAllesLos();
  // Stops a text being typed now, without waiting for it; later texts are typed again.
  void unterbrich();

  // For the backend's checks and tests.
  int klicks() const;
  unsigned mods() const;
  bool gehalten(int knopf) const;
  std::vector<std::string_view> gehalteneTasten() const;

 private:
  void mausLocked(int knopf, bool unten, double x, double y) REQUIRES(mu_);
  void tasteLocked(const Taste& t, bool unten) REQUIRES(mu_);

  Eingabeziel& ziel_;
  basis::Uhr& uhr_;
  const Eingabeeinstellung e_;
  mutable basis::Sperre mu_;
  std::atomic<unsigned> unterbrechungen_{0};  // read while typing, so outside `mu_`
  std::array<bool, 3> knoepfe_ GUARDED_BY(mu_){};
  int letzterKnopf_ GUARDED_BY(mu_) = -1;
  double letztX_ GUARDED_BY(mu_) = 0;
  double letztY_ GUARDED_BY(mu_) = 0;
  basis::Zeitpunkt letztZeit_ GUARDED_BY(mu_){};
  int klicks_ GUARDED_BY(mu_) = 0;
  unsigned mods_ GUARDED_BY(mu_) = 0;
  std::vector<const Taste*> tasten_ GUARDED_BY(mu_);
  double radRestX_ GUARDED_BY(mu_) = 0;
  double radRestY_ GUARDED_BY(mu_) = 0;
};

}  // namespace quenza::plattform
