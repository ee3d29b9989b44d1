#pragma once
// The one file transfer that may run at a time, in either direction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "basis/aufgaben.h"
#include "basis/json.h"
#include "basis/uhr.h"
#include "datei/datei.h"

namespace quenza::sitzung {

// An answer of the workshop to an offer of ours or about a file we sent.
struct antwortFertig {
  bool ok = false;
  std::string grund;
};

// Fields up to `angezeigt` belong to `dm`; `antwort`, `fertig` and `stopp` are safe to use
// from any task, and the fixed fields are set before the record becomes reachable.
struct uebertragung {
  std::uint32_t id = 0;
  bool zumKunden = false;
  std::string name;
  std::int64_t groesse = 0;
  bool angenommen = false;
  std::optional<datei::Empfang> emp;
  std::string sha;
  bool ende = false;
  std::optional<basis::Signal> frist;  // closing it stops the completion deadline
  std::string pfad;
  basis::Fach<antwortFertig> antwort;
  basis::Fach<antwortFertig> fertig;
  std::optional<basis::Signal> stopp;  // closing a Signal twice is harmless: `halt` is idempotent
  std::optional<basis::Zeitpunkt> angezeigt;

  void halt() const {
    if (stopp) stopp->Schliesse();
  }
  std::string_view richtung() const { return zumKunden ? "zum-kunden" : "zum-techniker"; }
};

}  // namespace quenza::sitzung
