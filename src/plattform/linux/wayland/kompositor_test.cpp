#include "plattform/linux/wayland/kompositor.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

namespace quenza::plattform {
namespace {

// KDE's streams carry no position: each takes the place of an output of its size, in order;
// a stream with a position keeps it and its output is not given twice.
TEST(OrteDerStroeme, OhneOrtVonDenAusgabenDesKompositors) {
  struct Fall {
    const char* name;
    std::vector<Portalstrom> stroeme;
    std::vector<Ausgabe> ausgaben;
    std::vector<std::pair<std::int64_t, std::int64_t>> soll;
  };
  const std::vector<Ausgabe> zwei = {{"Virtual-0", 0, 0, 1280, 800},
                                     {"Virtual-1", 1280, 0, 1280, 800}};
  const std::vector<Fall> faelle = {
      {"kde, zwei gleiche",
       {{37, 0, 0, 1280, 800}, {39, 0, 0, 1280, 800}},
       zwei,
       {{0, 0}, {1280, 0}}},
      {"nach der Größe",
       {{1, 0, 0, 1024, 768}, {2, 0, 0, 1920, 1080}},
       {{"a", 0, 0, 1920, 1080}, {"b", 1920, 0, 1024, 768}},
       {{1920, 0}, {0, 0}}},
      {"mit Ort bleibt",
       {{1, 1280, 0, 1280, 800, true}, {2, 0, 0, 1280, 800}},
       zwei,
       {{1280, 0}, {0, 0}}},
      {"keine passende Ausgabe", {{1, 0, 0, 640, 480}}, zwei, {{0, 0}}},
      {"keine Ausgaben", {{1, 0, 0, 1280, 800}, {2, 0, 0, 1280, 800}}, {}, {{0, 0}, {0, 0}}},
  };
  for (const Fall& f : faelle) {
    auto s = f.stroeme;
    ordneOrteZu(s, f.ausgaben);
    ASSERT_EQ(s.size(), f.soll.size()) << f.name;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].X, f.soll[i].first) << f.name << " " << i;
      EXPECT_EQ(s[i].Y, f.soll[i].second) << f.name << " " << i;
    }
  }
}

std::string keymap(const char* layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names namen = {"evdev", "pc105", layout, "", ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &namen, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (km) {
    char* t = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = t;
    free(t);
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return text;
}

// What a layout types by a key: the German one has ä ö ü ß € (AltGr) and Ä, the US one none of
// them; the second group of a two-layout keymap is read when it is the active one.
TEST(Belegung, ZeichenDerTastenJeLayout) {
  const Belegung de = belegungAus(keymap("de"), 0);
  for (char32_t cp : {U'ä', U'ö', U'ü', U'ß', U'€', U'Ä', U'a', U'@'})
    EXPECT_TRUE(de.contains(cp)) << static_cast<unsigned>(cp);
  EXPECT_EQ(de.at(U'€'), 0x20acu) << "EuroSign, the keysym the layout has";
  EXPECT_EQ(de.at(U'ü'), 0xfcu);
  EXPECT_FALSE(de.contains(U'😀'));
  const Belegung us = belegungAus(keymap("us"), 0);
  for (char32_t cp : {U'ä', U'ü', U'ß', U'€'}) EXPECT_FALSE(us.contains(cp));
  EXPECT_TRUE(us.contains(U'a'));
  const std::string beide = keymap("us,de");
  EXPECT_FALSE(belegungAus(beide, 0).contains(U'ü'));
  EXPECT_TRUE(belegungAus(beide, 1).contains(U'ü'));
  EXPECT_TRUE(belegungAus("kein keymap", 0).empty());
  EXPECT_TRUE(belegungAus("", 0).empty());
}

}  // namespace
}  // namespace quenza::plattform
