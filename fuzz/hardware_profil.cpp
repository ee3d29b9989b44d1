// The system profiler's JSON output, as the evaluation reads it, then written out as the workshop
// gets it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/bericht.h"
#include "hardware/mac.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  auto b = quenza::hardware::MacAuswerten("macOS 14.5", text, "", 8);
  if (b.ok()) {
    quenza::hardware::MacErgaenzen(*b, {}, {});
    (void)quenza::hardware::AlsKarte(*b);
  }
  return 0;
}
