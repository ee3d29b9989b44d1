#include "plattform/eingabe_logik.h"

#include <algorithm>
#include <cmath>

#include "basis/text.h"

namespace quenza::plattform {

namespace {

struct Kombi {
  std::string_view name;
  std::array<std::string_view, 2> tasten;  // an empty second name: one key alone
};

// The technician's page names the Mac's switcher and search; here they are the desktop's
// window switcher and launcher. GNOME and KDE open their search on a tap of Super alone, while
// Super+Space switches the keyboard layout there.
constexpr std::array<Kombi, 2> kKombinationen{{
    {"cmd-tab", {"AltLeft", "Tab"}},
    {"cmd-leertaste", {"MetaLeft", ""}},
}};

// A far too large amount would only flood the desktop.
constexpr int kHoechstensSchritte = 100;

int schritte(double& rest, double d, double proSchritt) {
  if (!std::isfinite(d)) return 0;
  rest += d;
  const double s = std::trunc(rest / proSchritt);
  rest -= s * proSchritt;
  return static_cast<int>(std::clamp(s, double{-kHoechstensSchritte}, double{kHoechstensSchritte}));
}

}  // namespace

Eingabe::Eingabe(Eingabeziel& ziel, basis::Uhr& uhr, Eingabeeinstellung e)
    : ziel_(ziel), uhr_(uhr), e_(e) {}

void Eingabe::bewege(double x, double y) {
  basis::Gesperrt g(mu_);
  ziel_.bewege(x, y);
}

void Eingabe::maus(int knopf, bool unten, double x, double y) {
  basis::Gesperrt g(mu_);
  mausLocked(knopf, unten, x, y);
}

void Eingabe::mausLocked(int knopf, bool unten, double x, double y) {
  if (knopf < 0 || knopf > 2) return;
  if (unten) {
    const auto jetzt = uhr_.Jetzt();
    const bool weiter = knopf == letzterKnopf_ && std::abs(x - letztX_) < e_.Klickabstand &&
                        std::abs(y - letztY_) < e_.Klickabstand &&
                        jetzt - letztZeit_ < e_.Doppelklick;
    klicks_ = weiter ? klicks_ + 1 : 1;
    letztZeit_ = jetzt;
    letztX_ = x;
    letztY_ = y;
    letzterKnopf_ = knopf;
  }
  knoepfe_[static_cast<std::size_t>(knopf)] = unten;
  ziel_.knopf(knopf, unten, x, y, klicks_);
}

void Eingabe::rad(double dx, double dy) {
  basis::Gesperrt g(mu_);
  const int sx = schritte(radRestX_, dx, e_.PixelProSchritt);
  const int sy = schritte(radRestY_, dy, e_.PixelProSchritt);
  if (sx != 0 || sy != 0) ziel_.rad(sx, sy);
}

void Eingabe::taste(std::string_view name, bool unten) {
  const Taste* t = findeTaste(name);
  if (!t) return;
  basis::Gesperrt g(mu_);
  tasteLocked(*t, unten);
}

void Eingabe::tasteLocked(const Taste& t, bool unten) {
  if (const unsigned m = modifikator(t.Name)) {
    // Both sides share one flag: letting go of either clears it.
    mods_ = unten ? (mods_ | m) : (mods_ & ~m);
  }
  const auto it = std::find(tasten_.begin(), tasten_.end(), &t);
  if (unten && it == tasten_.end() && tasten_.size() < kHoechstensGehalten) tasten_.push_back(&t);
  if (!unten && it != tasten_.end()) {
    *it = tasten_.back();
    tasten_.pop_back();
  }
  ziel_.taste(t, unten, mods_);
}

void Eingabe::text(std::string_view utf8, const Weiter& weiter) {
  const unsigned stand = unterbrechungen_.load();
  basis::Gesperrt g(mu_);
  // Held modifiers would turn typed characters into shortcuts: they are let go for the text
  // and pressed again afterwards, so they stay in force for later keys.
  std::vector<const Taste*> mods;
  for (const Taste* t : tasten_)
    if (modifikator(t->Name)) mods.push_back(t);
  bool erstes = true;
  bool unterbrochen = false;
  const std::size_t groesse = std::clamp<std::size_t>(ziel_.textStueck(), 1, kTextStueck);
  std::u32string stueck;
  while (!utf8.empty() && !unterbrochen) {
    stueck.clear();
    while (!utf8.empty() && stueck.size() < groesse) {
      const basis::Zeichen z = basis::DekodiereUtf8(utf8);
      const bool crlf = z.cp == U'\r' && utf8.size() > 1 && utf8[1] == '\n';
      utf8.remove_prefix(crlf ? 2 : z.laenge);
      const char32_t cp = (crlf || z.cp == U'\r') ? U'\n' : z.cp;
      if (keysymFuer(cp)) stueck.push_back(cp);
    }
    if (stueck.empty()) continue;
    if (unterbrechungen_.load() != stand || (weiter && !weiter())) {
      unterbrochen = true;
      break;
    }
    if (erstes) {
      const unsigned alt = mods_;
      for (const Taste* t : mods) {
        mods_ &= ~modifikator(t->Name);
        ziel_.taste(*t, false, mods_);
      }
      mods_ = alt;
      erstes = false;
    }
    ziel_.zeichen(stueck);
  }
  // Interrupted, the modifiers stay up: whoever interrupted (or took `weiter` away) is letting
  // everything go.
  if (erstes || unterbrochen) return;
  unsigned wieder = 0;
  for (const Taste* t : mods) {
    wieder |= modifikator(t->Name);
    ziel_.taste(*t, true, wieder);
  }
}

basis::Ergebnis<void> Eingabe::kombination(std::string_view name) {
  const auto k = std::find_if(kKombinationen.begin(), kKombinationen.end(),
                              [&](const Kombi& c) { return c.name == name; });
  if (k == kKombinationen.end()) return basis::Fehler(kKombinationUnbekannt);
  basis::Gesperrt g(mu_);
  for (std::string_view n : k->tasten)
    if (!n.empty()) tasteLocked(*findeTaste(n), true);
  for (auto n = k->tasten.rbegin(); n != k->tasten.rend(); ++n)
    if (!n->empty()) tasteLocked(*findeTaste(*n), false);
  return {};
}

void Eingabe::unterbrich() {
  unterbrechungen_.fetch_add(1);
}

void Eingabe::lasseAllesLos() {
  unterbrich();
  basis::Gesperrt g(mu_);
  while (!tasten_.empty()) tasteLocked(*tasten_.back(), false);
  mods_ = 0;
  if (!std::any_of(knoepfe_.begin(), knoepfe_.end(), [](bool b) { return b; })) return;
  const auto [x, y] = ziel_.zeiger().value_or(std::pair{0.0, 0.0});
  for (int k : {0, 1, 2})
    if (knoepfe_[static_cast<std::size_t>(k)]) mausLocked(k, false, x, y);
}

int Eingabe::klicks() const {
  basis::Gesperrt g(mu_);
  return klicks_;
}

unsigned Eingabe::mods() const {
  basis::Gesperrt g(mu_);
  return mods_;
}

bool Eingabe::gehalten(int knopf) const {
  basis::Gesperrt g(mu_);
  return knopf >= 0 && knopf <= 2 && knoepfe_[static_cast<std::size_t>(knopf)];
}

std::vector<std::string_view> Eingabe::gehalteneTasten() const {
  basis::Gesperrt g(mu_);
  std::vector<std::string_view> n;
  for (const Taste* t : tasten_) n.push_back(t->Name);
  return n;
}

}  // namespace quenza::plattform
