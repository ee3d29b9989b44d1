/*
 * Builds small fake root folders in the temp directory, runs the Linux hardware collection against
 * them and compares the finished report with expected values. The SMART query is passed in as a
 * callback, so a test can choose the log page, count the calls and check which device path was
 * asked for. Baum owns its folder and deletes it when the test ends, so it has to be filled before
 * the collection runs and must outlive it. The helpers smbios17 and smartLog produce the binary
 * records that the parsers read byte by byte. One test runs on the real machine instead and
 * therefore checks little more than the shape of the result.
 */
#include "hardware/linux.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hardware/smart.h"

namespace quenza::hardware {
namespace {

namespace fs = std::filesystem;
using basis::Json;

// A stand-in for the root folder with just the files a test needs.
class Baum {
 public:
  // mkdtemp writes the random name over the six X in place, so the template must be a writable
  // string and not a literal. Each Baum gets a folder of its own, and tests running at the same
  // time do not mix their files.
  Baum() {
    std::string vorlage = (fs::temp_directory_path() / "quenza-hw-XXXXXX").string();
    wurzel_ = mkdtemp(vorlage.data());
  }
  // The overload with an error code keeps a failed deletion from throwing out of the destructor.
  // Symbolic links are removed as links and not followed, so the relative links in the tree do no
  // harm here.
  ~Baum() {
    std::error_code ec;
    fs::remove_all(wurzel_, ec);
  }
  // The path must be relative: joining with an absolute path would discard wurzel_ and write to
  // the real file system. Binary mode and the string's own length keep NUL bytes, which the SMBIOS
  // records need.
  void datei(const std::string& pfad, const std::string& inhalt) {
    fs::create_directories((wurzel_ / pfad).parent_path());
    std::ofstream(wurzel_ / pfad, std::ios::binary) << inhalt;
  }
  // The target is stored as plain text and resolved from the folder that holds the link. From
  // sys/block/nvme0n1 the target "../../class/nvme/nvme0" leads to sys/class/nvme/nvme0 inside the
  // fake tree, whereas an absolute target would leave it.
  void verweis(const std::string& pfad, const std::string& ziel) {
    fs::create_directories((wurzel_ / pfad).parent_path());
    fs::create_directory_symlink(ziel, wurzel_ / pfad);
  }
  void ordner(const std::string& pfad) { fs::create_directories(wurzel_ / pfad); }
  std::string wurzel() const { return wurzel_.string(); }

