#pragma once
// The complete view of the session that the page redraws itself from, and the page's action.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/json.h"
#include "plattform/system.h"

namespace quenza::sitzung {

// One row of the chat list.
struct Zeile {
  std::string Von;  // "kunde", "werkstatt" or "hinweis"
  std::string Text;
  std::string Zeit;        // local "HH:MM"
  std::int64_t Datei = 0;  // 1-based number of a saved file, 0 for none
};

// A file transfer as the page shows it.
struct Uebertragung {
  std::uint32_t ID = 0;
  std::string Richtung;  // "zum-kunden" or "zum-techniker"
  std::string Name;
  std::int64_t Groesse = 0;
  std::int64_t Fertig = 0;
  bool Frage = false;
  bool Wartet = false;
};

// Where the session stands; the page reads it as the word of `ZustandText`.
enum class Zustand { Start, Pruefe, Einladung, Rechte, Warte, Aktiv, Getrennt, Beendet, Fehler };
// "start", "pruefe", "einladung", "rechte", "warte", "aktiv", "getrennt", "beendet", "fehler".
std::string_view ZustandText(Zustand z);

struct Ansicht {
  sitzung::Zustand Zustand = sitzung::Zustand::Start;
  std::string System;
  std::string Version;
  std::string Werkstatt;
  std::string Techniker;
  std::string Host;
  bool Steuern = false;
  // Asked from the platform for every view sent; the session's own record never holds it.
  plattform::Rechte Rechte;
  std::string Code;
  std::string Seit;
  std::string Weg;
  std::string Fehler;
  bool Wach = false;
  std::vector<Zeile> Chat;
  bool HardwareFrage = false;
  bool HardwareLaeuft = false;
  bool KannAdmin = false;
  bool IstAdmin = false;
  std::string Ende;
  std::optional<sitzung::Uebertragung> Uebertragung;
};

basis::Json ZuJson(const Zeile& z);
basis::Json ZuJson(const Uebertragung& u);
basis::Json ZuJson(const Ansicht& a);
// The view as the page receives it (safe to stand inside a script).
std::string AnsichtJson(const Ansicht& a);

// What the page sends; a missing key counts as empty, false or 0.
struct AktionSatz {
  std::string A;
  std::string Text;
  bool Steuern = false;
  std::string Was;
  bool Erlaubt = false;
  std::int64_t Nr = 0;
  std::int64_t ID = -1;  // "datei-antwort": the offer answered; -1 when the page sent none
};

// Nothing when the text is not one readable action record.
std::optional<AktionSatz> LiesAktion(std::string_view json);

}  // namespace quenza::sitzung
