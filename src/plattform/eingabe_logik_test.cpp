/*
 * Drives Eingabe with a clock that moves only on request and a target that writes down each call
 * it receives. Most tests send input, take the recorded lines and compare them with the exact
 * expected sequence, so order, click counts and modifier flags are checked together. Text tests
 * also hook into the target to interrupt typing between two pieces. The last tests check the key
 * table and the character mapping on which Eingabe relies.
 */
#include "plattform/eingabe_logik.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenza::plattform {
namespace {

// Writes every thin call as one line.
class Aufzeichnung final : public Eingabeziel {
 public:
  void bewege(double x, double y) override { log("bewege " + zahl(x) + " " + zahl(y)); }
  void knopf(int k, bool unten, double x, double y, int klicks) override {
    // "ab" is a press and "auf" a release; the number after x is the click count passed along.
    log("knopf " + std::to_string(k) + (unten ? " ab " : " auf ") + zahl(x) + " " + zahl(y) + " x" +
        std::to_string(klicks));
  }
  void rad(int sx, int sy) override { log("rad " + std::to_string(sx) + " " + std::to_string(sy)); }
  void taste(const Taste& t, bool unten, unsigned mods) override {
    log(std::string(t.Name) + (unten ? " ab " : " auf ") + std::to_string(mods));
  }
  // The hook runs inside Eingabe::text, which holds its lock at that moment. It may call
  // unterbrich, which only raises an atomic counter, but another method of the same Eingabe would
  // wait for the lock forever.
  void zeichen(std::u32string_view text) override {
    stuecke.push_back(text.size());
    for (char32_t cp : text) log("zeichen " + std::to_string(cp));
    if (beiStueck) beiStueck();
  }
  std::size_t textStueck() const override {
    return stueckGroesse.value_or(Eingabeziel::textStueck());
  }
  std::optional<std::pair<double, double>> zeiger() override { return ort; }

  // Cuts off decimals, so tests should use whole coordinates.
  static std::string zahl(double d) { return std::to_string(static_cast<int>(d)); }
  void log(std::string s) { zeilen.push_back(std::move(s)); }
  // Empties the record while returning it, so each check sees only the calls since the last one.
  // stuecke is not emptied here.
  std::vector<std::string> nimm() { return std::exchange(zeilen, {}); }

