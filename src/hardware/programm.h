#pragma once
// Runs an external program with a fixed argument vector (never through a shell) and takes its
// output.
#include <cstddef>
#include <string>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/ergebnis.h"

namespace quenza::hardware {

inline constexpr std::size_t kHoechstAusgabe = 64u << 20;

// The program's standard output. Fails when it cannot start, ends with a status other than 0,
// writes more than 64 MiB, or is still running when `ktx` ends (it is then killed).
basis::Ergebnis<std::string> FuehreAus(const basis::Kontext& ktx, const std::string& programm,
                                       const std::vector<std::string>& argumente);

}  // namespace quenza::hardware
