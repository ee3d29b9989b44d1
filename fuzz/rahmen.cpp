// Any binary message on the file channel: reading never crashes, and a valid frame is
// exactly what writing its parts gives back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datei/datei.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  const std::string_view rahmen(reinterpret_cast<const char*>(daten), groesse);
  const auto g = quenza::datei::LiesRahmen(rahmen);
  if (!g.gueltig) return 0;
  if (g.nutzlast.size() > quenza::datei::kNutzlastMax) std::abort();
  if (quenza::datei::Rahmen(g.nummer, g.nutzlast) != rahmen) std::abort();
  return 0;
}
