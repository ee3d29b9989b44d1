#include "app/start.h"

#include <cstdlib>
#include <cstring>

#include "ziel/ziel.h"

#ifndef QUENZA_VERSION
#error "QUENZA_VERSION must be set by the build"
#endif

namespace quenza::app {

bool Schalter(const char* name) {
  const char* w = std::getenv(name);
  // getenv gives null for an unset variable, which strcmp must not receive.
  return w && std::strcmp(w, "1") == 0;
}

std::string LinkAusArgumenten(const std::vector<std::string>& argumente) {
  // Index 0 is the program name, so a link there does not count; an empty list skips the loop.
  for (std::size_t i = 1; i < argumente.size(); ++i) {
    const std::string& a = argumente[i];
    if (a.starts_with("td-quenza:") || a.starts_with("https://") || a.starts_with("http://"))
      return a;
  }
  return {};
}

Befehl BefehlAusArgumenten(const std::vector<std::string>& argumente) {
  Befehl b = Befehl::Starten;
  for (std::size_t i = 1; i < argumente.size(); ++i) {
    const std::string& a = argumente[i];
    if (a == "--help" || a == "-h") return Befehl::Hilfe;
    // No return here, because a later "--help" must still win: "--version --help" ends as Hilfe.
    if (a == "--version") b = Befehl::Version;
  }
  return b;
}

std::string FehlerInArgumenten(const std::vector<std::string>& argumente, bool fensterZeigtLinks) {
  for (std::size_t i = 1; i < argumente.size(); ++i) {
    const std::string& a = argumente[i];
    if (a.empty() || a == "--help" || a == "-h" || a == "--version" || a.starts_with("-psn_"))
      continue;
    if (a.starts_with("-")) return "quenza: unbekannte Option „" + a + "“ (siehe quenza --help)";
    if (fensterZeigtLinks && LinkAusArgumenten({"quenza", a}) == a) continue;
    if (auto z = ziel::Aus(a); !z) return "quenza: „" + a + "“: " + z.fehler();
  }
  return {};
}

bool HatAnzeige() {
  for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* w = std::getenv(n);
    if (w && *w) return true;
  }
  return false;
}

const char* Version() {
  return QUENZA_VERSION;
}

std::string HilfeText() {
  return "Aufruf: quenza [LINK]\n"
         "        quenza --help | --version\n"
         "\n"
         "Tandrel Quenza öffnet die Einladung Ihrer Werkstatt und lässt den Techniker Ihren\n"
         "Bildschirm sehen und, wenn Sie es erlauben, Maus und Tastatur benutzen.\n"
         "LINK ist der Einladungslink der Werkstatt (td-quenza:…, https://… oder zum\n"
         "Ausprobieren http://localhost…). Ohne Link nimmt Quenza die zuletzt geöffnete\n"
         "Einladung, solange sie gilt, oder fragt nach einem Link.\n"
         "\n"
         "  -h, --help     diese Hilfe zeigen\n"
         "      --version  die Version zeigen\n"
         "\n"
         "Umgebung (an nur mit dem Wert 1):\n"
         "  QUENZA_PROTOKOLL      jede Ansicht, jede Aktion der Seite und jede Sekunde des\n"
         "                        Bildstroms protokollieren\n"
         "  QUENZA_TESTBILD       Prüfmodus: Testbild statt Bildschirm, Eingaben nur im Protokoll\n"
         "  QUENZA_AUTO_ERLAUBEN  mit QUENZA_TESTBILD: Fragen selbst beantworten\n"
         "  QUENZA_OHNE_FENSTER   im Terminal laufen, auch mit Anzeige\n"
         "  QUENZA_AKTIONEN_EINGABE  mit Fenster: Aktionen der Seite auch als JSON-Zeilen von\n"
         "                        der Standardeingabe (für Messungen)\n";
}

std::string VersionsText() {
  return std::string("Tandrel Quenza ") + Version() + "\n";
}

void SenkenZelle::Setze(Senke s) {
  auto neu = std::make_shared<const Senke>(std::move(s));
  basis::Gesperrt l(m_);
  senke_ = std::move(neu);
}

void SenkenZelle::operator()(const sitzung::Ansicht& a) const {
  std::shared_ptr<const Senke> s;
  {
    basis::Gesperrt l(m_);
    s = senke_;
  }
  if (s && *s) (*s)(a);
}

Testtreiber::Testtreiber(Senke seite, std::function<void(const std::string&)> aktion,
                         basis::Aufgaben& aufgaben)
    : seite_(std::move(seite)), aktion_(std::move(aktion)), aufgaben_(aufgaben) {}

void Testtreiber::starte(std::string aktion) {
  aufgaben_.Starte([this, aktion = std::move(aktion)](const basis::Kontext&) { aktion_(aktion); });
}

void Testtreiber::operator()(const sitzung::Ansicht& a) {
  seite_(a);
  if (a.Zustand == sitzung::Zustand::Einladung && !einwilligung_.test_and_set())
    starte(R"({"a":"erlauben","steuern":true})");
  if (a.HardwareFrage) starte(R"({"a":"hardware","erlaubt":true})");
  if (a.Uebertragung && a.Uebertragung->Frage)
    starte(R"({"a":"datei-antwort","erlaubt":true,"id":)" + std::to_string(a.Uebertragung->ID) +
           "}");
  if (a.Zustand == sitzung::Zustand::Aktiv && Schalter("QUENZA_PRUEF_DATEI") &&
      !datei_.test_and_set())
    aufgaben_.Starte([this](const basis::Kontext& k) {
      if (k.Schlafe(std::chrono::seconds(4))) aktion_(R"({"a":"datei-senden"})");
    });
}

}  // namespace quenza::app