 private:
  fs::path wurzel_;
};

// SMBIOS type 17: size word, memory type, speed, configured speed, manufacturer string 1.
std::string smbios17(std::uint16_t groesse, std::uint8_t typ, std::uint16_t mts,
                     const std::string& hersteller, std::uint8_t laenge = 0x28,
                     std::uint32_t erweitert = 0) {
  // The zero-filled formatted part is exactly laenge bytes long and the strings follow after it.
  // The bytes up to 0x12 are written without a check, so laenge must be at least 0x13; the later
  // fields are guarded because short records do not reach them.
  std::string r(laenge, '\0');
  r[0] = 17;
  r[1] = static_cast<char>(laenge);
  // Numbers are stored low byte first: 8192 is 0x2000 and becomes 0x00 at 0x0C and 0x20 at 0x0D.
  r[0x0C] = static_cast<char>(groesse & 0xFF);
  r[0x0D] = static_cast<char>(groesse >> 8);
  r[0x12] = static_cast<char>(typ);
  if (laenge >= 0x17) {
    r[0x15] = static_cast<char>(mts & 0xFF);
    r[0x16] = static_cast<char>(mts >> 8);
  }
  // This byte is a string number, not text: 1 points to the first string after the formatted part,
  // 0 means that none was given.
  if (laenge >= 0x18) r[0x17] = hersteller.empty() ? 0 : 1;
  // The extended size fills 0x1C to 0x1F, low byte first, so it needs a length of at least 0x20.
  // 65536 becomes 00 00 01 00.
  if (laenge >= 0x20)
    for (int i = 0; i < 4; ++i) r[0x1C + i] = static_cast<char>(erweitert >> (8 * i));
  r += hersteller;
  // One NUL ends the string and the second ends the whole string set. The length 2 must be given,
  // since a literal read as a C string would stop at its first NUL and add nothing.
  r += std::string("\0\0", 2);
  return r;
}

// Fills a zeroed log page with just the values the tests look at. Numbers of several bytes go in
// low byte first: 310 kelvin is 0x0136, so l[1] is 0x36 and l[2] is 0x01.
SmartLog smartLog(std::uint8_t warnung, std::uint16_t kelvin, std::uint64_t stunden) {
  SmartLog l{};
  l[0] = warnung;
  l[1] = static_cast<std::uint8_t>(kelvin & 0xFF);
  l[2] = static_cast<std::uint8_t>(kelvin >> 8);
  l[3] = 100;
  l[4] = 10;
  l[5] = 2;
  for (int i = 0; i < 8; ++i) l[128 + i] = static_cast<std::uint8_t>(stunden >> (8 * i));
  // NVMe counts data in units of 1000 blocks of 512 bytes, so 2 units are the 1024000 bytes
  // expected in the laptop test.
  l[32] = 2;  // data units read
  return l;
}

// Mixes entries that belong in the report with ones that must be left out, so the expected counts
// of one module, one drive and four temperatures also test the filters.
void laptop(Baum& b) {
  b.datei("etc/os-release",
          "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  b.datei("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  b.datei("sys/class/dmi/id/product_name", "20XW0055GE\n");
  b.datei("sys/class/dmi/id/product_version", "ThinkPad X1 Carbon Gen 9\n");
  b.datei("sys/class/dmi/id/product_serial", "PF3ABCDE\n");
  std::string cpu;
  // One block per logical processor; the expected core count of 8 comes from these blocks.
  for (int i = 0; i < 8; ++i)
    cpu += "processor\t: " + std::to_string(i) +
           "\nvendor_id\t: GenuineIntel\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ "
           "2.80GHz\n\n";
  b.datei("proc/cpuinfo", cpu);
  b.datei("proc/meminfo", "MemTotal:       16152236 kB\nMemFree:         1000000 kB\n");
  b.datei("sys/firmware/dmi/entries/17-0/raw", smbios17(8192, 0x23, 4267, "Samsung"));
  b.datei("sys/firmware/dmi/entries/17-1/raw", smbios17(0, 0x02, 0, ""));  // empty slot
  // The content is a well-formed type 17 record, but the folder name says type 16. Only the folder
  // name can rule it out, so a second module in the report would mean that the name is being
  // ignored.
  b.datei("sys/firmware/dmi/entries/16-0/raw", smbios17(8192, 0x1A, 1, "kein Modul"));

  // The padding blanks are deliberate: the expected drive name has none, so the value must be
  // trimmed.
  b.datei("sys/class/nvme/nvme0/model", "SAMSUNG MZVLB512HBJQ-000L7          \n");
  b.verweis("sys/block/nvme0n1/device", "../../class/nvme/nvme0");
  b.datei("sys/block/nvme0n1/size", "1000215216\n");
  b.datei("sys/block/nvme0n1/removable", "0\n");
  b.datei("sys/block/nvme0n1/queue/rotational", "0\n");
  // This drive has a model and a size, so the removable flag alone must keep it out of the report.
  b.datei("sys/block/sdb/device/model", "Cardreader\n");
  b.datei("sys/block/sdb/removable", "1\n");
  b.datei("sys/block/sdb/size", "31116288\n");
  b.datei("sys/block/loop0/size", "1000\n");  // no device: virtual
  // A drive with a model but a size of 0 must not be listed either.
  b.datei("sys/block/sdc/device/model", "Leer\n");
  b.datei("sys/block/sdc/size", "0\n");

  b.datei("sys/class/power_supply/AC/type", "Mains\n");
  // Also of type Battery, but its scope "Device" marks the battery of a peripheral. It must not be
  // taken for the laptop's own, which is BAT0.
  b.datei("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  b.datei("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  b.datei("sys/class/power_supply/BAT0/type", "Battery\n");
  b.datei("sys/class/power_supply/BAT0/present", "1\n");
  b.datei("sys/class/power_supply/BAT0/status", "Charging\n");
  b.datei("sys/class/power_supply/BAT0/cycle_count", "123\n");
  // This battery reports energy in microwatt hours, so the charge has to be worked out by dividing
  // by the design voltage: 51000000 / 11580000 gives 4.404 Ah, or 4404 mAh.
  b.datei("sys/class/power_supply/BAT0/energy_full_design", "57000000\n");
  b.datei("sys/class/power_supply/BAT0/energy_full", "51000000\n");
  b.datei("sys/class/power_supply/BAT0/voltage_min_design", "11580000\n");

  // Temperatures are in thousandths of a degree, so 52000 is 52.0. The chip name decides the group
  // a reading joins; acpitz belongs to none and must not show up.
  b.datei("sys/class/hwmon/hwmon0/name", "coretemp\n");
  b.datei("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
  b.datei("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  b.datei("sys/class/hwmon/hwmon0/temp2_input", "48500\n");
  b.datei("sys/class/hwmon/hwmon0/temp2_label", "Core 0\n");
  b.datei("sys/class/hwmon/hwmon1/name", "nvme\n");
  b.datei("sys/class/hwmon/hwmon1/temp1_input", "38900\n");
  b.datei("sys/class/hwmon/hwmon2/name", "acpitz\n");
  b.datei("sys/class/hwmon/hwmon2/temp1_input", "27800\n");
  b.datei("sys/class/hwmon/hwmon3/name", "BAT0\n");
  b.datei("sys/class/hwmon/hwmon3/temp1_input", "30100\n");
  b.datei("sys/class/hwmon/hwmon4/name", "amdgpu\n");
  b.datei("sys/class/hwmon/hwmon4/temp1_input", "61000\n");
  b.datei("sys/class/hwmon/hwmon4/temp1_label", "edge\n");
  // Text that is no number must be skipped without losing the valid reading beside it.
  b.datei("sys/class/hwmon/hwmon4/temp2_input", "kaputt\n");
  b.datei("sys/class/hwmon/hwmon5/name", "k10temp\n");
  b.datei("sys/class/hwmon/hwmon5/temp1_input", "130000\n");  // out of range: ignored
}

TEST(SammleLinux, LaptopAusFixtureBaum) {
  Baum baum;
  laptop(baum);
  std::vector<std::string> gefragt;
  // The callback notes each path and checks that the time it is given is positive and within the
  // 30 seconds of the whole query. The warning 0x02 marks temperature only.
  LinuxQuellen q{baum.wurzel(), [&](const std::string& geraet, std::chrono::milliseconds zeit) {
                   gefragt.push_back(geraet);
                   EXPECT_GT(zeit.count(), 0);
                   EXPECT_LE(zeit.count(), 30000);
                   return std::optional<SmartLog>(smartLog(0x02, 310, 4321));
                 }};
  auto b = SammleLinuxBericht(basis::Kontext(), q);
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(b->System.Name, "Linux Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(b->System.Hersteller, "LENOVO");
  EXPECT_EQ(b->System.Modell, "20XW0055GE");
  EXPECT_EQ(b->System.Modellname, "ThinkPad X1 Carbon Gen 9");
  EXPECT_EQ(b->System.Seriennummer, "PF3ABCDE");
  EXPECT_EQ(b->System.Prozessor, "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  EXPECT_EQ(b->System.Kerne, 8);
  EXPECT_FALSE(b->System.Aktivierungssperre);
  // The kB of meminfo are units of 1024 bytes.
  EXPECT_EQ(b->Speicher.GesamtBytes, 16152236LL * 1024);
  ASSERT_EQ(b->Speicher.Module.size(), 1u);
  EXPECT_EQ(b->Speicher.Module[0].GroesseBytes, 8LL << 30);
  EXPECT_EQ(b->Speicher.Module[0].Typ, "LPDDR5");
  EXPECT_EQ(b->Speicher.Module[0].Geschwindigkeit, "4267 MT/s");
  EXPECT_EQ(b->Speicher.Module[0].Hersteller, "Samsung");

  ASSERT_EQ(b->Datentraeger.size(), 1u);
  const Datentraeger& d = b->Datentraeger[0];
  EXPECT_EQ(d.Name, "SAMSUNG MZVLB512HBJQ-000L7");
  EXPECT_EQ(d.GroesseBytes, 1000215216LL * 512);
  EXPECT_EQ(d.Art, "SSD");
  EXPECT_EQ(d.Smart, "OK");  // the temperature warning alone is no fault
  EXPECT_EQ(d.Betriebsstunden, 4321);
  EXPECT_EQ(d.KritischeWarnung, 2);
  // 310 K less 273.15 is 36.85, which the report gives to one decimal as 36.9.
  EXPECT_DOUBLE_EQ(*d.TemperaturC, 36.9);
  EXPECT_EQ(d.GelesenBytes, 1024000);
  // The query must go to the controller nvme0, not to the block device nvme0n1, and the path must
  // begin with the fake root. The comparison also proves that there was just one query.
  EXPECT_EQ(gefragt, std::vector<std::string>{(fs::path(baum.wurzel()) / "dev/nvme0").string()});

  ASSERT_TRUE(b->Akku);
  EXPECT_EQ(b->Akku->Zyklen, 123);
  EXPECT_EQ(b->Akku->DesignMah, 4922);  // 57 Wh / 11.58 V
  EXPECT_EQ(b->Akku->IstMah, 4404);
  // 51 of 57 Wh is 89.47 percent, rounded to 89.
  EXPECT_EQ(b->Akku->GesundheitProzent, 89);
  EXPECT_TRUE(b->Akku->Laedt);
  // BAT0 has no temp file, so the optional must stay empty; the hwmon reading for BAT0 goes to the
  // temperature list only.
  EXPECT_FALSE(b->Akku->TemperaturC);
  EXPECT_EQ(b->Akku->Zustand, "");

  ASSERT_EQ(b->Temperaturen.size(), 4u);
  EXPECT_EQ(b->Temperaturen[0].Name, "CPU");
  EXPECT_DOUBLE_EQ(b->Temperaturen[0].C, 52.0);
  // The mean of both coretemp sensors is (52.0 + 48.5) / 2 = 50.25, given as 50.3. The k10temp
  // value of 130 degrees would change both the mean and the sensor count if it were let in.
  EXPECT_DOUBLE_EQ(*b->Temperaturen[0].MittelC, 50.3);
  EXPECT_EQ(b->Temperaturen[0].Fuehler, 2);
  EXPECT_EQ(b->Temperaturen[1].Name, "GPU");
  EXPECT_EQ(b->Temperaturen[2].Name, "SSD");
  EXPECT_DOUBLE_EQ(b->Temperaturen[2].C, 38.9);
  EXPECT_EQ(b->Temperaturen[3].Name, "Akku");  // from hwmon, since the battery gives none itself
  EXPECT_DOUBLE_EQ(b->Temperaturen[3].C, 30.1);
  // The message is evaluated only when the check fails, that is when the list has an entry, so
  // front() is never called on an empty list.
  EXPECT_TRUE(b->Hinweise.empty()) << b->Hinweise.front();
}

TEST(SammleLinux, WasFehltWirdErklaert) {
  Baum baum;
  // There is no etc/os-release here, so the copy under usr/lib must be used. The value is in
  // single quotes with escaped quotes inside, and both must be resolved.
  baum.datei("usr/lib/os-release", "PRETTY_NAME='Fedora Linux 40 (Workstation \\'Edition\\')'\n");
  // Filler texts left in the firmware must count as missing; the serial number and the model below
  // are expected to be empty.
  baum.datei("sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
  baum.datei("sys/class/dmi/id/product_name", "System Product Name\n");
  // Without a "model name" line the processor comes from Hardware, not from Model, and the single
  // processor line gives one core.
  baum.datei("proc/cpuinfo", "processor : 0\nHardware : BCM2835\nModel : Raspberry Pi 4\n");
  baum.datei("sys/class/nvme/nvme1/model", "WD Blue SN570\n");
  baum.verweis("sys/block/nvme1n1/device", "../../class/nvme/nvme1");
  baum.datei("sys/block/nvme1n1/size", "100\n");
  baum.datei("sys/block/sda/device/model", "ST2000DM008-2FR1\n");
  baum.datei("sys/block/sda/size", "3907029168\n");
  baum.datei("sys/block/sda/queue/rotational", "1\n");
  baum.datei("sys/class/power_supply/BAT1/type", "Battery\n");
  // This battery reports charge in microampere hours, so no voltage is needed: 5000000 is 5000
  // mAh. 3999 of 5000 is 79.98 percent, and the expected 80 shows that the value is rounded and
  // not cut off.
  baum.datei("sys/class/power_supply/BAT1/charge_full_design", "5000000\n");
  baum.datei("sys/class/power_supply/BAT1/charge_full", "3999000\n");
  // Battery temperatures are in tenths of a degree, so 305 is 30.5; hwmon0 below offers a
  // differing 31.0 to show which source wins.
  baum.datei("sys/class/power_supply/BAT1/temp", "305\n");
  baum.datei("sys/class/power_supply/BAT1/health", "Overheat\n");
  baum.datei("sys/class/power_supply/BAT1/status", "Discharging\n");
  baum.datei("sys/class/hwmon/hwmon0/name", "BAT1\n");
  baum.datei("sys/class/hwmon/hwmon0/temp1_input", "31000\n");
  int gefragt = 0;
  LinuxQuellen q{baum.wurzel(), [&](const std::string&, std::chrono::milliseconds) {
                   ++gefragt;
                   return std::optional<SmartLog>();
                 }};
  auto b = SammleLinuxBericht(basis::Kontext(), q);
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(b->System.Name, "Linux Fedora Linux 40 (Workstation 'Edition')");
  EXPECT_EQ(b->System.Seriennummer, "");
  EXPECT_EQ(b->System.Modell, "");
  EXPECT_EQ(b->System.Prozessor, "BCM2835");
  EXPECT_EQ(b->System.Kerne, 1);
  // Two drives but one query: the SATA disk sda must not be asked through the NVMe callback.
  EXPECT_EQ(gefragt, 1);
  ASSERT_EQ(b->Datentraeger.size(), 2u);
  EXPECT_EQ(b->Datentraeger[0].Smart, "UNBEKANNT");
  EXPECT_FALSE(b->Datentraeger[0].Betriebsstunden);
  EXPECT_EQ(b->Datentraeger[1].Name, "ST2000DM008-2FR1");
  EXPECT_EQ(b->Datentraeger[1].Art, "HDD");
  ASSERT_TRUE(b->Akku);
  EXPECT_EQ(b->Akku->DesignMah, 5000);
  EXPECT_EQ(b->Akku->IstMah, 3999);
  EXPECT_EQ(b->Akku->GesundheitProzent, 80);
  EXPECT_EQ(b->Akku->Zustand, "Überhitzt");
  EXPECT_DOUBLE_EQ(*b->Akku->TemperaturC, 30.5);
  EXPECT_FALSE(b->Akku->Laedt);
  ASSERT_EQ(b->Temperaturen.size(), 1u);  // the battery's own reading, not the hwmon one
  EXPECT_DOUBLE_EQ(b->Temperaturen[0].C, 30.5);
  // The whole list is compared, so the wording and the order of the hints are both fixed here.
  EXPECT_EQ(b->Hinweise,
            (std::vector<std::string>{
                "Angaben zu den Speichermodulen meldet dieses System nicht.",
                "Linux gibt SMART-Daten der Datenträger hier nicht heraus (NVMe-SSDs nur mit "
                "Administratorrechten); Abnutzung und Betriebsstunden zeigt erst ein Werkzeug wie "
                "smartctl.",
                "Prozessortemperaturen meldet dieses System nicht."}));
}

TEST(SammleLinux, FristUndAbbruch) {
  Baum baum;
  laptop(baum);
  int gefragt = 0;
  LinuxQuellen q{baum.wurzel(), [&](const std::string&, std::chrono::milliseconds) {
                   ++gefragt;
                   return std::optional<SmartLog>(smartLog(0, 310, 1));
                 }};
  basis::FalscheUhr uhr;
  const basis::Kontext wurzel(uhr);
  const basis::Kontext abgelaufen = wurzel.MitZeitlimit(std::chrono::seconds(1));
  // The fake clock moves 2 seconds past a limit of 1 second, so the deadline expires without any
  // waiting. The limit has to be set before the clock moves.
  uhr.Vorwaerts(std::chrono::seconds(2));
  auto b = SammleLinuxBericht(abgelaufen, q);
  ASSERT_TRUE(b.ok()) << b.fehler();
  EXPECT_EQ(gefragt, 0);  // nothing slow is started after the deadline
  EXPECT_EQ(b->Hinweise.back(),
            "Die Abfrage dauerte länger als 30 Sekunden; einige Angaben fehlen.");
  // The drive itself is still listed from the files; only the values that need a query are
  // missing. An expired deadline thus shortens the report but does not fail it.
  EXPECT_FALSE(b->Datentraeger[0].Betriebsstunden);

  // Derived from wurzel, which has no limit, so cancelling is tested apart from the deadline.
  // Unlike an expired deadline, it must give an error and no report.
  const basis::Kontext beendet = wurzel.Kind();
  beendet.Abbrechen();
  auto c = SammleLinuxBericht(beendet, q);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.fehler(), "Die Hardwareabfrage wurde abgebrochen.");
}

TEST(SammleLinux, NVMeMitMultipath) {
  Baum baum;
  baum.datei("sys/class/nvme-subsystem/nvme-subsys2/model", "KIOXIA XG6\n");
  // Here the link leads to the subsystem and not to a controller folder. The model must still be
  // found through it, and the query must go to dev/nvme2.
  baum.verweis("sys/block/nvme2n1/device", "../../class/nvme-subsystem/nvme-subsys2");
  baum.datei("sys/block/nvme2n1/size", "100\n");
  std::vector<std::string> gefragt;
  LinuxQuellen q{baum.wurzel(), [&](const std::string& geraet, std::chrono::milliseconds) {
                   gefragt.push_back(geraet);
                   return std::optional<SmartLog>(smartLog(0x08, 0, 7));
                 }};
  auto b = SammleLinuxBericht(basis::Kontext(), q);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(gefragt, std::vector<std::string>{(fs::path(baum.wurzel()) / "dev/nvme2").string()});
  ASSERT_EQ(b->Datentraeger.size(), 1u);
  EXPECT_EQ(b->Datentraeger[0].Name, "KIOXIA XG6");
  EXPECT_EQ(b->Datentraeger[0].Smart, "FEHLER");  // read-only
  // The log page says 0 kelvin, which must count as no reading and not as -273.15 degrees.
  EXPECT_FALSE(b->Datentraeger[0].TemperaturC);
}

TEST(SammleLinux, DieserRechner) {
  auto k = SammleLinux(basis::Kontext());
  ASSERT_TRUE(k.ok()) << k.fehler();
  // Reading through a const reference matters: on a non-const Json, operator[] would insert a
  // missing key as null, and the null checks below would then pass for it.
  const Json& j = *k;
  for (const char* schluessel :
       {"erstellt", "system", "speicher", "datentraeger", "akku", "temperaturen", "hinweise"})
    EXPECT_TRUE(j.contains(schluessel)) << schluessel;
  EXPECT_TRUE(j["system"]["name"].get<std::string>().starts_with("Linux "));
  EXPECT_GT(j["system"]["kerne"].get<int>(), 0);
  // Null means unknown, which is different from a lock that is known to be off.
  EXPECT_TRUE(j["system"]["aktivierungssperre"].is_null());
  EXPECT_GT(j["speicher"]["gesamtBytes"].get<std::int64_t>(), 0);
  EXPECT_TRUE(j["speicher"]["module"].is_array());
  EXPECT_TRUE(j["datentraeger"].is_array());
  for (const Json& d : j["datentraeger"]) {
    EXPECT_GT(d["groesseBytes"].get<std::int64_t>(), 0);
    EXPECT_TRUE(d.contains("kritischeWarnung"));
  }
  // A machine without a battery gives null, so both forms are allowed.
  EXPECT_TRUE(j["akku"].is_null() || j["akku"].is_object());
  EXPECT_TRUE(j["temperaturen"].is_array());
  EXPECT_TRUE(j["hinweise"].is_array());
  EXPECT_TRUE(j["erstellt"].get<std::string>().ends_with("Z"));
}

// A missing path, a device of another kind and a plain file must each give an empty result.
TEST(SammleLinux, SmartPerIoctlOhneGeraet) {
  EXPECT_FALSE(SmartPerIoctl("/nicht/vorhanden", std::chrono::milliseconds(100)));
  EXPECT_FALSE(
      SmartPerIoctl("/dev/null", std::chrono::milliseconds(100)));  // not an NVMe controller
  Baum baum;
  baum.datei("dev/nvme0", "kein Geraet");
  EXPECT_FALSE(SmartPerIoctl(baum.wurzel() + "/dev/nvme0", std::chrono::milliseconds(100)));
}

TEST(Smbios, Speichermodule) {
  // The size is in megabytes unless the top bit is set: 0x8000 | 512 means 512 KB. 0x7FFF refers
  // to the extended field, so 65536 MB gives 64 GiB, but a record of length 0x1C ends before that
  // field and gives no module. Sizes 0 and 0xFFFF, a record cut below its stated length and a
  // record of another type give none either. Speeds 0 and 0xFFFF, the unlisted type 0x99 and the
  // maker "Unknown" only leave their own text empty.
  const struct {
    std::string roh;
    std::optional<std::int64_t> groesse;
    const char* typ;
    const char* mts;
    const char* hersteller;
  } faelle[] = {
      {smbios17(16384, 0x1A, 3200, "Micron"), 16LL << 30, "DDR4", "3200 MT/s", "Micron"},
      {smbios17(0x8000 | 512, 0x07, 0, ""), 512LL << 10, "RAM", "", ""},
      {smbios17(0x7FFF, 0x22, 4800, "Unknown", 0x28, 65536), 64LL << 30, "DDR5", "4800 MT/s", ""},
      {smbios17(4096, 0x18, 1600, "Hynix", 0x15), 4LL << 30, "DDR3", "", ""},  // old short record
      {smbios17(4096, 0x99, 0xFFFF, "X"), 4LL << 30, "", "", "X"},
      {smbios17(0, 0x1A, 3200, "Micron"), std::nullopt, "", "", ""},
      {smbios17(0xFFFF, 0x1A, 3200, "Micron"), std::nullopt, "", "", ""},
      {smbios17(0x7FFF, 0x1A, 3200, "Micron", 0x1C), std::nullopt, "", "", ""},
      {smbios17(4096, 0x1A, 3200, "M").substr(0, 0x14), std::nullopt, "", "", ""},
      {std::string("\x10\x28") + std::string(0x26, '\x01'), std::nullopt, "", "", ""},
  };
  for (const auto& f : faelle) {
    const auto m =
        SpeichermodulAusSmbios({reinterpret_cast<const std::uint8_t*>(f.roh.data()), f.roh.size()});
    // Stops before either optional is read, so the dereferences below are reached only when both
    // hold a value.
    ASSERT_EQ(m.has_value(), f.groesse.has_value());
    if (!m) continue;
    EXPECT_EQ(m->GroesseBytes, *f.groesse);
    EXPECT_EQ(m->Typ, f.typ);
    EXPECT_EQ(m->Geschwindigkeit, f.mts);
    EXPECT_EQ(m->Hersteller, f.hersteller);
  }
  // A string number beyond the strings, and strings without their end, give no text and no fault.
  std::string roh = smbios17(4096, 0x1A, 0, "ABC");
  roh[0x17] = 5;
  // Cuts off both closing NULs, so the data ends right after "ABC" and a search for the end of a
  // string must stop at the buffer's end.
  roh.resize(roh.size() - 2);
  auto m = SpeichermodulAusSmbios({reinterpret_cast<const std::uint8_t*>(roh.data()), roh.size()});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Hersteller, "");
}

TEST(Hwmon, Gruppen) {
  // Each name is the chip name, a blank and the label, or the input's name such as temp1 where
  // there is no label. An empty group means that the reading belongs to none of the report's
  // groups.
  const std::pair<const char*, const char*> faelle[] = {
      {"coretemp Core 0", "CPU"}, {"k10temp Tctl", "CPU"},
      {"amdgpu edge", "GPU"},     {"nouveau temp1", "GPU"},
      {"nvme Composite", "SSD"},  {"BAT0 temp1", "Akku"},
      {"acpitz temp1", ""},       {"iwlwifi_1 temp1", ""},
      {"battery temp", "Akku"},   {"", ""}};
  for (const auto& [name, gruppe] : faelle) EXPECT_EQ(hwmonGruppe(name), gruppe) << name;
}

}  // namespace
}  // namespace quenza::hardware
