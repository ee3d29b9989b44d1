/*
 * Turns raw EDID bytes into a monitor name and folds mirrored monitors into single screens.
 * OhneSpiegel reads each connector's name with EdidName, merges entries of equal place and size,
 * and only then counts models, so a dropped mirror never causes a suffix.
 */
#include "plattform/monitore.h"

#include <algorithm>
#include <array>
#include <map>

namespace quenza::plattform {

std::optional<std::string> EdidName(std::span<const std::uint8_t> edid) {
  constexpr std::array<std::uint8_t, 8> kKopf{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The length test must come first, as it keeps the later reads up to byte 127 in bounds.
  if (edid.size() < 128 || !std::equal(kKopf.begin(), kKopf.end(), edid.begin())) return {};
  unsigned summe = 0;
  for (std::size_t i = 0; i < 128; ++i) summe += edid[i];
  if (summe % 256 != 0) return {};
  // Four 18-byte descriptors; a display descriptor starts with a zero pixel clock.
  for (std::size_t d = 54; d < 126; d += 18) {
    const auto b = edid.subspan(d, 18);
    if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0xFC) continue;
    std::string name;
    // Text is bytes 5 to 17, so a 13-character name has no line feed to stop at.
    for (std::size_t i = 5; i < 18 && b[i] != 0x0A; ++i) {
      // Meant as ASCII; anything else is not shown.
      if (b[i] >= 0x20 && b[i] < 0x7F) name.push_back(static_cast<char>(b[i]));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    // A name left empty by trimming lets the next descriptor have its turn.
    if (!name.empty()) return name;
  }
  return {};
}

std::vector<Lage> OhneSpiegel(const std::vector<Anschluss>& anschluesse) {
  // Kept together so that a main mirror replaces place and model in one step.
  struct Schirm {
    Lage lage;
    std::optional<std::string> modell;
  };
  std::vector<Schirm> schirme;
  for (const Anschluss& a : anschluesse) {
    auto gleich = std::find_if(schirme.begin(), schirme.end(), [&](const Schirm& s) {
      return s.lage.X == a.lage.X && s.lage.Y == a.lage.Y && s.lage.Breite == a.lage.Breite &&
             s.lage.Hoehe == a.lage.Hoehe;
    });
    Schirm neu{a.lage, EdidName(a.edid)};
    if (gleich == schirme.end()) {
      schirme.push_back(std::move(neu));
    } else if (a.lage.Haupt && !gleich->lage.Haupt) {
      *gleich = std::move(neu);
    }
  }
  std::map<std::string, int> anzahl;
  for (const Schirm& s : schirme)
    if (s.modell) ++anzahl[*s.modell];
  std::vector<Lage> liste;
  for (Schirm& s : schirme) {
    // Without a model the connector's name stays.
    if (s.modell)
      s.lage.Name = anzahl[*s.modell] > 1 ? *s.modell + " (" + s.lage.ID + ")" : *s.modell;
    liste.push_back(std::move(s.lage));
  }
  return liste;
}

}  // namespace quenza::plattform
