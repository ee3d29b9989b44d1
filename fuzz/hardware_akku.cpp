// The registry's battery property list (XML or binary).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/mac.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  (void)quenza::hardware::macAkku(text, {});
  return 0;
}
