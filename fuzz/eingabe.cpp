// An input message on `eingabe` to an active session in which the customer allows control.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geruest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  // Torn down at exit before the libraries it uses, with its session, threads and service.
  static quenza::fuzz::Geruest geruest;
  auto* g = &geruest;
  g->Empfange("eingabe", std::string(reinterpret_cast<const char*>(daten), groesse), false, true);
  return 0;
}
