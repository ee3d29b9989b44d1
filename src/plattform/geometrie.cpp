#include "plattform/geometrie.h"

#include <algorithm>
#include <cmath>

namespace quenza::plattform {

namespace {

// Keeps a fraction of 1 (and anything beyond) on the screen's last pixel; NaN counts as 0.
double klemme(double f) {
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.0, 0.9999);
}

}  // namespace

basis::Ergebnis<std::vector<Bildschirm>> Schirmtabelle::bildschirme() {
  auto r = quelle_();
  if (!r.ok()) return basis::Fehler(r.fehler());
  if (r->empty()) return basis::Fehler(kKeinBildschirm);
  std::vector<Bildschirm> liste;
  std::map<std::string, Lage> neu;
  for (const Lage& l : *r) {
    const double skalierung =
        l.PunktBreite > 0 ? static_cast<double>(l.Breite) / l.PunktBreite : 1.0;
    liste.push_back({l.ID, l.Name, l.Breite, l.Hoehe, skalierung, l.Haupt});
    neu.emplace(l.ID, l);
  }
  basis::Gesperrt g(mu_);
  lagen_ = std::move(neu);
  return liste;
}

std::optional<Lage> Schirmtabelle::lage(const std::string& id) {
  for (int versuch = 0; versuch < 2; ++versuch) {
    {
      basis::Gesperrt g(mu_);
      if (auto it = lagen_.find(id); it != lagen_.end()) return it->second;
    }
    if (versuch == 0) (void)bildschirme();
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> Schirmtabelle::punkt(const std::string& id, double fx,
                                                              double fy) {
  const auto l = lage(id);
  if (!l) return std::nullopt;
  return std::pair{l->X + klemme(fx) * l->PunktBreite, l->Y + klemme(fy) * l->PunktHoehe};
}

Zeigerort zeigerAuf(const Lage& l, double px, double py) {
  if (l.PunktBreite <= 0 || l.PunktHoehe <= 0) return {};
  const double x = (px - l.X) / l.PunktBreite;
  const double y = (py - l.Y) / l.PunktHoehe;
  return {x, y, x >= 0 && x <= 1 && y >= 0 && y <= 1};
}

std::pair<std::int64_t, std::int64_t> aufnahmeGroesse(std::int64_t breite, std::int64_t hoehe,
                                                      std::int64_t breiteMax) {
  if (breiteMax > 0 && breiteMax < breite) {
    // The height needs the old width, so it comes first: 1000 x 333 at 500 gives 500 * 333 / 1000
    // = 166.
    hoehe = breiteMax * hoehe / breite;
    breite = breiteMax;
  }
  return {breite & ~std::int64_t{1}, hoehe & ~std::int64_t{1}};
}

}  // namespace quenza::plattform
