/*
 * Works on UTF-8 text byte by byte without relying on the input being well formed. DekodiereUtf8
 * is the core: the checking, repairing, cutting and trimming functions call it on the front of a
 * view and move on by the length it reports. That length is at least 1, so their loops end on
 * broken input too.
 */
#include "basis/text.h"

namespace quenza::basis {

namespace {
constexpr char32_t kErsatz = 0xFFFD;
}

Zeichen DekodiereUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t n;
  char32_t cp;
  // Bounds for the second byte only. They shut out overlong forms (after E0 and F0), surrogates
  // (after ED) and values above U+10FFFF (after F4); later bytes may use the full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kErsatz, 1, false};
  }
  // Only the first byte is given up, so the caller tries again at the next one. A cut-off E2 82
  // thus yields two replacements.
  if (s.size() < n) return {kErsatz, 1, false};
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return {kErsatz, 1, false};
    // Each following byte adds six bits: C3 A4 gives 0x03, then 0x03 << 6 | 0x24 = 0xE4, which is
    // "ä".
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, true};
}

void KodiereUtf8(char32_t cp, std::string& z) {
  if (cp < 0x80) {
    z += static_cast<char>(cp);
  } else if (cp < 0x800) {
    z += static_cast<char>(0xC0 | (cp >> 6));
    z += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    z += static_cast<char>(0xE0 | (cp >> 12));
    z += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    z += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    z += static_cast<char>(0xF0 | (cp >> 18));
    z += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    z += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    z += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IstGueltigesUtf8(std::string_view s) {
  while (!s.empty()) {
    const Zeichen z = DekodiereUtf8(s);
    if (!z.gueltig) return false;
    s.remove_prefix(z.laenge);
  }
  return true;
}

std::string GueltigesUtf8(std::string_view s) {
  if (IstGueltigesUtf8(s)) return std::string(s);
  std::string aus;
  aus.reserve(s.size() + 8);
  while (!s.empty()) {
    const Zeichen z = DekodiereUtf8(s);
    if (z.gueltig)
      aus.append(s.substr(0, z.laenge));
    else
      KodiereUtf8(kErsatz, aus);
    s.remove_prefix(z.laenge);
  }
  return aus;
}

// A text of exactly n bytes comes back whole; only longer ones lose a character. Since broken
// bytes grow from one byte to three, the result can be longer than n.
std::string Kuerze(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view rest = text.substr(0, n);
  std::string aus;
  aus.reserve(n + 8);
  std::size_t vorLetztem = 0;
  while (!rest.empty()) {
    // Holds the output length before the newest character, so that the resize at the end removes
    // exactly that one. For "äöü" with n = 4 the loop copies "äö" and cuts back to 2 bytes, "ä".
    // With n = 0 it stays 0.
    vorLetztem = aus.size();
    const Zeichen z = DekodiereUtf8(rest);
    if (z.gueltig)
      aus.append(rest.substr(0, z.laenge));
    else
      KodiereUtf8(kErsatz, aus);
    rest.remove_prefix(z.laenge);
  }
  aus.resize(vorLetztem);
  return aus;
}

namespace {
bool istLeer(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

// The result is a view into the caller's text, so that text must outlive it. A broken byte is not
// white space and stops the trimming.
std::string_view Trimme(std::string_view s) {
  while (!s.empty()) {
    const Zeichen z = DekodiereUtf8(s);
    if (!z.gueltig || !istLeer(z.cp)) break;
    s.remove_prefix(z.laenge);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const Zeichen z = DekodiereUtf8(s.substr(i));
    // The decoded character must reach the very end. With a space followed by a stray 0x80, the
    // step back lands on the space, whose length is 1 and not 2, so nothing is removed.
    if (!z.gueltig || z.laenge != s.size() - i || !istLeer(z.cp)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

// Only A to Z are folded; "Ä" and "ä" count as different.
bool GleichOhneGross(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quenza::basis
