#include "basis/text.h"

#include <gtest/gtest.h>

namespace quenza::basis {
namespace {

TEST(Kuerze, CutsAndAlwaysDropsTheLastCharacter) {
  const std::string ascii(2001, 'a');
  EXPECT_EQ(Kuerze(ascii, 2000), std::string(1999, 'a'));
  // bytes 2000 and 2001 form one two-byte character: cut inside it, the broken byte is dropped
  const std::string zwei = std::string(1999, 'a') + "ä";
  EXPECT_EQ(zwei.size(), 2001u);
  EXPECT_EQ(Kuerze(zwei, 2000), std::string(1999, 'a'));
  EXPECT_EQ(Kuerze(std::string(2000, 'b'), 2000), std::string(2000, 'b'));
  EXPECT_EQ(Kuerze("äöü", 4), "ä");  // cut falls between characters, still one dropped
  EXPECT_EQ(Kuerze("x\xFF\xFFyz", 4), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, BrokenBytesBecomeOneReplacementEach) {
  struct Fall {
    std::string ein, aus;
  } faelle[] = {
      {"ok", "ok"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& f : faelle) EXPECT_EQ(GueltigesUtf8(f.ein), f.aus);
}

TEST(Trimme, BothEnds) {
  EXPECT_EQ(Trimme("  \t hallo welt \n"), "hallo welt");
  EXPECT_EQ(Trimme("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(Trimme("   "), "");
}

}  // namespace
}  // namespace quenza::basis
