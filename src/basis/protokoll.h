#pragma once
// The one process-wide logger: "YYYY/MM/DD HH:MM:SS Quenza: message" on stderr, local time.
#include <functional>
#include <string>
#include <string_view>

namespace quenza::basis {

void Protokoll(std::string_view nachricht);
void Protokollf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests catch the lines; an empty function restores stderr.
void SetzeProtokollZiel(std::function<void(std::string_view zeile)> ziel);

}  // namespace quenza::basis
