/*
 * Exercises how MacAuswerten turns profiler JSON, a battery property list and a fallback core
 * count into a report, and how the helpers text, ganz, Bytes and macAkku treat odd input. Two
 * tests read larger inputs through Testdatei; the others build theirs inline, with profilMit and
 * akkuPlist supplying the outer frame. The table tests run each row through the same call and
 * compare the result with the values in that row, so a new case usually needs just a new row. The
 * tests share no state and can run in any order.
 */
#include "hardware/mac.h"

#include <gtest/gtest.h>

#include "hardware/testdaten.h"

namespace quenza::hardware {
namespace {

using basis::Json;

using pruefung::Testdatei;

// All five data types are present with empty lists. LeereListenGebenGeruest sets this beside "{}",
// where the keys are absent, and wants the same result.
std::string leeresProfil() {
  return R"({"SPHardwareDataType":[],"SPMemoryDataType":[],"SPNVMeDataType":[],"SPSerialATADataType":[],"SPPowerDataType":[]})";
}

// The argument is pasted in as it is, so it must already be valid JSON, such as the output of
// dump().
std::string profilMit(const std::string& hardware) {
  return R"({"SPHardwareDataType":[)" + hardware + R"(]})";
}

// A registry list with one battery dictionary made of the given <key>/<value> pairs.
std::string akkuPlist(const std::string& inhalt) {
  // The content is not escaped, so the caller has to pass well-formed plist XML.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>" +
         inhalt + "</dict></array></plist>";
}

TEST(MacAuswerten, AppleChipLaptop) {
  // Passed to MacAuswerten so that the creation time can be compared with this same clock's wall
  // time.
  basis::FalscheUhr uhr;
  auto b =
      MacAuswerten("macOS 14.5", Testdatei("profiler_apple.json"), Testdatei("akku.plist"), 4, uhr);
  // ASSERT rather than EXPECT: it leaves the test on failure, because the lines below dereference
  // b.
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(b->Erstellt, basis::Rfc3339Utc(uhr.Wand()));
  EXPECT_EQ(b->Erstellt.back(), 'Z');
  EXPECT_EQ(b->System.Name, "macOS 14.5");
  EXPECT_EQ(b->System.Hersteller, "Apple");
  EXPECT_EQ(b->System.Modell, "Mac14,9");
  EXPECT_EQ(b->System.Modellname, "MacBook Pro");
  EXPECT_EQ(b->System.Seriennummer, "C02XY1234ABC");
  EXPECT_EQ(b->System.Prozessor, "Apple M2 Pro");
  // The fallback given above is 4, so 10 shows that the profile's own count wins.
  EXPECT_EQ(b->System.Kerne, 10);
  EXPECT_EQ(b->System.Aktivierungssperre, true);
  // 16 × 1024³ bytes; memory sizes use binary units.
  EXPECT_EQ(b->Speicher.GesamtBytes, 17179869184);
  ASSERT_EQ(b->Speicher.Module.size(), 1u);
  EXPECT_EQ(b->Speicher.Module[0].GroesseBytes, 17179869184);
  EXPECT_EQ(b->Speicher.Module[0].Typ, "LPDDR5");
  EXPECT_EQ(b->Speicher.Module[0].Hersteller, "Hynix");
  EXPECT_EQ(b->Speicher.Module[0].Geschwindigkeit, "");
  ASSERT_EQ(b->Datentraeger.size(), 1u);
  const Datentraeger& d = b->Datentraeger[0];
  EXPECT_EQ(d.Name, "APPLE SSD AP0512Z");
  EXPECT_EQ(d.GroesseBytes, 500277792768);
  EXPECT_EQ(d.Art, "SSD");
  EXPECT_EQ(d.Smart, "OK");
  // Joined with || so that one check fails as soon as any of the four values is set. The profile
  // alone must not produce SMART details.
  EXPECT_FALSE(d.Betriebsstunden || d.TemperaturC || d.KritischeWarnung || d.NeuZugewiesen);
  ASSERT_TRUE(b->Akku);
  EXPECT_EQ(b->Akku->Zustand, "Normal");
  EXPECT_EQ(b->Akku->Zyklen, 212);
  EXPECT_EQ(b->Akku->DesignMah, 5103);
  EXPECT_EQ(b->Akku->IstMah, 4706);
  EXPECT_EQ(b->Akku->GesundheitProzent, 92);  // 4706/5103 = 92.2 %
  EXPECT_DOUBLE_EQ(*b->Akku->TemperaturC, 30.55);
  EXPECT_TRUE(b->Akku->Laedt);
  // The battery's own temperature is the single entry here. It has no mean and a sensor count of
  // 0, unlike groups built by SensorenGruppieren, whose count is at least 1.
  ASSERT_EQ(b->Temperaturen.size(), 1u);
  EXPECT_EQ(b->Temperaturen[0].Name, "Akku");
  EXPECT_FALSE(b->Temperaturen[0].MittelC);
  EXPECT_EQ(b->Temperaturen[0].Fuehler, 0);
  EXPECT_TRUE(b->Hinweise.empty());
}

TEST(MacAuswerten, IntelDesktopMitSteckplaetzenUndSata) {
  // The battery text is empty, and the fallback of 16 differs from the profile's 8, so a mix-up of
  // the two core counts would show.
  auto b = MacAuswerten("macOS 13.6", Testdatei("profiler_intel.json"), "", 16);
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(b->System.Prozessor, "8-Core Intel Core i9");
  EXPECT_EQ(b->System.Kerne, 8);  // a number, read as text
  EXPECT_FALSE(b->System.Aktivierungssperre);
  // 34359738368 is twice the 17179869184 bytes of each module checked below.
  EXPECT_EQ(b->Speicher.GesamtBytes, 34359738368);
  ASSERT_EQ(b->Speicher.Module.size(), 2u);  // empty slots skipped
  for (const Modul& m : b->Speicher.Module) {
    EXPECT_EQ(m.GroesseBytes, 17179869184);
    EXPECT_EQ(m.Typ, "DDR4");
    EXPECT_EQ(m.Geschwindigkeit, "2667 MHz");
    EXPECT_EQ(m.Hersteller, "0x802C");
  }
  ASSERT_EQ(b->Datentraeger.size(), 2u);  // the removable drive is left out
  EXPECT_EQ(b->Datentraeger[0].Name, "ST2000DM001-1ER164");
  EXPECT_EQ(b->Datentraeger[0].Art, "HDD");
  EXPECT_EQ(b->Datentraeger[0].Smart, "FEHLER");
  EXPECT_EQ(b->Datentraeger[0].GroesseBytes, 2000398934016);  // size given as a string
  EXPECT_EQ(b->Datentraeger[1].Name, "APPLE SSD SM0032L");    // falls back to "_name"
  EXPECT_EQ(b->Datentraeger[1].Art, "SSD");
  EXPECT_EQ(b->Datentraeger[1].Smart, "OK");
  EXPECT_FALSE(b->Akku);
  EXPECT_TRUE(b->Temperaturen.empty());
}

TEST(MacAuswerten, LeereListenGebenGeruest) {
  // Missing keys and empty lists have to behave alike. The battery text is only white space, which
  // counts as no battery and not as an error.
  for (const std::string& profil : {leeresProfil(), std::string("{}")}) {
    auto b = MacAuswerten("macOS ", profil, "  \n", 6);
    ASSERT_TRUE(b.ok()) << b.fehler();
    EXPECT_EQ(b->System.Name, "macOS ");
    EXPECT_EQ(b->System.Hersteller, "Apple");
    // No hardware entry names a core count, so the fallback of 6 is used.
    EXPECT_EQ(b->System.Kerne, 6);
    EXPECT_TRUE(b->Datentraeger.empty() && b->Temperaturen.empty() && b->Hinweise.empty());
    EXPECT_TRUE(b->Speicher.Module.empty());
    EXPECT_FALSE(b->Akku);
    // In the JSON form a missing battery reads as null, while empty lists stay arrays.
    auto k = AlsKarte(*b);
    ASSERT_TRUE(k.ok());
    EXPECT_TRUE((*k)["akku"].is_null());
    EXPECT_EQ((*k)["datentraeger"], Json::array());
    EXPECT_EQ((*k)["hinweise"], Json::array());
  }
}

TEST(MacAuswerten, UnlesbareAusgabe) {
  // The first three rows are not complete JSON. The other four parse but have the wrong structure:
  // a list at the top, a string in place of a list, a number in place of a hardware entry, and an
  // object in place of the "_items" list. Wrong structure fails the whole report, whereas a wrong
  // value inside an entry only empties that field, as WerteFremderArtGebenLeereWerte shows.
  const std::string faelle[] = {"",
                                "kein json",
                                "{\"SPHardwareDataType\":[",
                                "[1,2]",
                                R"({"SPNVMeDataType":"x"})",
                                R"({"SPHardwareDataType":[3]})",
                                R"({"SPSerialATADataType":[{"_items":{"a":1}}]})"};
  for (const auto& f : faelle) {
    auto b = MacAuswerten("macOS 14", f, "", 4);
    ASSERT_FALSE(b.ok()) << f;
    EXPECT_TRUE(b.fehler().starts_with("Systembericht nicht lesbar: ")) << b.fehler();
    // The message must be longer than the prefix, so that some reason follows it.
    EXPECT_GT(b.fehler().size(), std::string("Systembericht nicht lesbar: ").size());
  }
}

TEST(MacAuswerten, Kernzahl) {
  // In "proc 10:8:2" the first number, 10, is the count. Zero, negative, fractional, boolean, null
  // and non-numeric values give the fallback of 4, and so does 99999999999, which does not fit a
  // 32-bit int. Note that 7.9 is refused here, although ganz cuts it to 7.
  const struct {
    Json wert;
    int kerne;
  } faelle[] = {{"proc 10:8:2", 10},
                {"proc 12", 12},
                {"8", 8},
                {8, 8},
                {"0", 4},
                {"", 4},
                {"proc x:8:2", 4},
                {"-3", 4},
                {"acht", 4},
                {nullptr, 4},
                {" 6 ", 6},
                {true, 4},
                {7.9, 4},
                {"99999999999", 4}};
  for (const auto& f : faelle) {
    // Keeping the row's value as Json preserves its type, so "8" reaches the parser as a string
    // and 8 as a number.
    Json h = {{"number_processors", f.wert}};
    auto b = MacAuswerten("macOS", profilMit(h.dump()), "", 4);
    ASSERT_TRUE(b.ok()) << b.fehler();
    EXPECT_EQ(b->System.Kerne, f.kerne) << f.wert.dump();
  }
}

TEST(MacAuswerten, WerteFremderArtGebenLeereWerte) {
  // The hardware key is in lower case and must still be found. Lists and objects in text fields
  // become empty, while 12.5 and true turn into their text. A memory size of 16 without a unit
  // gives 0 bytes.
  const std::string profil =
      R"({"sphardwaredatatype":[{"machine_model":["x"],"machine_name":{"a":1},"serial_number":12.5,
          "cpu_type":true,"physical_memory":16,"activation_lock_status":"unknown"}],
          "SPNVMeDataType":[{"_items":[null,{"_name":" X ","size_in_bytes":[1],"smart_status":7}]}]})";
  auto b = MacAuswerten("macOS", profil, "", 4);
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(b->System.Modell, "");
  EXPECT_EQ(b->System.Modellname, "");
  EXPECT_EQ(b->System.Seriennummer, "12.5");
  EXPECT_EQ(b->System.Prozessor, "true");
  EXPECT_EQ(b->Speicher.GesamtBytes, 0);
  EXPECT_FALSE(b->System.Aktivierungssperre);
  // The null entry still counts as a disk, which puts the named one at index 1. Its name is
  // trimmed, and the unusable size and status become 0 and "UNBEKANNT".
  ASSERT_EQ(b->Datentraeger.size(), 2u);
  EXPECT_EQ(b->Datentraeger[1].Name, "X");
  EXPECT_EQ(b->Datentraeger[1].GroesseBytes, 0);
  EXPECT_EQ(b->Datentraeger[1].Smart, "UNBEKANNT");
}

