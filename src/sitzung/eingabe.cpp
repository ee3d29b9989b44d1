#include "sitzung/eingabe.h"

#include <algorithm>
#include <optional>

#include "basis/json.h"
#include "basis/text.h"

namespace quenza::sitzung {

using basis::Json;

namespace {

constexpr double kRadGrenze = 2000;
constexpr std::size_t kTextGrenze = 4000;

struct EingabeSatz {
  std::string t;
  double x = 0, y = 0;
  int knopf = 0;
  bool unten = false;
  double dx = 0, dy = 0;
  std::string code, text, name;
};

std::optional<EingabeSatz> liesEingabe(const std::string& daten) {
  const auto j = basis::LiesJson(daten);
  if (!j) return std::nullopt;
  EingabeSatz e;
  basis::Leser l(*j);
  l.Feld("t", e.t).Feld("x", e.x).Feld("y", e.y).Feld("knopf", e.knopf).Feld("unten", e.unten);
  l.Feld("dx", e.dx)
      .Feld("dy", e.dy)
      .Feld("code", e.code)
      .Feld("text", e.text)
      .Feld("name", e.name);
  if (!l.ok()) return std::nullopt;
  return e;
}

}  // namespace

Eingabe::Eingabe(plattform::System& s, basis::Uhr& u, Umfeld& f, Bildstrom& b,
                 std::function<bool()> e)
    : sys(s), uhr(u), umfeld(f), strom(b), erlaubt(std::move(e)) {}

bool Eingabe::kuerzlich(basis::Dauer frist) {
  basis::Gesperrt l(m);
  return spritzt || (zuletzt && uhr.Jetzt() - *zuletzt < frist);
}

bool Eingabe::gilt(std::uint64_t vorher) {
  basis::Gesperrt l(m);
  return stand == vorher;
}

void Eingabe::sperre(const std::function<void()>& ansicht) {
  {
    basis::Gesperrt l(m);
    ++stand;    // input under way stops at its next step (a text between two pieces)
    ++sperren;  // and input arriving meanwhile is dropped
  }
  {
    basis::Gesperrt e(schritt);  // waits for that step
    if (ansicht) ansicht();
    basis::Gesperrt l(m);
    --sperren;
  }
  sys.LasseAllesLos();
}

void Eingabe::nachricht(const std::string& daten, bool) {
  std::uint64_t vorher;
  {
    basis::Gesperrt l(m);
    if (sperren > 0) return;
    vorher = stand;
  }
  // Read after the count: a withdrawal that changes the permission from here on has counted.
  if (!erlaubt()) return;
  const std::string s = strom.schirm();
  const auto e = liesEingabe(daten);
  if (!e) return;
  // Under `schritt`, and only while no withdrawal came after the check: a withdrawal waits for
  // this message and then lets go of whatever it pressed.
  basis::Gesperrt el(schritt);
  const auto weiter = [&] { return gilt(vorher); };
  if (!weiter()) return;
  {
    basis::Gesperrt l(m);
    spritzt = true;
  }
  struct fertig {
    Eingabe& e;
    ~fertig() {
      basis::Gesperrt l(e.m);
      e.spritzt = false;
      e.zuletzt = e.uhr.Jetzt();
    }
  } gemerkt{*this};
  if (e->t == "maus") {
    sys.Maus(s, e->knopf, e->unten, e->x, e->y);
  } else if (e->t == "bewegen") {
    sys.Bewege(s, e->x, e->y);
  } else if (e->t == "rad") {
    sys.Rad(std::clamp(e->dx, -kRadGrenze, kRadGrenze), std::clamp(e->dy, -kRadGrenze, kRadGrenze));
  } else if (e->t == "taste") {
    sys.Taste(e->code, e->unten);
  } else if (e->t == "text") {
    // The platform asks between two pieces of the text, so a withdrawal stops it there
    // instead of after seconds of typing.
    sys.Text(basis::Kuerze(e->text, kTextGrenze), weiter);
  } else if (e->t == "loslassen") {
    sys.LasseAllesLos();
  } else if (e->t == "kombination") {
    if (auto r = sys.Kombination(e->name); !r.ok()) {
      Json j = Json::object();
      j["t"] = "hinweis";
      j["text"] = r.fehler();
      umfeld.sendeSteuer(j);
    }
  }
}

}  // namespace quenza::sitzung
