#pragma once
// SCTP packets as the stack hands them on after DTLS: where the receive windows (a_rwnd) of the
// INIT, INIT ACK and SACK chunks sit, to read or to lower them. The bytes come from the peer:
// every read is bounded by the packet and by each chunk's own length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenza::rtc {

// Offsets of the a_rwnd fields in `paket`, in chunk order; none for a malformed chunk and
// whatever follows it.
std::vector<std::size_t> SctpFensterStellen(std::span<const std::uint8_t> paket);

std::uint32_t SctpWort(std::span<const std::uint8_t> paket, std::size_t stelle);

// Lowers every advertised window above `hoechstens` to it. True if a byte changed; the packet's
// checksum is then stale.
bool BegrenzeSctpFenster(std::span<std::uint8_t> paket, std::uint32_t hoechstens);

// SCTP's checksum (CRC-32C) of a packet whose checksum field is zero, as the header stores it.
using SctpPruefsumme = std::uint32_t (*)(std::span<const std::uint8_t>);

// The packet as the stack should read it: `paket` itself where no window is above `hoechstens`,
// else a copy in `kopie` with the windows lowered and the checksum made anew. A packet whose
// checksum is wrong already goes on unchanged, for the stack to drop.
std::span<const std::uint8_t> MitBegrenztemFenster(std::span<const std::uint8_t> paket,
                                                   std::uint32_t hoechstens,
                                                   std::vector<std::uint8_t>& kopie,
                                                   SctpPruefsumme pruefsumme);

}  // namespace quenza::rtc