TEST(TolerantLeser, TextUndGanz) {
  // The three arrays belong together by index. The loop runs to the length of this one, so a value
  // added here needs an entry in both others, or the loop reads past their ends.
  const Json werte = {"abc",         12,     -3,   2.5, 1e21, true, false, nullptr,
                      Json::array(), " 42 ", "4x", 7.9, "+5"};
  const char* texte[] = {"abc",  "12",    "-3", "2.5", "1000000000000000000000",
                         "true", "false", "",   "",    " 42 ",
                         "4x",   "7.9",   "+5"};
  // Fractions are cut off (7.9 gives 7), 1e21 is capped at kGroessterZaehler, and true gives 0,
  // not 1. The string " 42 " gives 42 although text keeps its spaces, while "4x" is no number at
  // all.
  const std::int64_t zahlen[] = {0, 12, -3, 2, kGroessterZaehler, 0, 0, 0, 0, 42, 0, 7, 5};
  for (std::size_t i = 0; i < werte.size(); ++i) {
    EXPECT_EQ(text(&werte[i]), texte[i]) << i;
    EXPECT_EQ(ganz(&werte[i]), zahlen[i]) << i;
  }
  // A null pointer is allowed and reads like a null value.
  EXPECT_EQ(text(nullptr), "");
  EXPECT_EQ(ganz(nullptr), 0);
}

