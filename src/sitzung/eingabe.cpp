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

bool Sitzung::frageOffen(const Ansicht& a) {
  return a.HardwareFrage || (a.Uebertragung && a.Uebertragung->Frage);
}

bool Sitzung::darfSteuern() {
  std::lock_guard lk(mu);
  return a.Steuern && a.Zustand == "aktiv";
}

void Sitzung::sperreEingabe(const std::function<void(Ansicht&)>& f) {
  {
    std::lock_guard lk(mu);
    ++eingabeStand;  // input under way stops at its next step (a text between two pieces)
    ++sperren;       // and input arriving meanwhile is dropped
  }
  std::lock_guard e(em);  // waits for that step
  {
    std::lock_guard lk(mu);
    --sperren;
    if (f) f(a);
  }
  sys.LasseAllesLos();
}

void Sitzung::stelleFrage(const std::function<void(Ansicht&)>& f) {
  sperreEingabe(f);
  Zeige();
}

void Sitzung::eingabeNachricht(const std::string& daten) {
  std::uint64_t stand;
  std::string s;
  {
    std::lock_guard lk(mu);
    if (!a.Steuern || a.Zustand != "aktiv" || beendet || sperren > 0 || frageOffen(a)) return;
    stand = eingabeStand;
    s = schirm;
  }
  const auto e = liesEingabe(daten);
  if (!e) return;
  // Under `em`, and only while no withdrawal came after the check: a withdrawal waits for this
  // message and then lets go of whatever it pressed.
  std::lock_guard el(em);
  const auto gilt = [&] {
    std::lock_guard lk(mu);
    return eingabeStand == stand;
  };
  if (!gilt()) return;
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
    sys.Text(kuerze(e->text, kTextGrenze), gilt);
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
