#pragma once
// The hardware report as it reaches the workshop: the record, its JSON form and the generic object.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/json.h"

namespace quenza::hardware {

inline constexpr std::int64_t kGroessterZaehler = 9223372036854775807;

// The computer (not the platform interface of the same name).
struct System {
  std::string Name;
  std::string Hersteller;
  std::string Modell;
  std::string Modellname;
  std::string Seriennummer;
  std::string Prozessor;
  int Kerne = 0;
  std::optional<bool> Aktivierungssperre;
};

struct Modul {
  std::int64_t GroesseBytes = 0;
  std::string Typ;
  std::string Geschwindigkeit;
  std::string Hersteller;
};

struct Speicher {
  std::int64_t GesamtBytes = 0;
  std::vector<Modul> Module;
};

struct Datentraeger {
  std::string Name;
  std::int64_t GroesseBytes = 0;
  std::string Art;    // "SSD", "HDD" or "unbekannt"
  std::string Smart;  // "OK", "FEHLER" or "UNBEKANNT"
  std::optional<std::int64_t> Betriebsstunden;
  std::optional<int> AbnutzungProzent;
  std::optional<std::int64_t> NeuZugewiesen;
  std::optional<double> TemperaturC;
  std::optional<int> ReserveProzent;
  std::optional<int> ReserveSchwelleProzent;
  std::optional<std::int64_t> GeschriebenBytes;
  std::optional<std::int64_t> GelesenBytes;
  std::optional<std::int64_t> Einschaltungen;
  std::optional<std::int64_t> UnsichereAbschaltungen;
  std::optional<std::int64_t> Medienfehler;
  std::optional<int> KritischeWarnung;
};

struct Akku {
  bool Vorhanden = true;
  std::optional<std::int64_t> Zyklen;
  std::optional<std::int64_t> DesignMah;
  std::optional<std::int64_t> IstMah;
  std::optional<int> GesundheitProzent;
  std::string Zustand;
  std::optional<double> TemperaturC;
  bool Laedt = false;
  std::string Einheit = "mAh";
};

struct Temperatur {
  std::string Name;
  double C = 0;
  std::optional<double> MittelC;
  int Fuehler = 0;
};

struct Bericht {
  std::string Erstellt;
  hardware::System System;
  hardware::Speicher Speicher;
  std::vector<hardware::Datentraeger> Datentraeger;
  std::optional<hardware::Akku> Akku;
  std::vector<Temperatur> Temperaturen;
  std::vector<std::string> Hinweise;
};

// The report in its JSON form: keys in declared order, nulls kept, empty optional fields left out.
basis::Json AlsJson(const Bericht& b);

// The report written as JSON text and read back as a generic object, as the workshop receives it.
// Integers stay exact (a saturated counter arrives as 9223372036854775807).
basis::Ergebnis<basis::Json> AlsKarte(const Bericht& b);

// Rounds to one decimal, halves away from zero.
double runden(double wert);

// Battery health: `ist` in percent of `design`, at most 100; none unless both are above 0.
std::optional<int> gesundheit(std::int64_t design, std::int64_t ist);

}  // namespace quenza::hardware
