#pragma once
// Start-up pieces that main wires together: environment switches, the invitation link among the
// start arguments, the view-sink cell and the automatic test driver.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basis/aufgaben.h"
#include "sitzung/ansicht.h"

namespace quenza::app {

// On only with the exact value "1".
bool Schalter(const char* name);

// The first argument after the program name that starts with "td-quenza:", "https://" or "http://".
std::string LinkAusArgumenten(const std::vector<std::string>& argumente);

// "--help"/"-h" and "--version" among the start arguments are answered on standard output before
// anything else starts (no session, no display); "--help" wins over "--version". Other options
// are skipped, as the system may add some.
enum class Befehl { Starten, Hilfe, Version };
// An unknown option or an argument that is no valid invitation link: the one line to show
// (exit status 2); empty when every argument is fine. The macOS process serial number
// ("-psn_…") is the system's and stays skipped.
std::string FehlerInArgumenten(const std::vector<std::string>& argumente);
Befehl BefehlAusArgumenten(const std::vector<std::string>& argumente);
// A display to open the window on (X11 or Wayland).
bool HatAnzeige();
// The program version ("1.0.0"), the one the session shows, sends and registers with.
const char* Version();
std::string HilfeText();
std::string VersionsText();

using Senke = std::function<void(const sitzung::Ansicht&)>;

// A replaceable holder of the view sink; the session is built with a forwarder to it.
class SenkenZelle {
 public:
  void Setze(Senke s);
  void operator()(const sitzung::Ansicht& a) const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<const Senke> senke_;
};

// Answers the consent questions by itself in test mode; each step starts its action on a task
// of its own and the two once-flags fire at most once, also under concurrent views.
class Testtreiber {
 public:
  Testtreiber(Senke seite, std::function<void(const std::string&)> aktion,
              basis::Aufgaben& aufgaben);
  void operator()(const sitzung::Ansicht& a);

 private:
  void starte(std::string aktion);
  Senke seite_;
  std::function<void(const std::string&)> aktion_;
  basis::Aufgaben& aufgaben_;
  std::atomic_flag einwilligung_ = ATOMIC_FLAG_INIT;
  std::atomic_flag datei_ = ATOMIC_FLAG_INIT;
};

}  // namespace quenza::app
