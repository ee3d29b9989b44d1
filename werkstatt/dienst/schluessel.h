#pragma once
// The workshop's own key: whoever holds it may create invitations and see every session of
// this service.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "basis/ergebnis.h"

namespace quenza::werkstatt {

// `bytes` random bytes written as [A-Za-z0-9_-], 6 bits per character.
std::string ZufallsSchluessel(std::size_t bytes);

// Equal keys, in a time that depends on neither key's content nor length.
bool GleicherSchluessel(std::string_view a, std::string_view b);

inline constexpr std::size_t kMindestLaengeSchluessel = 16;

// Reads the workshop key from `datei` (surrounding white space ignored). A missing file is
// created (readable by its owner only) with a fresh key.
basis::Ergebnis<std::string> LiesOderLegeSchluesselAn(const std::filesystem::path& datei);

}  // namespace quenza::werkstatt
