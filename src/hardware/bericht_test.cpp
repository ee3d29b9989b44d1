/*
 * Checks the report's JSON form at both extremes, an almost empty record and a well filled one,
 * and the battery health formula. The first test compares the complete text, so key order, nulls
 * and omitted keys are all pinned down. The second looks for fragments in the text, then reads the
 * same report through AlsKarte and compares values.
 */
#include "hardware/bericht.h"

#include <gtest/gtest.h>

namespace quenza::hardware {
namespace {

using basis::Json;

TEST(Bericht, LeererBerichtHaeltNullsUndLassLeeresWeg) {
  Bericht b;
  b.Erstellt = "2024-05-01T10:00:00Z";
  b.System.Name = "macOS 14.5";
  // A disk with no readings must still list them all as null.
  b.Datentraeger.push_back({});
  b.Datentraeger[0].Name = "SSD";
  b.Datentraeger[0].Art = "SSD";
  b.Datentraeger[0].Smart = "UNBEKANNT";
  // An untouched module has no size and no strings, so it must shrink to {}.
  b.Speicher.Module.push_back({});
  b.Temperaturen.push_back({"GPU", 40.5, std::nullopt, 0});
  EXPECT_EQ(
      basis::SchreibeJson(AlsJson(b)),
      R"({"erstellt":"2024-05-01T10:00:00Z","system":{"name":"macOS 14.5","aktivierungssperre":null},)"
      R"("speicher":{"gesamtBytes":0,"module":[{}]},)"
      R"("datentraeger":[{"name":"SSD","groesseBytes":0,"art":"SSD","smart":"UNBEKANNT","betriebsstunden":null,)"
      R"("abnutzungProzent":null,"neuZugewiesen":null,"temperaturC":null,"reserveProzent":null,)"
      R"("reserveSchwelleProzent":null,"geschriebenBytes":null,"gelesenBytes":null,"einschaltungen":null,)"
      R"("unsichereAbschaltungen":null,"medienfehler":null,"kritischeWarnung":null}],)"
      R"("akku":null,"temperaturen":[{"name":"GPU","c":40.5}],"hinweise":[]})");
}

TEST(Bericht, VollerBerichtAlsKarte) {
  Bericht b;
  b.Erstellt = "2024-05-01T10:00:00Z";
  b.System = {"macOS 14.5", "Apple", "Mac14,9", "MacBook Pro", "C02<&>", "Apple M2 Pro", 10, false};
  b.Speicher = {17179869184, {{17179869184, "LPDDR5", "6400 MT/s", "Hynix"}}};
  Datentraeger d;
  d.Name = "APPLE SSD";
  d.GroesseBytes = 500277792768;
  d.Art = "SSD";
  d.Smart = "OK";
  // The largest 64-bit value has no exact double, so a detour through floating point would show up
  // here.
  d.Betriebsstunden = kGroessterZaehler;
  d.AbnutzungProzent = 3;
  d.TemperaturC = 36.9;
  b.Datentraeger.push_back(d);
  Akku a;
  a.Zyklen = 212;
  a.GesundheitProzent = 92;
  a.Zustand = "Normal";
  a.TemperaturC = 30.55;
  a.Laedt = true;
  b.Akku = a;
  b.Temperaturen.push_back({"CPU", 41.3, 40.1, 2});
  b.Hinweise.push_back("Prozessortemperaturen gibt macOS ohne Administratorrechte nicht heraus.");

  const std::string text = basis::SchreibeJson(AlsJson(b));
  EXPECT_NE(text.find(R"("seriennummer":"C02\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"("aktivierungssperre":false)"), std::string::npos);
  EXPECT_NE(text.find(R"({"name":"CPU","c":41.3,"mittelC":40.1,"fuehler":2})"), std::string::npos);
  EXPECT_NE(text.find(R"("zustand":"Normal","temperaturC":30.55,"laedt":true,"einheit":"mAh")"),
            std::string::npos);

  auto k = AlsKarte(b);
  ASSERT_TRUE(k.ok());
  const Json& karte = *k;
  EXPECT_EQ(karte["system"]["kerne"], 10);
  EXPECT_EQ(karte["system"]["seriennummer"], "C02<&>");
  EXPECT_EQ(karte["speicher"]["module"][0]["geschwindigkeit"], "6400 MT/s");
  // The saturated counter arrives exactly.
  EXPECT_EQ(karte["datentraeger"][0]["betriebsstunden"].get<std::int64_t>(), kGroessterZaehler);
  EXPECT_TRUE(karte["datentraeger"][0]["medienfehler"].is_null());
  EXPECT_DOUBLE_EQ(karte["datentraeger"][0]["temperaturC"].get<double>(), 36.9);
  EXPECT_EQ(karte["akku"]["zyklen"], 212);
  EXPECT_TRUE(karte["akku"]["designMah"].is_null());
  EXPECT_EQ(karte["hinweise"].size(), 1u);
  // Writing the object that was read back must give the identical text, which also proves that key
  // order and number formatting survive the round trip.
  EXPECT_EQ(basis::SchreibeJson(karte), text);
}

TEST(Bericht, Gesundheit) {
  EXPECT_EQ(gesundheit(5000, 5200), 100);
  // 79.98 percent rounds up to 80; plain truncation would give 79.
  EXPECT_EQ(gesundheit(5000, 3999), 80);
  EXPECT_EQ(gesundheit(5000, 5000), 100);
  EXPECT_EQ(gesundheit(0, 3999), std::nullopt);
  EXPECT_EQ(gesundheit(5000, -1), std::nullopt);
  // The ratio is far beyond the range of int, so this passes through the cap before any cast.
  EXPECT_EQ(gesundheit(1, kGroessterZaehler), 100);
}

}  // namespace
}  // namespace quenza::hardware
