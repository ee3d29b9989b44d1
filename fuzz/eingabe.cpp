// An input message on `eingabe` to an active session in which the customer allows control.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geruest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  static auto* g = new quenza::fuzz::Geruest();  // lives to the end of the process
  g->Empfange("eingabe", std::string(reinterpret_cast<const char*>(daten), groesse), false, true);
  return 0;
}
