/*
 * Takes disk and temperature readings from raw bytes to the finished report, using hand-made
 * values. A 512-byte health log is decoded, packed into the fixed-size native record and read
 * back; such records are then assigned to disks and their values entered there. Sensor names are
 * sorted into groups, and at the end MacErgaenzen runs on a whole report. The builders platte and
 * roh supply the inputs, so many expected figures follow from their defaults.
 */
#include "hardware/smart.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "hardware/mac.h"

namespace quenza::hardware {
namespace {

// The tests vary art because an unmatched record may go to an SSD but not to an HDD. smart is the
// state before any NVMe data is entered.
Datentraeger platte(const std::string& name, const std::string& art,
                    const std::string& smart = "OK") {
  Datentraeger d;
  d.Name = name;
  d.Art = art;
  d.Smart = smart;
  return d;
}

// Wear 3, 1234 hours and 2 units read are the marks by which later tests recognise a filled disk.
// The default 310 K is entered as 36.9 °C, and warning 0 leaves the SMART state alone. Counters
// are written as low half, then high half.
NVMeRoh roh(const std::string& modell, std::uint8_t warnung = 0, std::uint16_t kelvin = 310) {
  NVMeRoh r;
  r.Modell = modell;
  r.KritischeWarnung = warnung;
  r.TemperaturKelvin = kelvin;
  r.AbnutzungProzent = 3;
  r.ReserveProzent = 100;
  r.ReserveSchwelleProzent = 10;
  r.Betriebsstunden = {1234, 0};
  r.EinheitenGelesen = {2, 0};
  return r;
}

TEST(SmartLog, DekodiertDieTabelle) {
  std::vector<std::uint8_t> log(512, 0);
  log[0] = 0x04;
  // Low byte first: 0x3B + 0x01 * 256 = 59 + 256 = 315.
  log[1] = 0x3B;  // 315 K
  log[2] = 0x01;
  log[3] = 97;
  log[4] = 10;
  log[5] = 12;
  // Writes a 16-byte counter low byte first, the low 64 bits at ab and the high 64 bits 8 bytes
  // further on. Shifting instead of copying memory keeps the layout the same whatever the byte
  // order of the machine running the test.
  const auto setze = [&](std::size_t ab, std::uint64_t niedrig, std::uint64_t hoch) {
    for (int i = 0; i < 8; ++i) {
      log[ab + i] = static_cast<std::uint8_t>(niedrig >> (8 * i));
      log[ab + 8 + i] = static_cast<std::uint8_t>(hoch >> (8 * i));
    }
  };
  // Eight different bytes, so a reversed order would give another number: 0x08 lands at 32 and
  // 0x01 at 39.
  setze(32, 0x0102030405060708, 0);
  // The 1 in the high half shows that bytes 56 to 63 are read too.
  setze(48, 77, 1);
  setze(112, 500, 0);
  setze(128, 9000, 0);
  setze(144, 42, 0);
  // Fills bytes 160 to 175, so the filler at 176 follows directly, just as the one at 31 directly
  // precedes the first counter.
  setze(160, 0xFFFFFFFFFFFFFFFF, 0xFF);
  log[31] = 0xEE;  // fields outside the table do not leak
  log[176] = 0xEE;
  const auto r = DekodiereSmartLog(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->KritischeWarnung, 0x04);
  EXPECT_EQ(r->TemperaturKelvin, 315);
  EXPECT_EQ(r->ReserveProzent, 97);
  EXPECT_EQ(r->ReserveSchwelleProzent, 10);
  EXPECT_EQ(r->AbnutzungProzent, 12);
  EXPECT_EQ(r->EinheitenGelesen, (Zaehler{0x0102030405060708, 0}));
  EXPECT_EQ(r->EinheitenGeschrieben, (Zaehler{77, 1}));
  EXPECT_EQ(r->Einschaltungen, (Zaehler{500, 0}));
  EXPECT_EQ(r->Betriebsstunden, (Zaehler{9000, 0}));
  EXPECT_EQ(r->UnsichereAbschaltungen, (Zaehler{42, 0}));
  EXPECT_EQ(r->Medienfehler, (Zaehler{0xFFFFFFFFFFFFFFFF, 0xFF}));

  // The native record carries the same fields; names come separately.
  QzNVMeSatz s{};
  // KopiereName keeps the outer spaces, as the sensor names further down show; they are taken off
  // when AusNVMeSatz reads the record.
  ASSERT_TRUE(KopiereName(s.modell, "  Samsung SSD 980 PRO 1TB "));
  ASSERT_TRUE(FuelleNVMeSatz(s, log));
  const NVMeRoh n = AusNVMeSatz(s);
  EXPECT_EQ(n.Modell, "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(n.Seriennummer, "");
  EXPECT_EQ(n.TemperaturKelvin, 315);
  EXPECT_EQ(n.EinheitenGeschrieben, (Zaehler{77, 1}));
  EXPECT_EQ(n.Medienfehler, r->Medienfehler);

  // A log one byte short is refused as a whole, not decoded as far as it goes.
  EXPECT_FALSE(DekodiereSmartLog(std::span(log).first(511)));
  EXPECT_FALSE(FuelleNVMeSatz(s, {}));
}

TEST(NativeSaetze, NamenUndPlaetze) {
  char feld[64];
  // 63 characters and the terminating zero fill the 64 bytes exactly. One character more is
  // refused, and the field is then empty instead of still holding the name from the first call.
  EXPECT_TRUE(KopiereName(feld, std::string(63, 'x')));
  EXPECT_EQ(std::strlen(feld), 63u);
  EXPECT_FALSE(KopiereName(feld, std::string(64, 'x')));
  EXPECT_EQ(feld[0], '\0');

  // A field without a terminating zero ends at the field's end.
  QzSensorSatz s;
  std::memset(s.name, 'A', sizeof s.name);
  s.c = 40;
  EXPECT_EQ(AusSensorSatz(s).Name, std::string(64, 'A'));

  std::size_t angeboten = 0;
  // The reader gets a buffer with its capacity and returns how many records it wrote. The claimed
  // 165 is limited to 160; otherwise records past the end of the buffer would be taken.
  const auto sensoren = SensorenLesen([&](QzSensorSatz* z, std::size_t n) {
    angeboten = n;
    KopiereName(z[0].name, " PMU tdie1 ");  // sensor names stay as they are
    z[0].c = 45.5;
    return n + 5;  // a reader that overstates is cut to the room it had
  });
  EXPECT_EQ(angeboten, 160u);
  ASSERT_EQ(sensoren.size(), 160u);
  EXPECT_EQ(sensoren[0].Name, " PMU tdie1 ");
  // The reader never wrote entry 1, so its empty name depends on a buffer that was cleared before
  // the call.
  EXPECT_EQ(sensoren[1].Name, "");

  const auto nvme = NVMeLesen([&](QzNVMeSatz* z, std::size_t n) {
    angeboten = n;
    // Only the second record is written, yet both are taken: the returned count decides, not the
    // contents. Unlike sensor names, serial numbers lose their outer space.
    KopiereName(z[1].serie, "S123 ");
    return std::size_t{2};
  });
  EXPECT_EQ(angeboten, 8u);
  ASSERT_EQ(nvme.size(), 2u);
  EXPECT_EQ(nvme[1].Seriennummer, "S123");
  EXPECT_TRUE(NVMeLesen(nullptr).empty());
}

TEST(NVMeUebernehmen, ZuordnungNachModellUndEinzelnerSSD) {
  // Model in another letter case.
  std::vector<Datentraeger> p = {platte("HDD 1", "HDD"), platte(" apple ssd ap0512z ", "SSD")};
  EXPECT_TRUE(NVMeUebernehmen(p, {roh("APPLE SSD AP0512Z")}));
  EXPECT_FALSE(p[0].Betriebsstunden);
  EXPECT_EQ(p[1].Betriebsstunden, 1234);

  // A single unmatched record (no model, or another model) goes to the only SSD.
  for (const char* modell : {"", "Anderes Modell"}) {
    // Built anew in each round, since a 3 left over from the first would satisfy the second
    // round's check.
    p = {platte("HDD 1", "HDD"), platte("SSD", "SSD")};
    EXPECT_TRUE(NVMeUebernehmen(p, {roh(modell)}));
    EXPECT_EQ(p[1].AbnutzungProzent, 3);
    EXPECT_FALSE(p[0].AbnutzungProzent);
  }

  // Two unmatched SSDs: nothing is filled.
  p = {platte("SSD A", "SSD"), platte("SSD B", "SSD")};
  EXPECT_FALSE(NVMeUebernehmen(p, {roh("")}));
  // Either optional holding a value makes the condition true, so one check covers both disks.
  EXPECT_FALSE(p[0].Betriebsstunden || p[1].Betriebsstunden);

  // Two unmatched records: nothing is guessed.
  p = {platte("SSD A", "SSD")};
  EXPECT_FALSE(NVMeUebernehmen(p, {roh(""), roh("X")}));

  // A matched disk is not filled twice; the second record falls to the remaining SSD.
  p = {platte("M", "SSD"), platte("Z", "SSD")};
  // With case ignored this record would match disk M as well, but the first record has taken it.
  // One record and one SSD remain, so Z gets it. Wear 50 instead of the usual 3 tells the two
  // records apart.
  NVMeRoh zweite = roh("m");
  zweite.AbnutzungProzent = 50;
  EXPECT_TRUE(NVMeUebernehmen(p, {roh("M"), zweite}));
  EXPECT_EQ(p[0].AbnutzungProzent, 3);
  EXPECT_EQ(p[1].AbnutzungProzent, 50);

  p = {};
  EXPECT_FALSE(NVMeUebernehmen(p, {roh("M")}));
}

TEST(NVMeEintragen, WarnungTemperaturZaehler) {
  // Bits 0x01, 0x04, 0x08 and 0x10 turn OK into FEHLER; 0x02 and 0x20 do not. In 0x06 the harmless
  // 0x02 must not hide the 0x04 beside it. The byte itself is stored in each case.
  const struct {
    std::uint8_t warnung;
    const char* smart;
  } warnungen[] = {{0x00, "OK"},     {0x02, "OK"},     {0x01, "FEHLER"}, {0x04, "FEHLER"},
                   {0x08, "FEHLER"}, {0x10, "FEHLER"}, {0x20, "OK"},     {0x06, "FEHLER"}};
  for (const auto& w : warnungen) {
    Datentraeger d = platte("x", "SSD", "OK");
    nvmeEintragen(d, roh("x", w.warnung));
    EXPECT_EQ(d.Smart, w.smart) << int(w.warnung);
    EXPECT_EQ(d.KritischeWarnung, w.warnung);
  }
  // A warning byte without a fault bit is no proof of health: an unknown state must not become OK.
  Datentraeger u = platte("x", "SSD", "UNBEKANNT");
  nvmeEintragen(u, roh("x", 0x02));
  EXPECT_EQ(u.Smart, "UNBEKANNT");

  // Kelvin minus 273.15, rounded to one decimal, is kept only strictly between 0 and 120 °C. So
  // 274 gives 0.85 and then 0.9, and 393 gives 119.85 and then 119.9, while 273 (-0.15) and 394
  // (120.85) leave the field empty.
  const struct {
    std::uint16_t kelvin;
    std::optional<double> c;
  } temperaturen[] = {{0, std::nullopt}, {393, 119.9}, {394, std::nullopt},  {273, std::nullopt},
                      {274, 0.9},        {310, 36.9},  {65535, std::nullopt}};
  for (const auto& t : temperaturen) {
    Datentraeger d = platte("x", "SSD");
    nvmeEintragen(d, roh("x", 0, t.kelvin));
    EXPECT_EQ(d.TemperaturC, t.c) << t.kelvin;
  }

  Datentraeger d = platte("x", "SSD");
  nvmeEintragen(d, roh("x"));
  // One unit counts as 512000 bytes, so the 2 units from roh make 1024000.
  EXPECT_EQ(d.GelesenBytes, 1024000);
  EXPECT_EQ(d.GeschriebenBytes, 0);
  EXPECT_EQ(d.ReserveProzent, 100);
  EXPECT_EQ(d.ReserveSchwelleProzent, 10);
  EXPECT_FALSE(d.NeuZugewiesen);

  const std::int64_t max = kGroessterZaehler;
  EXPECT_EQ(Zaehler128({5, 0}), 5);
  // A set high half means a value beyond 64 bits, so the result is the maximum and not the low
  // half, 5.
  EXPECT_EQ(Zaehler128({5, 1}), max);
  EXPECT_EQ(Zaehler128({static_cast<std::uint64_t>(max), 0}), max);
  EXPECT_EQ(Zaehler128({static_cast<std::uint64_t>(max) + 1, 0}), max);
  EXPECT_EQ(EinheitenInBytes({2, 0}), 1024000);
  EXPECT_EQ(EinheitenInBytes({2, 1}), max);
  // The largest unit count whose byte value still fits. One unit more would pass the maximum, so
  // the next line expects the cap instead of an overflowed product.
  EXPECT_EQ(EinheitenInBytes({static_cast<std::uint64_t>(max) / 512000, 0}), max / 512000 * 512000);
  EXPECT_EQ(EinheitenInBytes({static_cast<std::uint64_t>(max) / 512000 + 1, 0}), max);
}

TEST(NVMeEintragen, TemperaturGrenzenGenau) {
  // 393.15 K is exactly 120 °C and is dropped; the record holds whole Kelvin, so test the rule
  // directly.
  EXPECT_DOUBLE_EQ(runden(393.15 - 273.15), 120.0);
  // Halves are rounded away from zero, on the negative side too. 41.25 is exact in binary, so 41.3
  // shows that a tie does not go to the even digit, 41.2.
  EXPECT_DOUBLE_EQ(runden(0.05), 0.1);
  EXPECT_DOUBLE_EQ(runden(-0.05), -0.1);
  EXPECT_DOUBLE_EQ(runden(41.25), 41.3);
}

TEST(Sensoren, Gruppen) {
  // Letter case does not matter. PACC, eACC and ACC count because the word ends there, which ACCx
  // does not. A tcal in the name outweighs tdie: PMU tdie3 belongs to the CPU, PMU tdie tcal does
  // not.
  const std::pair<const char*, const char*> namen[] = {{"Tcal", ""},
                                                       {"PMU tcal", ""},
                                                       {"PMU tdie3", "CPU"},
                                                       {"pmu2 TDIE1", "CPU"},
                                                       {"PACC MTR Temp", "CPU"},
                                                       {"eACC MTR", "CPU"},
                                                       {"ACC 1", "CPU"},
                                                       {"ACCx", ""},
                                                       {"GPU MTR Temp", "GPU"},
                                                       {"SOC MTR Temp", "SoC"},
                                                       {"NAND CH0 temp", "SSD"},
                                                       {"gas gauge battery", "Akku"},
                                                       {"TP1s", ""},
                                                       {"", ""},
                                                       {"PMU tdie tcal", ""}};
  for (const auto& [name, gruppe] : namen) EXPECT_EQ(sensorGruppe(name), gruppe) << name;
}

TEST(Sensoren, Gruppieren) {
  // Readings count only strictly between 0 and 130, so of the six tdie sensors just 41.26 and 38.9
  // remain; NaN is dropped as well. NAND comes first here to show that the groups do not follow
  // the input order.
  const auto g = SensorenGruppieren({{"NAND CH0 temp", 35},
                                     {"PMU tdie1", 41.26},
                                     {"GPU MTR Temp", 50},
                                     {"PMU tdie2", 38.9},
                                     {"PMU tdie3", 130},
                                     {"PMU tdie4", 0},
                                     {"PMU tdie5", -5},
                                     {"PMU tdie6", std::nan("")},
                                     {"Tcal", 60},
                                     {"SOC MTR", 129.96},
                                     {"gas gauge battery", 31}});
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].Name, "CPU");
  EXPECT_DOUBLE_EQ(g[0].C, 41.3);
  // (41.26 + 38.9) / 2 = 40.08, rounded to 40.1. C, by contrast, is the highest reading of the
  // group.
  EXPECT_DOUBLE_EQ(*g[0].MittelC, 40.1);
  EXPECT_EQ(g[0].Fuehler, 2);
  EXPECT_EQ(g[1].Name, "GPU");
  // With a single sensor the mean would only repeat C, so it stays empty.
  EXPECT_FALSE(g[1].MittelC);
  EXPECT_EQ(g[1].Fuehler, 1);
  EXPECT_EQ(g[2].Name, "SoC");
  // 129.96 passes the limit of 130 and is rounded afterwards. Rounding first would have dropped
  // it.
  EXPECT_DOUBLE_EQ(g[2].C, 130.0);
  EXPECT_EQ(g[3].Name, "SSD");
  EXPECT_EQ(g[4].Name, "Akku");
  EXPECT_TRUE(SensorenGruppieren({}).empty());
}

TEST(MacErgaenzen, HinweiseUndAkkuGruppe) {
  // One record without a match cannot be assigned to either of two SSDs, so no wear values arrive
  // and the first hint appears. No sensor falls into the CPU group, which brings the second.
  Bericht b;
  b.Datentraeger = {platte("SSD A", "SSD"), platte("SSD B", "SSD")};
  b.Akku = Akku{};
  b.Akku->TemperaturC = 30.5;
  MacErgaenzen(b, {roh("")}, {{"gas gauge battery", 31}, {"GPU 1", 40}});
  ASSERT_EQ(b.Hinweise.size(), 2u);
  EXPECT_EQ(b.Hinweise[0],
            "macOS meldet für SSDs nur „SMART in Ordnung“ oder nicht; Abnutzung und "
            "Betriebsstunden zeigt erst ein "
            "Werkzeug wie smartctl.");
  EXPECT_EQ(b.Hinweise[1],
            "Prozessortemperaturen gibt macOS ohne Administratorrechte nicht heraus.");
  // The battery already has its own temperature of 30.5, so the Akku group is left out and only
  // GPU remains.
  ASSERT_EQ(b.Temperaturen.size(), 1u);
  EXPECT_EQ(b.Temperaturen[0].Name, "GPU");

  // The counterpart: the only SSD takes the record and a CPU sensor is present, so both hints are
  // absent. Without a battery entry in the report, the Akku group stays.
  Bericht c;
  c.Datentraeger = {platte("SSD A", "SSD")};
  MacErgaenzen(c, {roh("")}, {{"PMU tdie1", 45}, {"gas gauge battery", 31}});
  EXPECT_TRUE(c.Hinweise.empty());
  ASSERT_EQ(c.Temperaturen.size(), 2u);
  EXPECT_EQ(c.Temperaturen[1].Name, "Akku");

  Bericht leer;  // without disks there is nothing to say about SMART
  MacErgaenzen(leer, {}, {{"PMU tdie1", 45}});
  EXPECT_TRUE(leer.Hinweise.empty());
}

}  // namespace
}  // namespace quenza::hardware
