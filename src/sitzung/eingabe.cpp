// The input channel `eingabe`: the technician's mouse and keyboard, carried out only while the
// customer allows control and the connection is up.
#include <algorithm>

#include "sitzung/sitzung.h"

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

bool Sitzung::darfSteuern() {
  std::lock_guard lk(mu);
  return a.Steuern && a.Zustand == "aktiv";
}

void Sitzung::eingabeNachricht(const std::string& daten) {
  if (!darfSteuern()) return;
  const auto e = liesEingabe(daten);
  if (!e) return;
  std::string s;
  {
    std::lock_guard lk(mu);
    s = schirm;
  }
  if (e->t == "maus") {
    sys.Maus(s, e->knopf, e->unten, e->x, e->y);
  } else if (e->t == "bewegen") {
    sys.Bewege(s, e->x, e->y);
  } else if (e->t == "rad") {
    sys.Rad(std::clamp(e->dx, -kRadGrenze, kRadGrenze), std::clamp(e->dy, -kRadGrenze, kRadGrenze));
  } else if (e->t == "taste") {
    sys.Taste(e->code, e->unten);
  } else if (e->t == "text") {
    sys.Text(kuerze(e->text, kTextGrenze));
  } else if (e->t == "loslassen") {
    sys.LasseAllesLos();
  } else if (e->t == "kombination") {
    if (auto r = sys.Kombination(e->name); !r.ok()) {
      Json j = Json::object();
      j["t"] = "hinweis";
      j["text"] = r.fehler();
      sendeSteuer(j);
    }
  }
}

}  // namespace quenza::sitzung
