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

// The platform. Every operation may be called from any task; implementations guard their own
// state. The session holds it by reference and never learns which implementation it has.
class System {
 public:
  virtual ~System() = default;

  virtual void Bewege(const std::string& schirm, double x, double y) = 0;
  virtual basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() = 0;
  // The folder in which received files are stored (not created here).
  virtual std::string Downloads() = 0;
  virtual void FrageBildschirm() = 0;
  virtual void FrageSteuern() = 0;
  // The hardware report as a JSON-ready map.
  virtual basis::Ergebnis<basis::JsonSortiert> Hardware() = 0;
  virtual basis::Ergebnis<void> Kombination(const std::string& name) = 0;
  virtual void LasseAllesLos() = 0;
  virtual void Maus(const std::string& schirm, int knopf, bool unten, double x, double y) = 0;
  // Short name of the operating system ("macos", "linux").
  virtual std::string Name() = 0;
  // "bildschirm" or "steuern"
  virtual void OeffneEinstellungen(const std::string& was) = 0;
  virtual void Rad(double dx, double dy) = 0;
  virtual std::string Rechnername() = 0;
  // Called for every view while the session's lock is held: must be quick and must not call
  // back into the session.
  virtual plattform::Rechte Rechte() = 0;
  virtual void SetzeZwischenablage(const std::string& text) = 0;
  // Frames wider than `breiteMax` are scaled down to it, keeping the aspect ratio.
  virtual basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string& schirm,
                                                                    std::int64_t breiteMax) = 0;
  virtual void Taste(const std::string& code, bool unten) = 0;
  // Types `text` whatever the keyboard layout. `weiter`, where given, is asked before each piece
  // of it (a few dozen characters): once it answers false, nothing more of the text is typed.
  virtual void Text(const std::string& text, const std::function<bool()>& weiter) = 0;
  virtual std::string Version() = 0;
  virtual void WachHalten(bool an) = 0;
  // The chosen path, or nothing when the user cancelled or the chooser was closed; an error
  // (a notice for the customer) when there is no chooser at all.
  virtual basis::Ergebnis<std::optional<std::string>> WaehleDatei() = 0;
  // Closes the chooser that WaehleDatei has open, from any thread.
  virtual void SchliesseWahl() = 0;
  virtual void ZeigeDatei(const std::string& pfad) = 0;
  virtual Zeigerort Zeiger(const std::string& schirm) = 0;
  // Empty when the clipboard holds no text.
  virtual std::string Zwischenablage() = 0;
};

// The platform of this computer: the X11 desktop of $DISPLAY when it opens, otherwise a plain
// Linux base (names from the system, both permissions granted, no screens, no input).
// `fenster` names the program's window for the desktop's dialogs ("x11:1a00003"; empty while
// there is none).
std::unique_ptr<System> Neu(std::function<std::string()> fenster = {});

// The test platform: a generated test image instead of the screen, every input only logged.
// Names, permission prompts, settings and the hardware report stay those of `innen`. The file
// its chooser answers with is at least `dateiGroesse` bytes of text lines.
std::unique_ptr<System> MitTestbild(std::unique_ptr<System> innen,
                                    basis::Uhr& uhr = basis::Uhr::Echt(),
                                    std::size_t dateiGroesse = 300000);

}  // namespace quenza::plattform
