// The page's actions and what each one starts.
#include <limits>
#include <optional>

#include "sitzung/sitzung.h"

namespace quenza::sitzung {

namespace {
// How long after the technician's last injected input a click on our own page that gives the
// workshop something is not taken as the customer's.
constexpr basis::Dauer kEigeneFrist = std::chrono::milliseconds(1500);
constexpr char kNichtEigen[] =
    "Das hat Quenza nicht ausgeführt, weil die Werkstatt gerade Maus oder Tastatur benutzt hat. "
    "Bitte tippen Sie in einem Moment noch einmal darauf.";

// Actions that hand the workshop something or let it in; ending, withdrawing and refusing are
// not among them and always work.
bool gibtEtwas(const AktionSatz& s) {
  return s.A == "zwischenablage" || s.A == "datei-senden" || s.A == "erlauben" ||
         ((s.A == "hardware" || s.A == "datei-antwort" || s.A == "steuerung") && s.Erlaubt);
}
}  // namespace

// The table is built once, on the first call, and then shared by reference. Its names are string
// literals, so the string_view keys stay valid as long as the program runs.
const std::vector<std::pair<std::string_view, Sitzung::Handlung>>& Sitzung::aktionen() {
  static const std::vector<std::pair<std::string_view, Handlung>> tabelle = {
      {"bereit", &Sitzung::aktionBereit},
      {"link", &Sitzung::aktionLink},
      {"erlauben", &Sitzung::aktionErlauben},
      {"nur-ansehen", &Sitzung::aktionNurAnsehen},
      {"ablehnen", &Sitzung::aktionAblehnen},
      {"rechte-pruefen", &Sitzung::aktionRechtePruefen},
      {"recht-fragen", &Sitzung::aktionRechtFragen},
      {"einstellungen", &Sitzung::aktionEinstellungen},
      {"chat", &Sitzung::aktionChat},
      {"steuerung", &Sitzung::aktionSteuerung},
      {"zwischenablage", &Sitzung::aktionZwischenablage},
      {"hardware", &Sitzung::aktionHardware},
      {"datei-senden", &Sitzung::aktionDateiSenden},
      {"datei-antwort", &Sitzung::aktionDateiAntwort},
      {"datei-abbrechen", &Sitzung::aktionDateiAbbrechen},
      {"zeige-datei", &Sitzung::aktionZeigeDatei},
      {"beenden", &Sitzung::aktionBeenden},
      {"schliessen", &Sitzung::aktionSchliessen},
      {"neu", &Sitzung::aktionNeu},
      {"admin", &Sitzung::aktionAdmin},
  };
  return tabelle;
}

void Sitzung::Aktion(std::string_view json) {
  const auto satz = LiesAktion(json);
  if (!satz) return;
  // No action is refused because of the state; the called operations guard themselves. But the
  // technician's input can click our own page too: what gives something counts only as the
  // customer's.
  if (gibtEtwas(*satz) && eingabe.kuerzlich(kEigeneFrist)) return hinweis(kNichtEigen);
  for (const auto& [name, handlung] : aktionen())
    if (name == satz->A) return (this->*handlung)(*satz);
}

void Sitzung::aktionBereit(const AktionSatz&) {
  Zeige();
}
void Sitzung::aktionLink(const AktionSatz& s) {
  Link(s.Text);
}
void Sitzung::aktionErlauben(const AktionSatz& s) {
  {
    // A consent meant for an invitation the page no longer shows counts for none.
    basis::Gesperrt lk(mu);
    if (s.Einladung != 0 && s.Einladung != a.Einladung) return;
  }
  erlaube(s.Steuern);
}

// Takes the same two steps as erlaube(false): the choice is stored in the view first, then the
// rights are checked.
void Sitzung::aktionNurAnsehen(const AktionSatz&) {
  setze([](Ansicht& v) { v.Steuern = false; });
  pruefeRechte();
}

void Sitzung::aktionAblehnen(const AktionSatz&) {
  lehneAb();
}
void Sitzung::aktionRechtePruefen(const AktionSatz&) {
  pruefeRechte();
}

// Anything other than exactly "steuern", even an empty Was, asks for the screen right. Zeige
// follows because the rights are queried anew for each view sent, so the page can show the current
// state.
void Sitzung::aktionRechtFragen(const AktionSatz& s) {
  if (s.Was == "steuern")
    sys.FrageSteuern();
  else
    sys.FrageBildschirm();
  Zeige();
}

void Sitzung::aktionEinstellungen(const AktionSatz& s) {
  sys.OeffneEinstellungen(s.Was);
}
void Sitzung::aktionChat(const AktionSatz& s) {
  chat(s.Text);
}
void Sitzung::aktionSteuerung(const AktionSatz& s) {
  schalteSteuerung(s.Erlaubt);
}
void Sitzung::aktionZwischenablage(const AktionSatz&) {
  sendeZwischenablage();
}
void Sitzung::aktionHardware(const AktionSatz& s) {
  beantworteHardware(s.Erlaubt);
}
void Sitzung::aktionDateiSenden(const AktionSatz&) {
  datei.sende();
}
void Sitzung::aktionDateiAntwort(const AktionSatz& s) {
  std::optional<std::uint32_t> id;
  if (s.ID >= 0 && s.ID <= std::numeric_limits<std::uint32_t>::max())
    id = static_cast<std::uint32_t>(s.ID);
  else if (s.ID >= 0)
    return;  // names no offer there can be
  datei.beantworte(s.Erlaubt, id);
}
void Sitzung::aktionDateiAbbrechen(const AktionSatz&) {
  datei.brichAb();
}
void Sitzung::aktionZeigeDatei(const AktionSatz& s) {
  datei.zeige(s.Nr);
}
void Sitzung::aktionBeenden(const AktionSatz&) {
  Beende("vom Kunden beendet");
}

void Sitzung::aktionSchliessen(const AktionSatz&) {
  // The callback is optional, so it is tested before the call; without one the action does
  // nothing. Unlike "beenden", this path does not call Beende itself.
  if (fenster.Beenden) fenster.Beenden();
}

void Sitzung::aktionNeu(const AktionSatz&) {
  setze([](Ansicht& v) {
    v.Zustand = Zustand::Start;
    v.Fehler.clear();
  });
}

// There is no administrator mode on this platform.
void Sitzung::aktionAdmin(const AktionSatz&) {}

void Sitzung::erlaube(bool steuern) {
  setze([&](Ansicht& v) { v.Steuern = steuern; });
  pruefeRechte();
}

}  // namespace quenza::sitzung
