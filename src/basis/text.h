#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quenza::basis {

// One decoded character: the code point (U+FFFD for a broken byte) and the bytes it took.
struct Zeichen {
  char32_t cp;
  std::size_t laenge;
  bool gueltig;
};

// Decodes one UTF-8 character at the start of `s` (not empty). A broken sequence yields
// U+FFFD with length 1, so every broken byte becomes one replacement character.
Zeichen DekodiereUtf8(std::string_view s);
void KodiereUtf8(char32_t cp, std::string& ziel);

// The text with every broken byte replaced by U+FFFD.
std::string GueltigesUtf8(std::string_view s);
bool IstGueltigesUtf8(std::string_view s);

// Cuts a text longer than n bytes to n bytes, decodes it and always drops the last character.
std::string Kuerze(std::string_view text, std::size_t n);

// White space at both ends removed (ASCII and Unicode white space, as a customer types it).
std::string_view Trimme(std::string_view s);

bool GleichOhneGross(std::string_view a, std::string_view b);

}  // namespace quenza::basis
