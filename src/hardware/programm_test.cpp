/*
 * Runs FuehreAus against real system programs and drives Sammle with replaced sources. The time
 * limit is tested with a fake clock, so it expires without a real wait. MacAblauf calls Sammle
 * three times and switches on one more failure before each repeat.
 */
#include "hardware/programm.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "hardware/testdaten.h"

#include "hardware/mac.h"

namespace quenza::hardware {
namespace {

using basis::Json;

TEST(FuehreAus, AusgabeStatusUndStartfehler) {
  basis::Kontext ktx;
  auto r = FuehreAus(ktx, "/bin/echo", {"a b", "$HOME", ";", "*"});  // arguments reach it unchanged
  ASSERT_TRUE(r.ok()) << r.fehler();
  // The trailing newline shows that output is returned untrimmed.
  EXPECT_EQ(*r, "a b $HOME ; *\n");

  auto f = FuehreAus(ktx, "/bin/false", {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.fehler(), "„/bin/false“ endete mit dem Status 1.");

  auto n = FuehreAus(ktx, "/gibt/es/nicht", {});
  ASSERT_FALSE(n.ok());
  // Only the beginning is compared, since the rest is the system's error text.
  EXPECT_TRUE(n.fehler().starts_with("„/gibt/es/nicht“ ließ sich nicht starten: ")) << n.fehler();

  // Many bytes through the pipe.
  auto g = FuehreAus(ktx, "/usr/bin/head", {"-c", "300000", "/dev/zero"});
  ASSERT_TRUE(g.ok());
  // 300000 bytes exceed the 65536-byte buffer, so at least five reads are joined. The zero bytes
  // must not end the text early.
  EXPECT_EQ(g->size(), 300000u);
}

TEST(FuehreAus, FristUndAbbruchBeendenDasProgramm) {
  basis::FalscheUhr uhr;
  const basis::Kontext wurzel(uhr);
  const basis::Kontext frist = wurzel.MitZeitlimit(std::chrono::seconds(30));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the program start first
    // 31 seconds pass the limit of 30 at once.
    uhr.Vorwaerts(std::chrono::seconds(31));
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = FuehreAus(frist, "/bin/sleep", {"100"});
  // Join before any ASSERT: leaving the test with a joinable thread would call std::terminate.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fehler(), "„/bin/sleep“ brauchte zu lange und wurde beendet.");

  // This context has no limit of its own, so cancelling it must give the other message.
  const basis::Kontext kind = wurzel.Kind();
  std::thread a([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kind.Abbrechen();
  });
  auto c = FuehreAus(kind, "/bin/sleep", {"100"});
  a.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.fehler(), "„/bin/sleep“ wurde abgebrochen.");
  // Two sleeps of 100 seconds can only finish this early if both were killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

using pruefung::Testdatei;

TEST(Sammle, MacAblauf) {
  std::vector<std::string> aufrufe;
  bool ioregFehlt = false;
  bool profilerFehlt = false;
  MacQuellen q;
  q.ausfuehren = [&](const basis::Kontext& ktx, const std::string& p,
                     const std::vector<std::string>& a) -> basis::Ergebnis<std::string> {
    // Sammle must give each program a deadline.
    EXPECT_TRUE(ktx.Frist().has_value());
    std::string zeile = p;
    for (const auto& x : a) zeile += " " + x;
    aufrufe.push_back(zeile);
    if (p == "/usr/sbin/system_profiler")
      return profilerFehlt ? basis::Ergebnis<std::string>(basis::Fehler(
                                 "„/usr/sbin/system_profiler“ endete mit dem Status 1."))
                           : basis::Ergebnis<std::string>(Testdatei("profiler_apple.json"));
    if (ioregFehlt) return basis::Fehler("weg");
    return Testdatei("akku.plist");
  };
  q.version = [] { return std::string("14.5"); };
  q.kerne = 12;
  // The name begins with "pmu tdie" once lowered, which sensorGruppe assigns to the CPU group.
  q.sensoren = [](QzSensorSatz* s, std::size_t) {
    KopiereName(s[0].name, "PMU tdie1");
    s[0].c = 44.44;
    return std::size_t{1};
  };
  auto k = Sammle(basis::Kontext(), q);
  ASSERT_TRUE(k.ok()) << k.fehler();
  EXPECT_EQ(
      aufrufe,
      (std::vector<std::string>{
          "/usr/sbin/system_profiler -json -detailLevel basic SPHardwareDataType SPMemoryDataType "
          "SPNVMeDataType SPSerialATADataType SPPowerDataType",
          "/usr/sbin/ioreg -r -c AppleSmartBattery -a"}));
  EXPECT_EQ((*k)["system"]["name"], "macOS 14.5");
  EXPECT_EQ((*k)["akku"]["temperaturC"], 30.55);
  EXPECT_EQ((*k)["temperaturen"].size(), 2u);  // Akku, then CPU
  // No NVMe reader: the SMART hint, but the CPU sensor keeps the processor hint away.
  EXPECT_EQ((*k)["hinweise"].size(), 1u);

  // A failed ioreg only costs the battery, and a missing version function leaves the name without
  // a number.
  ioregFehlt = true;
  q.version = nullptr;
  auto ohne = Sammle(basis::Kontext(), q);
  ASSERT_TRUE(ohne.ok());
  EXPECT_TRUE((*ohne)["akku"].is_null());
  EXPECT_EQ((*ohne)["system"]["name"], "macOS ");

  // Without the profiler there is no report; its error is handed on unchanged.
  profilerFehlt = true;
  auto f = Sammle(basis::Kontext(), q);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.fehler(), "„/usr/sbin/system_profiler“ endete mit dem Status 1.");
}

}  // namespace
}  // namespace quenza::hardware
