// The NVMe SMART / Health log page and the SMBIOS memory record, each decoded and merged into a
// report.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hardware/linux.h"
#include "hardware/smart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  using namespace quenza::hardware;
  const std::span<const std::uint8_t> roh(daten, n);
  if (auto r = DekodiereSmartLog(roh)) {
    std::vector<Datentraeger> platten(2);
    platten[0].Art = "SSD";
    platten[1].Name = "x";
    NVMeUebernehmen(platten, {*r});
    QzNVMeSatz satz{};
    FuelleNVMeSatz(satz, roh);
    (void)AusNVMeSatz(satz);
  }
  (void)SpeichermodulAusSmbios(roh);
  return 0;
}
