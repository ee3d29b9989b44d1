// Any text as an invitation link: never crashes, and what is accepted has the promised shape.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ziel/ziel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  const std::string_view link(reinterpret_cast<const char*>(daten), groesse);
  const auto z = quenza::ziel::Aus(link);
  if (!z.ok()) {
    // A refused link must carry exactly kUngueltig, so any other error counts as a failure.
    if (z.fehler() != quenza::ziel::kUngueltig) std::abort();
    return 0;
  }
  const std::string& k = z->Schluessel;
  if (k.size() < 32 || k.size() > 100) std::abort();
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) std::abort();
  const std::string& b = z->Basis;
  if (b.rfind("https://", 0) != 0 && b.rfind("http://", 0) != 0) std::abort();
  if (b.find_first_of("/?#@", b.find("://") + 3) != std::string::npos) std::abort();
  if (z->Host().empty() || z->Einladung() != b + "/api/public/quenza/" + k) std::abort();
  return 0;
}
