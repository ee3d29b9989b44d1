#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenza::basis {

using Wanduhr = std::chrono::system_clock;

// "2026-03-01T14:05:09+01:00", whole seconds, local offset ("Z" at offset zero).
std::string Rfc3339(Wanduhr::time_point t);
// Whole seconds in UTC with "Z".
std::string Rfc3339Utc(Wanduhr::time_point t);
// With fractional seconds (trailing zeros dropped) and the local offset.
std::string Rfc3339Nano(Wanduhr::time_point t);
std::optional<Wanduhr::time_point> LiesRfc3339(std::string_view text);
// Local "HH:MM".
std::string UhrzeitKurz(Wanduhr::time_point t);
// Local "TT.MM.JJJJ HH:MM".
std::string DatumUhrzeit(Wanduhr::time_point t);

}  // namespace quenza::basis