  std::vector<std::string> zeilen;
  std::vector<std::size_t> stuecke;  // characters per call of `zeichen`
  std::function<void()> beiStueck;
  std::optional<std::size_t> stueckGroesse;  // the backend's own piece size, where it asks
  std::optional<std::pair<double, double>> ort = std::pair{300.0, 200.0};
};

using Zeilen = std::vector<std::string>;

// Eingabe keeps references to the clock and the target, so both are declared before it and outlive
// it.
struct EingabeTest : ::testing::Test {
  basis::FalscheUhr uhr;
  Aufzeichnung ziel;
  Eingabe e{ziel, uhr};
};

TEST_F(EingabeTest, KlickeZaehlen) {
  e.maus(0, true, 100, 100);
  e.maus(0, false, 100, 100);
  uhr.Vorwaerts(std::chrono::milliseconds(150));
  e.maus(0, true, 103, 97);  // 3 points away, within the interval
  EXPECT_EQ(e.klicks(), 2);
  e.maus(0, false, 103, 97);
  // The clock has not moved since the second press, so this one continues the sequence. Each
  // release repeats the count of its press.
  e.maus(0, true, 103, 97);
  EXPECT_EQ(e.klicks(), 3);
  e.maus(0, false, 103, 97);
  EXPECT_EQ(ziel.nimm(),
            (Zeilen{"knopf 0 ab 100 100 x1", "knopf 0 auf 100 100 x1", "knopf 0 ab 103 97 x2",
                    "knopf 0 auf 103 97 x2", "knopf 0 ab 103 97 x3", "knopf 0 auf 103 97 x3"}));

  struct Fall {
    const char* was;
    int knopf;
    double x;
    std::chrono::milliseconds spaeter;
  };
  // Each starts a new sequence after a press of the left button at 103.
  for (const Fall& f : {Fall{"anderer Knopf", 2, 103, {}}, Fall{"5 Punkte weg", 0, 108, {}},
                        Fall{"zu spät", 0, 103, std::chrono::milliseconds(400)}}) {
    // A left press at 103, 97 as the reference; the second press then differs in one respect only.
    // Both limits are strict: 108 - 103 = 5 is not below 5, and 400 ms is not below 400 ms.
    e.maus(0, true, 103, 97);
    e.maus(0, false, 103, 97);
    uhr.Vorwaerts(f.spaeter);
    e.maus(f.knopf, true, f.x, 97);
    EXPECT_EQ(e.klicks(), 1) << f.was;
    e.maus(f.knopf, false, f.x, 97);
    uhr.Vorwaerts(std::chrono::seconds(1));
  }
  ziel.nimm();
  // Buttons outside 0 to 2 are dropped before they reach the target or the click count.
  e.maus(3, true, 1, 1);
  e.maus(-1, true, 1, 1);
  EXPECT_TRUE(ziel.nimm().empty());
}

TEST_F(EingabeTest, ModifikatorenUndGehalteneTasten) {
  e.taste("ShiftLeft", true);
  e.taste("ShiftRight", true);
  e.taste("ShiftRight", false);  // the shared flag is gone with either side
  // CapsLock is passed on as an ordinary key and sets no modifier flag.
  e.taste("CapsLock", true);
  e.taste("CapsLock", false);
  e.taste("KeyA", true);
  // The repeat still reaches the target, but the list of held keys takes a key once, so one
  // release is enough.
  e.taste("KeyA", true);  // held once only
  e.taste("Unbekannt", true);
  EXPECT_EQ(ziel.nimm(), (Zeilen{"ShiftLeft ab 1", "ShiftRight ab 1", "ShiftRight auf 0",
                                 "CapsLock ab 0", "CapsLock auf 0", "KeyA ab 0", "KeyA ab 0"}));
  // ShiftLeft is still listed although its flag is gone: the list follows keys, the flags follow
  // modifiers.
  EXPECT_EQ(e.gehalteneTasten(), (std::vector<std::string_view>{"ShiftLeft", "KeyA"}));
}

TEST_F(EingabeTest, LoslassenGibtGenauDasGehalteneFrei) {
  e.taste("ControlLeft", true);
  e.taste("KeyC", true);
  e.maus(0, true, 10, 10);
  e.maus(2, true, 10, 10);
  e.maus(2, false, 10, 10);
  ziel.nimm();
  e.lasseAllesLos();
  // Keys go in reverse order of pressing, so KeyC is released with the Control flag (2) still set.
  // Button 0 is let go at the pointer's current position, not at 10, 10 where it was pressed.
  // Button 2 was already up and is not released again.
  EXPECT_EQ(ziel.nimm(), (Zeilen{"KeyC auf 2", "ControlLeft auf 0", "knopf 0 auf 300 200 x1"}));
  EXPECT_EQ(e.mods(), 0u);
  EXPECT_FALSE(e.gehalten(0));
  e.lasseAllesLos();
  EXPECT_TRUE(ziel.nimm().empty());

  // Without a pointer position the buttons are let go at 0, 0.
  ziel.ort.reset();
  e.maus(1, true, 10, 10);
  ziel.nimm();
  e.lasseAllesLos();
  EXPECT_EQ(ziel.nimm(), (Zeilen{"knopf 1 auf 0 0 x1"}));
}

TEST_F(EingabeTest, HoechstensSovieleGehalteneTastenWieVorgesehen) {
  const auto tabelle = tastentabelle();
  // Release-all only reaches keys in the held list, so the list must have room for the whole table
  // at once.
  ASSERT_LT(tabelle.size(), Eingabe::kHoechstensGehalten + 1);
  for (const Taste& t : tabelle) e.taste(t.Name, true);
  EXPECT_EQ(e.gehalteneTasten().size(), tabelle.size());
  ziel.nimm();
  e.lasseAllesLos();
  EXPECT_EQ(ziel.nimm().size(), tabelle.size());
  EXPECT_TRUE(e.gehalteneTasten().empty());
}

TEST_F(EingabeTest, TextOhneGehalteneModifikatoren) {
  e.taste("ControlLeft", true);
  e.taste("ShiftLeft", true);
  ziel.nimm();
  // The line break \r\n becomes one character 10, the control character 0x01 is dropped, and the
  // invalid byte 0xff becomes the replacement character 65533.
  e.text("a\r\nü\x01\xff\tß");
  // The flags count down and up again as each modifier goes: Control released leaves 1 for Shift,
  // and on the way back Control gives 2 and both together 3.
  EXPECT_EQ(ziel.nimm(), (Zeilen{"ControlLeft auf 1", "ShiftLeft auf 0", "zeichen 97", "zeichen 10",
                                 "zeichen 252", "zeichen 65533", "zeichen 9", "zeichen 223",
                                 "ControlLeft ab 2", "ShiftLeft ab 3"}));
  EXPECT_EQ(e.mods(), kStrg | kUmschalt);
  e.text("");
  // Modifiers are let go only before the first piece that has something to type, so text without
  // typable characters causes no call at all.
  e.text("\x01\x02");
  EXPECT_TRUE(ziel.nimm().empty());
}

TEST_F(EingabeTest, TextInStueckenUnterbrochenZwischenZweien) {
  // 150 characters go to the backend in three pieces, in order and complete.
  std::string lang;
  for (int i = 0; i < 150; ++i) lang += static_cast<char>('a' + i % 26);
  // The trailing control character is dropped without adding a piece: 64 + 64 + 22 = 150.
  e.text(lang + "\x01");
  auto z = ziel.nimm();
  ASSERT_EQ(z.size(), 150u);
  for (std::size_t i = 0; i < z.size(); ++i)
    EXPECT_EQ(z[i], "zeichen " + std::to_string('a' + i % 26)) << i;
  EXPECT_EQ(ziel.stuecke, (std::vector<std::size_t>{64, 64, 22}));

  // Stopped during the first piece, by release-all from another task or by the caller's check
  // answering no: nothing after that piece.
  for (const bool vonAussen : {true, false}) {
    SCOPED_TRACE(vonAussen ? "unterbrich" : "weiter");
    e.taste("ControlLeft", true);
    ziel.nimm();
    bool gilt = true;
    int gefragt = 0;
    // Both ways take effect while the first piece is being delivered. The cast to void gives the
    // two branches the same type.
    ziel.beiStueck = [&] { vonAussen ? e.unterbrich() : void(gilt = false); };
    e.text(lang, [&] {
      ++gefragt;
      return gilt;
    });
    z = ziel.nimm();
    // One modifier release and the 64 characters of the first piece. Control is not pressed again,
    // since an interrupted text leaves the modifiers up.
    ASSERT_EQ(z.size(), 1u + Eingabe::kTextStueck);
    EXPECT_EQ(z.front(), "ControlLeft auf 0");
    EXPECT_EQ(z.back(), "zeichen " + std::to_string('a' + 63 % 26));
    // The interruption counter is looked at before the caller's check, so after unterbrich the
    // check is not asked a second time.
    EXPECT_EQ(gefragt, vonAussen ? 1 : 2);
    // The hook refers to this round's local variables and must not outlive them.
    ziel.beiStueck = nullptr;
    e.lasseAllesLos();
    // Control stayed in the held list during the text, so release-all sends its release once more.
    EXPECT_EQ(ziel.nimm(), (Zeilen{"ControlLeft auf 0"}));
    // The next text is typed whole.
    e.text("xy");
    EXPECT_EQ(ziel.nimm(), (Zeilen{"zeichen 120", "zeichen 121"}));
  }

  // A backend with slow characters asks for smaller pieces; a withdrawal then waits for at most
  // one of those.
  ziel.stueckGroesse = 4;
  // nimm does not clear the piece sizes, and those of the earlier texts would still be in the
  // list.
  ziel.stuecke.clear();
  e.text("abcdefghij");
  EXPECT_EQ(ziel.stuecke, (std::vector<std::size_t>{4, 4, 2}));
  ziel.nimm();
  bool gilt = true;
  ziel.beiStueck = [&] { gilt = false; };
  e.text(lang, [&] { return gilt; });
  EXPECT_EQ(ziel.nimm().size(), 4u);
}

TEST_F(EingabeTest, Kombinationen) {
  ASSERT_TRUE(e.kombination("cmd-tab").ok());
  // Released in reverse, so Alt stays down until Tab is up.
  EXPECT_EQ(ziel.nimm(), (Zeilen{"AltLeft ab 4", "Tab ab 4", "Tab auf 4", "AltLeft auf 0"}));
  ASSERT_TRUE(e.kombination("cmd-leertaste").ok());
  // A tap of Super alone: Super+Space would switch the layout on GNOME and KDE.
  EXPECT_EQ(ziel.nimm(), (Zeilen{"MetaLeft ab 8", "MetaLeft auf 0"}));
  auto r = e.kombination("strg-alt-entf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fehler(), "Diese Tastenkombination gibt es auf diesem Computer nicht.");
  // An unknown name fails before any key is pressed, so nothing is left held.
  EXPECT_TRUE(ziel.nimm().empty());
}

TEST_F(EingabeTest, RadInSchrittenMitRest) {
  e.rad(0, 120);    // 2 steps, 20 left over
  e.rad(0, 30);     // 50: one more
  e.rad(-20, 0);    // too little for a step
  e.rad(-40, -49);  // -60: one step left; -49 stays
  // Infinity is ignored and leaves the remainder as it was. The huge amount is cut to 100 steps
  // and the excess is discarded, not saved for the next call.
  e.rad(std::numeric_limits<double>::infinity(), 1e12);
  EXPECT_EQ(ziel.nimm(), (Zeilen{"rad 0 2", "rad 0 1", "rad -1 0", "rad 0 100"}));
}

TEST(Tasten, Tabelle) {
  struct Fall {
    const char* name;
    int mac;
    std::uint32_t keysym;
    int evdev;
  };
  // Insert and Help share the Mac code 114 and differ only in the other two columns. Fn has a Mac
  // code but 0 for keysym and evdev.
  for (const Fall& f :
       {Fall{"KeyA", 0, 0x61, 30}, Fall{"KeyZ", 6, 0x7a, 44}, Fall{"Digit0", 29, 0x30, 11},
        Fall{"Insert", 114, 0xff63, 110}, Fall{"Help", 114, 0xff6a, 138},
        Fall{"ArrowUp", 126, 0xff52, 103}, Fall{"NumpadEnter", 76, 0xff8d, 96},
        Fall{"F20", 90, 0xffd1, 190}, Fall{"MetaLeft", 55, 0xffeb, 125}, Fall{"Fn", 63, 0, 0}}) {
    const Taste* t = findeTaste(f.name);
    ASSERT_NE(t, nullptr) << f.name;
    EXPECT_EQ(t->Mac, f.mac) << f.name;
    EXPECT_EQ(t->Keysym, f.keysym) << f.name;
    EXPECT_EQ(t->Evdev, f.evdev) << f.name;
  }
  EXPECT_EQ(tastentabelle().size(), 116u);
  EXPECT_EQ(findeTaste("PrintScreen"), nullptr);
  EXPECT_EQ(findeTaste("keya"), nullptr);
  EXPECT_EQ(findeTaste(""), nullptr);
  // Compares addresses, not contents: Eingabe finds held keys by pointer, so a lookup must return
  // the table's own entry each time.
  for (const Taste& t : tastentabelle()) EXPECT_EQ(findeTaste(t.Name), &t);
}

TEST(Tasten, KeysymFuerZeichen) {
  // Printable characters below 0x100 keep their value; higher ones get 0x01000000 added, so €
  // (0x20ac) becomes 0x010020ac. Line break and tab have keysyms of their own.
  EXPECT_EQ(keysymFuer(U'a'), 0x61u);
  EXPECT_EQ(keysymFuer(U'ß'), 0xdfu);
  EXPECT_EQ(keysymFuer(U'€'), 0x010020acu);
  EXPECT_EQ(keysymFuer(U'😀'), 0x0101f600u);
  EXPECT_EQ(keysymFuer(U'\n'), 0xff0du);
  EXPECT_EQ(keysymFuer(U'\t'), 0xff09u);
  // Control characters, surrogates and values above 0x10ffff give 0, which is how Eingabe::text
  // knows what to leave out.
  EXPECT_EQ(keysymFuer(0x7f), 0u);
  EXPECT_EQ(keysymFuer(0x85), 0u);
  EXPECT_EQ(keysymFuer(0xd800), 0u);
  EXPECT_EQ(keysymFuer(0x110000), 0u);
}

}  // namespace
}  // namespace quenza::plattform
