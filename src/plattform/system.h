#pragma once
// The one interface between the session and the computer, and the records that cross it.
// Positions on a screen are fractions of its width and height: 0 top-left, 1 bottom-right.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/json.h"
#include "basis/uhr.h"
#include "bild/bild.h"

namespace quenza::plattform {

struct Bildschirm {
  std::string ID;
  std::string Name;
  std::int64_t Breite = 0;
  std::int64_t Hoehe = 0;
  double Skalierung = 0;  // pixels per point
  bool Haupt = false;
};

// {"id","name","breite","hoehe","skalierung","haupt"}
basis::Json ZuJson(const Bildschirm& b);

struct Rechte {
  bool Bildschirm = false;  // may record the screen
  bool Steuern = false;     // may inject mouse and keyboard input
};

// {"bildschirm","steuern"}
basis::Json ZuJson(const Rechte& r);

// What `Aufnahme::Neuestes` hands out. The frame is shared, never changed after it was handed
// out; `Ok` is false until a first frame exists. `Nr` grows by one per new frame.
struct Einzelbild {
  std::shared_ptr<const bild::Bild> Bild;
  std::uint64_t Nr = 0;
  bool Ok = false;
};

// A running screen capture.
class Aufnahme {
 public:
  virtual ~Aufnahme() = default;
  virtual Einzelbild Neuestes() = 0;
  // Ends the capture; later calls do nothing.
  virtual void Stopp() = 0;
};

// Where the pointer is on a screen; `Ok` false when it cannot be told or lies outside that
// screen (the fractions are then still given).
struct Zeigerort {
  double X = 0;
  double Y = 0;
  bool Ok = false;
};

// The platform comes in roles, so that a desktop implements only what it owns and takes the
// rest from the computer's base (names, files, hardware). Every operation may be called from any
// task; implementations guard their own state.

// Screens and their capture.
class Schirme {
 public:
  virtual ~Schirme() = default;
  virtual basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() = 0;
  // Frames wider than `breiteMax` are scaled down to it, keeping the aspect ratio.
  virtual basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                                    std::int64_t breiteMax) = 0;
  virtual Zeigerort Zeiger(const std::string& schirm) = 0;
};

// The permissions to record and to control, and where the customer grants them.
class Freigabe {
 public:
  virtual ~Freigabe() = default;
  virtual void FrageBildschirm() = 0;
  virtual void FrageSteuern() = 0;
  // "bildschirm" or "steuern"
  virtual void OeffneEinstellungen(const std::string& was) = 0;
  // Called for every view while the session's lock is held: must be quick and must not call
  // back into the session.
  virtual plattform::Rechte Rechte() = 0;
};

// Injected mouse and keyboard input.
class Steuerung {
 public:
  virtual ~Steuerung() = default;
  virtual void Bewege(const std::string& schirm, double x, double y) = 0;
  virtual basis::Ergebnis<void> Kombination(const std::string& name) = 0;
  virtual void LasseAllesLos() = 0;
  virtual void Maus(const std::string& schirm, int knopf, bool unten, double x, double y) = 0;
  virtual void Rad(double dx, double dy) = 0;
  virtual void Taste(const std::string& code, bool unten) = 0;
  // Types `text` whatever the keyboard layout. `weiter`, where given, is asked before each piece
  // of it (a few dozen characters): once it answers false, nothing more of the text is typed.
  virtual void Text(const std::string& text, const std::function<bool()>& weiter) = 0;
};

// The clipboard's text.
class Ablage {
 public:
  virtual ~Ablage() = default;
  // An error (a sentence for the customer) when the text could not be put there.
  virtual basis::Ergebnis<void> SetzeZwischenablage(const std::string& text) = 0;
  // Empty when the clipboard holds no text; an error (a sentence for the customer) when it
  // could not be read.
  virtual basis::Ergebnis<std::string> Zwischenablage() = 0;
};

// Keeping the screen awake while a session runs.
class Wache {
 public:
  virtual ~Wache() = default;
  virtual void WachHalten(bool an) = 0;
};

// The rest of the computer: its names, files and hardware.
class Dienste {
 public:
  virtual ~Dienste() = default;
  // The folder in which received files are stored (not created here).
  virtual std::string Downloads() = 0;
  // The hardware report as a JSON-ready map.
  virtual basis::Ergebnis<basis::JsonSortiert> Hardware() = 0;
  // Short name of the operating system ("macos", "linux").
  virtual std::string Name() = 0;
  virtual std::string Rechnername() = 0;
  virtual std::string Version() = 0;
  // The chosen path, or nothing when the user cancelled or the chooser was closed; an error
  // (a notice for the customer) when there is no chooser at all.
  virtual basis::Ergebnis<std::optional<std::string>> WaehleDatei() = 0;
  // Closes the chooser that WaehleDatei has open, from any thread.
  virtual void SchliesseWahl() = 0;
  virtual void ZeigeDatei(const std::string& pfad) = 0;
};

// The platform as the session sees it: every role in one. The session holds it by reference
// and never learns which implementation it has.
class System : public Schirme,
               public Freigabe,
               public Steuerung,
               public Ablage,
               public Wache,
               public Dienste {};

// A platform put together from one object per role; an object may fill several roles. Each
// role must be given.
struct Rollen {
  std::shared_ptr<plattform::Schirme> Schirme;
  std::shared_ptr<plattform::Freigabe> Freigabe;
  std::shared_ptr<plattform::Steuerung> Steuerung;
  std::shared_ptr<plattform::Ablage> Ablage;
  std::shared_ptr<plattform::Wache> Wache;
  std::shared_ptr<plattform::Dienste> Dienste;
};
std::unique_ptr<System> Verbinde(Rollen r);

// The clipboard of the program's window, served by its toolkit: on Wayland a program reaches the
// clipboard only through a window of its own. Both are called from any thread but the window's
// and return within a bounded time; empty functions: there is no window.
struct Fensterablage {
  std::function<basis::Ergebnis<std::string>()> Lies;
  std::function<basis::Ergebnis<void>(const std::string&)> Setze;
};

// The test platform: a generated test image instead of the screen, every input only logged.
// Names, permission prompts, settings and the hardware report stay those of `innen`. The file
// its chooser answers with is at least `dateiGroesse` bytes of text lines.
std::unique_ptr<System> MitTestbild(std::unique_ptr<System> innen,
                                    basis::Uhr& uhr = basis::Uhr::Echt(),
                                    std::size_t dateiGroesse = 300000);

}  // namespace quenza::plattform
