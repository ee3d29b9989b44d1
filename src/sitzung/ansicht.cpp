/*
 * Turns the session's view into the JSON text the page redraws from, and turns the page's action
 * text back into a record. On the way out, `AnsichtJson` builds one object from the complete view,
 * nesting rights, chat rows and a current transfer through their own `ZuJson`, and writes it as
 * text. On the way in, `LiesAktion` fills a record from the parsed text or yields nothing. No
 * state is kept here, so every call depends on its argument alone.
 */
#include "sitzung/ansicht.h"

namespace quenza::sitzung {

using basis::Json;
using basis::SetzeWennNichtLeer;

std::string_view ZustandText(Zustand z) {
  switch (z) {
    case Zustand::Start:
      return "start";
    case Zustand::Pruefe:
      return "pruefe";
    case Zustand::Einladung:
      return "einladung";
    case Zustand::Rechte:
      return "rechte";
    case Zustand::Warte:
      return "warte";
    case Zustand::Aktiv:
      return "aktiv";
    case Zustand::Getrennt:
      return "getrennt";
    case Zustand::Beendet:
      return "beendet";
    case Zustand::Fehler:
      return "fehler";
  }
  // The switch has no default label, so a compiler can warn about a state left out; only a value
  // outside the enum gets here.
  return "fehler";
}

Json ZuJson(const Zeile& z) {
  Json j{{"von", z.Von}, {"text", z.Text}, {"zeit", z.Zeit}};
  // File numbers start at 1, so a row without a saved file carries no "datei" key.
  if (z.Datei != 0) j["datei"] = z.Datei;
  return j;
}

Json ZuJson(const Uebertragung& u) {
  return Json{{"id", u.ID},           {"richtung", u.Richtung}, {"name", u.Name},
              {"groesse", u.Groesse}, {"fertig", u.Fertig},     {"frage", u.Frage},
              {"wartet", u.Wartet}};
}

Json ZuJson(const Ansicht& a) {
  Json j = Json::object();
  j["zustand"] = std::string(ZustandText(a.Zustand));
  j["system"] = a.System;
  j["version"] = a.Version;
  SetzeWennNichtLeer(j, "werkstatt", a.Werkstatt);
  SetzeWennNichtLeer(j, "techniker", a.Techniker);
  SetzeWennNichtLeer(j, "host", a.Host);
  j["steuern"] = a.Steuern;
  j["rechte"] = plattform::ZuJson(a.Rechte);
  SetzeWennNichtLeer(j, "code", a.Code);
  SetzeWennNichtLeer(j, "seit", a.Seit);
  SetzeWennNichtLeer(j, "weg", a.Weg);
  SetzeWennNichtLeer(j, "fehler", a.Fehler);
  j["wach"] = a.Wach;
  Json chat = Json::array();
  for (const Zeile& z : a.Chat) chat.push_back(ZuJson(z));
  j["chat"] = std::move(chat);
  j["hardwareFrage"] = a.HardwareFrage;
  j["hardwareLaeuft"] = a.HardwareLaeuft;
  j["kannAdmin"] = a.KannAdmin;
  j["istAdmin"] = a.IstAdmin;
  SetzeWennNichtLeer(j, "ende", a.Ende);
  if (a.Uebertragung) j["uebertragung"] = ZuJson(*a.Uebertragung);
  return j;
}

std::string AnsichtJson(const Ansicht& a) {
  return basis::SchreibeJson(ZuJson(a));
}

std::optional<AktionSatz> LiesAktion(std::string_view json) {
  const auto j = basis::LiesJson(json);
  if (!j) return std::nullopt;
  AktionSatz s;
  basis::Leser l(*j);
  // A key the page leaves out keeps the record's default, so a missing "id" stays -1 and differs
  // from offer 0.
  l.Feld("a", s.A)
      .Feld("text", s.Text)
      .Feld("steuern", s.Steuern)
      .Feld("was", s.Was)
      .Feld("erlaubt", s.Erlaubt)
      .Feld("nr", s.Nr)
      .Feld("id", s.ID);
  if (!l.ok()) return std::nullopt;
  return s;
}

}  // namespace quenza::sitzung