TEST(Bytes, Groessen) {
  // Units are powers of 1024 and the comma is a decimal sign: "1,5 TB" is 1.5 × 1024⁴ =
  // 1649267441664. Letter case does not matter, and letters after a known unit are ignored, so "2
  // GBit" counts as 2 GB. Plain bytes and malformed numbers give 0, while a number too large is
  // capped.
  const struct {
    const char* text;
    std::int64_t bytes;
  } faelle[] = {{"16 GB", 17179869184},
                {"1,5 TB", 1649267441664},
                {"500 bytes", 0},
                {"  512 kb", 524288},
                {"8MB", 8388608},
                {"0,5 tB", 549755813888},
                {"", 0},
                {"GB 16", 0},
                {"1.2.3 GB", 0},
                {"., GB", 0},
                {"99999999999999999999 TB", kGroessterZaehler},
                {"2 GBit", 2147483648}};
  for (const auto& f : faelle) EXPECT_EQ(Bytes(f.text), f.bytes) << f.text;
}

TEST(MacAkku, KapazitaetTemperaturLaden) {
  // Health is full capacity divided by design capacity: 5200/5000 would be 104 and is capped at
  // 100, and 3999/5000 = 79.98 rounds to 80. A nominal capacity of 0 gives way to the raw maximum,
  // 4500.7 cut to 4500, hence 90. Without a design capacity there is no percentage. Temperature
  // comes in hundredths, so 3055 means 30.55, and 0 leaves it unset. The last row shows that types
  // are strict: a string is no capacity and the integer 1 is not true.
  const struct {
    std::string inhalt;
    std::optional<std::int64_t> design, ist;
    std::optional<int> prozent;
    std::optional<double> temperatur;
    bool laedt;
  } faelle[] = {
      {"<key>DesignCapacity</key><integer>5000</integer><key>NominalChargeCapacity</"
       "key><integer>5200</integer>",
       5000, 5200, 100, std::nullopt, false},
      {"<key>DesignCapacity</key><integer>5000</integer><key>NominalChargeCapacity</"
       "key><integer>3999</integer>",
       5000, 3999, 80, std::nullopt, false},
      {"<key>DesignCapacity</key><integer>5000</integer><key>NominalChargeCapacity</"
       "key><integer>0</integer>"
       "<key>AppleRawMaxCapacity</key><real>4500.7</real><key>IsCharging</key><true/>",
       5000, 4500, 90, std::nullopt, true},
      {"<key>NominalChargeCapacity</key><integer>4000</integer><key>Temperature</"
       "key><integer>3055</integer>",
       std::nullopt, 4000, std::nullopt, 30.55, false},
      {"<key>DesignCapacity</key><string>5000</string><key>Temperature</key><integer>0</integer>"
       "<key>IsCharging</key><integer>1</integer>",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& f : faelle) {
    // The empty second argument means no profiler entries, so these values come from the property
    // list alone.
    auto a = macAkku(akkuPlist(f.inhalt), {});
    ASSERT_TRUE(a) << f.inhalt;
    EXPECT_TRUE(a->Vorhanden);
    EXPECT_EQ(a->Einheit, "mAh");
    // Both sides are compared as optionals, so a row's nullopt demands an unset value; a 0 would
    // fail.
    EXPECT_EQ(a->DesignMah, f.design) << f.inhalt;
    EXPECT_EQ(a->IstMah, f.ist) << f.inhalt;
    EXPECT_EQ(a->GesundheitProzent, f.prozent) << f.inhalt;
    EXPECT_EQ(a->TemperaturC, f.temperatur) << f.inhalt;
    EXPECT_EQ(a->Laedt, f.laedt) << f.inhalt;
    // No row contains CycleCount, and a missing count must stay unset.
    EXPECT_FALSE(a->Zyklen);
  }
}

TEST(MacAkku, KeinAkku) {
  // An empty list and a bare dictionary give no battery. In the last row BatteryInstalled is
  // false, which outweighs the cycle count beside it.
  const std::string faelle[] = {
      "",
      " \n\t",
      "kein plist",
      "<plist version=\"1.0\"><array></array></plist>",
      "<plist version=\"1.0\"><dict></dict></plist>",
      akkuPlist("<key>BatteryInstalled</key><false/><key>CycleCount</key><integer>3</integer>")};
  for (const auto& f : faelle) EXPECT_FALSE(macAkku(f, {})) << f;
  // The counterpart to the last row: with the flag true, no other key is needed.
  EXPECT_TRUE(macAkku(akkuPlist("<key>BatteryInstalled</key><true/>"), {}));
}

TEST(MacAkku, Gesundheitswort) {
  // Known words are translated; an unknown one such as "Replace Soon" passes through unchanged.
  const std::pair<const char*, const char*> faelle[] = {
      {"Good", "Normal"},
      {"Fair", "Mittel"},
      {"Poor", "Schwach"},
      {"Check Battery", "Prüfen"},
      {"Service Recommended", "Service empfohlen"},
      {"Replace Soon", "Replace Soon"}};
  for (const auto& [englisch, deutsch] : faelle) {
    // Two entries carry the right "_name", and the later one must win over this "Poor". The third
    // has another "_name" and must be ignored although it comes last.
    const Json andere = {{"_name", "spbattery_information"},
                         {"sppower_battery_health_info", {{"sppower_battery_health", "Poor"}}}};
    const Json letzte = {{"_name", "spbattery_information"},
                         {"sppower_battery_health_info", {{"sppower_battery_health", englisch}}}};
    const Json fremd = {{"_name", "sppower_information"},
                        {"sppower_battery_health_info", {{"sppower_battery_health", "Fair"}}}};
    auto a =
        macAkku(akkuPlist("<key>CycleCount</key><integer>7</integer>"), {&andere, &letzte, &fremd});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Zustand, deutsch);
    // The cycle count is from the property list and the health word from the profiler entries, so
    // both sources end up in one battery.
    EXPECT_EQ(a->Zyklen, 7);
  }
  // A health word without a battery list gives no battery.
  const Json e = {{"_name", "spbattery_information"}};
  EXPECT_FALSE(macAkku("", {&e}));
}

}  // namespace
}  // namespace quenza::hardware
