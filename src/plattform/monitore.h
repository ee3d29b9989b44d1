#pragma once
// What a desktop reports about its monitors, turned into the screens a technician chooses from:
// a monitor's own name from its EDID, and mirrored monitors listed once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plattform/geometrie.h"

namespace quenza::plattform {

// The monitor's name from the display descriptor 0xFC of an EDID base block; nothing when the
// block is not a valid EDID or has no printable name.
std::optional<std::string> EdidName(std::span<const std::uint8_t> edid);

// One monitor as the desktop lists it: `lage.ID` and `lage.Name` are the connector's name.
struct Anschluss {
  Lage lage;
  std::vector<std::uint8_t> edid;  // empty when the monitor gives none
};

// The screens in the given order. Monitors at the same place and of the same size show the same
// picture: they are one screen, the main one among them or else the first. A screen is named by
// its monitor's EDID name where there is one; two screens of the same model also carry their
// connector's name, so that the technician can tell them apart.
std::vector<Lage> OhneSpiegel(const std::vector<Anschluss>& anschluesse);

}  // namespace quenza::plattform
