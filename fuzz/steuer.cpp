// A control message on `steuer`, including the file messages, to an active session; an input
// that starts with the file frame's kind byte goes to `datei` as a frame instead. The last byte
// is the customer's answer to any question the message raised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "geruest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse < 1) return 0;
  // Torn down at exit before the libraries it uses, with its session, threads and service.
  static quenza::fuzz::Geruest geruest;
  auto* g = &geruest;
  const bool ja = daten[groesse - 1] & 1;
  std::string nachricht(reinterpret_cast<const char*>(daten), groesse - 1);
  if (!nachricht.empty() && nachricht[0] == 0x11)
    g->Empfange("datei", std::move(nachricht), true, ja);
  else
    g->Empfange("steuer", std::move(nachricht), false, ja);
  return 0;
}
