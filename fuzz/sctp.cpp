// Any SCTP packet from the peer: the windows are read within its bytes, and after lowering no
// window is above the bound while every other byte but the checksum stays as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/sctp.h"

namespace {

std::uint32_t summe(std::span<const std::uint8_t> p) {
  std::uint32_t s = 0;
  for (const std::uint8_t b : p) s = s * 131 + b;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace quenza::rtc;
  constexpr std::uint32_t grenze = 512 << 10;
  const std::span<const std::uint8_t> paket(daten, groesse);
  const auto stellen = SctpFensterStellen(paket);
  for (const std::size_t i : stellen)
    if (i < 12 || i + 4 > groesse) std::abort();
  std::vector<std::uint8_t> kopie;
  const auto aus = MitBegrenztemFenster(paket, grenze, kopie, &summe);
  if (aus.size() != groesse) std::abort();
  if (aus.data() == paket.data()) return 0;
  for (const std::size_t i : stellen)
    if (SctpWort(aus, i) != std::min(SctpWort(paket, i), grenze)) std::abort();
  for (std::size_t i = 0; i < groesse; ++i) {
    const bool fenster = std::any_of(stellen.begin(), stellen.end(),
                                     [&](std::size_t s) { return i >= s && i < s + 4; });
    if (!fenster && (i < 8 || i >= 12) && aus[i] != paket[i]) std::abort();
  }
  return 0;
}
