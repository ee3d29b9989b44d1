// Any name from the workshop: the cleaned name is always usable as one file in one folder.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "basis/text.h"
#include "datei/datei.h"

namespace {

bool geraetename(std::string name) {
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view t = quenza::basis::Trimme(name);
  static constexpr std::array<std::string_view, 22> namen = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto n : namen)
    if (t == n) return true;
  return false;
}

std::size_t zeichen(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  const std::string_view name(reinterpret_cast<const char*>(daten), groesse);
  const std::string s = quenza::datei::SaubererName(name);
  if (s.empty() || s.find_first_of("/\\") != std::string::npos) std::abort();
  if (!quenza::basis::IstGueltigesUtf8(s) || zeichen(s) > 200) std::abort();
  // Numbered and partial, it still fits a file system's 255 bytes.
  if ((quenza::datei::Variante(s, 9999) + ".teil").size() > 255) std::abort();
  if (geraetename(s) || s == "." || s == "..") std::abort();
  if (quenza::datei::SaubererName(s) != s) std::abort();  // cleaning is stable
  return 0;
}
