#include "basis/ordner.h"

#include <cstdlib>

namespace quenza::basis {

std::string KonfigOrdner() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h) + "/.config";
  return {};
}

std::string ProgrammOrdner() {
  const std::string k = KonfigOrdner();
  return k.empty() ? std::string() : k + "/Tandrel Quenza";
}

}  // namespace quenza::basis
