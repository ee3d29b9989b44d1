/*
 * Turns a filled Bericht record into JSON and holds two small number helpers that need no report.
 * AlsJson builds the tree from the top and calls one overloaded alsJson per nested part, so a
 * part's keys are decided in one place. AlsKarte runs the same tree through text and back, and is
 * the one step here that can report an error.
 */
#include "hardware/bericht.h"

#include <cmath>

namespace quenza::hardware {

using basis::Json;

namespace {

// Keeps the key and writes null for an absent reading, so a measured 0 or false stays distinct
// from "not known".
template <class T>
Json oderNull(const std::optional<T>& w) {
  return w ? Json(*w) : Json(nullptr);
}

Json alsJson(const System& s) {
  Json o = Json::object();
  o["name"] = s.Name;
  basis::SetzeWennNichtLeer(o, "hersteller", s.Hersteller);
  basis::SetzeWennNichtLeer(o, "modell", s.Modell);
  basis::SetzeWennNichtLeer(o, "modellname", s.Modellname);
  basis::SetzeWennNichtLeer(o, "seriennummer", s.Seriennummer);
  basis::SetzeWennNichtLeer(o, "prozessor", s.Prozessor);
  // A count of 0 stands for unknown and drops the key.
  if (s.Kerne != 0) o["kerne"] = s.Kerne;
  o["aktivierungssperre"] = oderNull(s.Aktivierungssperre);
  return o;
}

Json alsJson(const Modul& m) {
  Json o = Json::object();
  if (m.GroesseBytes != 0) o["groesseBytes"] = m.GroesseBytes;
  basis::SetzeWennNichtLeer(o, "typ", m.Typ);
  basis::SetzeWennNichtLeer(o, "geschwindigkeit", m.Geschwindigkeit);
  basis::SetzeWennNichtLeer(o, "hersteller", m.Hersteller);
  return o;
}

Json alsJson(const Datentraeger& d) {
  Json o = Json::object();
  o["name"] = d.Name;
  o["groesseBytes"] = d.GroesseBytes;
  o["art"] = d.Art;
  o["smart"] = d.Smart;
  o["betriebsstunden"] = oderNull(d.Betriebsstunden);
  o["abnutzungProzent"] = oderNull(d.AbnutzungProzent);
  o["neuZugewiesen"] = oderNull(d.NeuZugewiesen);
  o["temperaturC"] = oderNull(d.TemperaturC);
  o["reserveProzent"] = oderNull(d.ReserveProzent);
  o["reserveSchwelleProzent"] = oderNull(d.ReserveSchwelleProzent);
  o["geschriebenBytes"] = oderNull(d.GeschriebenBytes);
  o["gelesenBytes"] = oderNull(d.GelesenBytes);
  o["einschaltungen"] = oderNull(d.Einschaltungen);
  o["unsichereAbschaltungen"] = oderNull(d.UnsichereAbschaltungen);
  o["medienfehler"] = oderNull(d.Medienfehler);
  o["kritischeWarnung"] = oderNull(d.KritischeWarnung);
  return o;
}

Json alsJson(const Akku& a) {
  Json o = Json::object();
  o["vorhanden"] = a.Vorhanden;
  o["zyklen"] = oderNull(a.Zyklen);
  o["designMah"] = oderNull(a.DesignMah);
  o["istMah"] = oderNull(a.IstMah);
  o["gesundheitProzent"] = oderNull(a.GesundheitProzent);
  basis::SetzeWennNichtLeer(o, "zustand", a.Zustand);
  o["temperaturC"] = oderNull(a.TemperaturC);
  o["laedt"] = a.Laedt;
  o["einheit"] = a.Einheit;
  return o;
}

Json alsJson(const Temperatur& t) {
  Json o = Json::object();
  o["name"] = t.Name;
  o["c"] = t.C;
  // Unlike the disk readings, an absent mean leaves no null behind: a sensor without one gives
  // just {"name":"GPU","c":40.5}.
  if (t.MittelC) o["mittelC"] = *t.MittelC;
  if (t.Fuehler != 0) o["fuehler"] = t.Fuehler;
  return o;
}

}  // namespace

Json AlsJson(const Bericht& b) {
  Json o = Json::object();
  o["erstellt"] = b.Erstellt;
  o["system"] = alsJson(b.System);
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json module = Json::array();
  for (const auto& m : b.Speicher.Module) module.push_back(alsJson(m));
  o["speicher"] = Json{{"gesamtBytes", b.Speicher.GesamtBytes}, {"module", std::move(module)}};
  Json platten = Json::array();
  for (const auto& d : b.Datentraeger) platten.push_back(alsJson(d));
  o["datentraeger"] = std::move(platten);
  o["akku"] = b.Akku ? alsJson(*b.Akku) : Json(nullptr);
  Json temp = Json::array();
  for (const auto& t : b.Temperaturen) temp.push_back(alsJson(t));
  o["temperaturen"] = std::move(temp);
  Json hinweise = Json::array();
  for (const auto& h : b.Hinweise) hinweise.push_back(h);
  o["hinweise"] = std::move(hinweise);
  return o;
}

basis::Ergebnis<Json> AlsKarte(const Bericht& b) {
  auto karte = basis::LiesJson(basis::SchreibeJson(AlsJson(b)));
  if (!karte || !karte->is_object())
    return basis::Fehler("Der Hardwarebericht ließ sich nicht umwandeln.");
  return std::move(*karte);
}

double runden(double wert) {
  // For example, 40.25 becomes 402.5, rounds to 403 and returns as 40.3.
  return std::round(wert * 10) / 10;
}

std::optional<int> gesundheit(std::int64_t design, std::int64_t ist) {
  if (design <= 0 || ist <= 0) return std::nullopt;
  // Adding 0.5 before the cast cuts off the fraction rounds to the nearest percent: 3999 of 5000
  // gives 79.98, then 80.48, then 80. Working in double keeps the multiplication by 100 from
  // overflowing 64 bits.
  const double p = static_cast<double>(ist) / static_cast<double>(design) * 100 + 0.5;
  // Capping before the cast matters, since a huge ratio would not fit an int.
  if (p >= 100) return 100;
  return static_cast<int>(p);
}

}  // namespace quenza::hardware
