#pragma once
// For the tests: a file of testdaten/ as it is stored, or empty when it is missing.
#include <fstream>
#include <sstream>
#include <string>

namespace quenza::hardware::pruefung {

inline std::string Testdatei(const std::string& name) {
  std::ifstream f(std::string(QUENZA_QUELLEN) + "/src/hardware/testdaten/" + name,
                  std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace quenza::hardware::pruefung
