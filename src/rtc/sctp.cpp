/*
 * Finds the receive window fields in an SCTP packet and lowers those above a limit.
 * SctpFensterStellen does the parsing, and both lowering functions work on the offsets it returns,
 * one in place, the other in a copy that gets a new checksum.
 */
#include "rtc/sctp.h"

#include <algorithm>

namespace quenza::rtc {
namespace {

constexpr std::size_t kKopf = 12;          // ports, verification tag, checksum
constexpr std::size_t kFensterStelle = 8;  // in INIT, INIT ACK and SACK alike

}  // namespace

// Reads big-endian and checks no bounds: `i + 4` must not exceed the size, which holds for offsets
// from SctpFensterStellen.
std::uint32_t SctpWort(std::span<const std::uint8_t> p, std::size_t i) {
  return std::uint32_t(p[i]) << 24 | std::uint32_t(p[i + 1]) << 16 | std::uint32_t(p[i + 2]) << 8 |
         p[i + 3];
}

namespace {

void setzeWort(std::span<std::uint8_t> p, std::size_t i, std::uint32_t w) {
  for (int b = 0; b < 4; ++b) p[i + b] = static_cast<std::uint8_t>(w >> (24 - 8 * b));
}

bool senke(std::span<std::uint8_t> paket, const std::vector<std::size_t>& stellen,
           std::uint32_t hoechstens) {
  bool geaendert = false;
  for (const std::size_t i : stellen) {
    if (SctpWort(paket, i) <= hoechstens) continue;
    setzeWort(paket, i, hoechstens);
    geaendert = true;
  }
  return geaendert;
}

}  // namespace

std::vector<std::size_t> SctpFensterStellen(std::span<const std::uint8_t> paket) {
  std::vector<std::size_t> stellen;
  // The size test comes first, since `size() - 4` would wrap around for a shorter packet.
  for (std::size_t i = kKopf; paket.size() >= 4 && i <= paket.size() - 4;) {
    const std::size_t laenge = std::size_t(paket[i + 2]) << 8 | paket[i + 3];
    // A length of 0 would keep `i` in place for ever; one beyond the rest would lead reads out of
    // the packet.
    if (laenge < 4 || laenge > paket.size() - i) break;
    const std::uint8_t typ = paket[i];
    // From a length of 12 on, the window's bytes 8 to 11 lie inside the chunk.
    if (typ >= 1 && typ <= 3 && laenge >= kFensterStelle + 4) stellen.push_back(i + kFensterStelle);
    // A length of 17 moves on by 20.
    i += (laenge + 3) & ~std::size_t(3);  // chunks are padded to four bytes
  }
  return stellen;
}

bool BegrenzeSctpFenster(std::span<std::uint8_t> paket, std::uint32_t hoechstens) {
  return senke(paket, SctpFensterStellen(paket), hoechstens);
}

std::span<const std::uint8_t> MitBegrenztemFenster(std::span<const std::uint8_t> paket,
                                                   std::uint32_t hoechstens,
                                                   std::vector<std::uint8_t>& kopie,
                                                   SctpPruefsumme pruefsumme) {
  const auto stellen = SctpFensterStellen(paket);
  if (std::none_of(stellen.begin(), stellen.end(),
                   [&](std::size_t i) { return SctpWort(paket, i) > hoechstens; }))
    return paket;
  constexpr std::size_t kSumme = 8;
  kopie.assign(paket.begin(), paket.end());
  setzeWort(kopie, kSumme, 0);
  // Without this test a damaged packet would leave here with a valid checksum.
  if (pruefsumme(kopie) != SctpWort(paket, kSumme)) return paket;
  senke(kopie, stellen, hoechstens);  // the copy has the same chunks
  setzeWort(kopie, kSumme, pruefsumme(kopie));
  return kopie;
}

}  // namespace quenza::rtc
