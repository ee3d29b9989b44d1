// Any text as JSON from outside: read within the depth limit, written and read back unchanged,
// and every field reader copes with whatever value it finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "basis/json.h"

namespace {

using quenza::basis::Json;

std::size_t tiefe(const Json& j) {
  std::size_t t = 0;
  if (j.is_array() || j.is_object())
    for (const auto& e : j) t = std::max(t, tiefe(e));
  return (j.is_array() || j.is_object()) ? t + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  const std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  const auto j = quenza::basis::LiesJson(text);
  if (!j) return 0;
  if (tiefe(*j) > quenza::basis::kJsonTiefeMax) std::abort();
  // What is written reads again; from then on writing is stable (-0.0, written "-0", reads as
  // the integer 0).
  const auto wieder = quenza::basis::LiesJson(quenza::basis::SchreibeJson(*j));
  if (!wieder) std::abort();
  const std::string geschrieben = quenza::basis::SchreibeJson(*wieder);
  const auto nochmal = quenza::basis::LiesJson(geschrieben);
  if (!nochmal || quenza::basis::SchreibeJson(*nochmal) != geschrieben) std::abort();

  std::string s;
  bool b = false;
  double d = 0;
  std::int64_t i = 0;
  std::uint32_t u = 0;
  Json w;
  std::vector<std::string> liste;
  quenza::basis::Leser l(*j);
  l.Feld("t", s).Feld("a", b).Feld("x", d).Feld("seq", i).Feld("id", u).Feld("daten", w);
  l.Feld("urls", liste);
  return 0;
}
