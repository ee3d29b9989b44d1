/*
 * Builds the hardware report from files below a root folder, plus an NVMe log fetched from the
 * drive's controller. SammleLinuxBericht runs the steps in order: system, memory, disks, battery,
 * temperatures. The file helpers stack up, lies for raw text, wert for a trimmed value, zahl for
 * an integer, and turn failures into empty results, so a missing source costs a field and not the
 * report. Refusals and an expired time limit are remembered in flags on the way, and the closing
 * hints are derived from these, so the hints must come last.
 */
#include "hardware/linux.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "basis/text.h"
#include "basis/zeit.h"
#include "hardware/smart.h"

namespace quenza::hardware {

namespace fs = std::filesystem;

namespace {

// 4 MiB. The limit is tested after a block is appended, so a text can exceed it by up to one
// buffer.
constexpr std::size_t kHoechstensLesen = 4 << 20;

// An empty file has a text of length 0; a missing or unreadable one has no text at all.
struct Inhalt {
  std::optional<std::string> text;
  bool verweigert = false;  // exists, but only for administrators
};

Inhalt lies(const fs::path& pfad) {
  Inhalt r;
  // O_NONBLOCK has to be set at the open itself: opening a fifo without a writer would hang before
  // fstat could reject it.
  const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.verweigert = errno == EACCES || errno == EPERM;
    return r;
  }
  struct stat st {};
  // Only plain files (sysfs and procfs attributes are plain files); never block on a fifo or
  // device.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return r;
  }
  std::string s;
  char puffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, puffer, sizeof puffer);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Permission can also be refused at the read, after a successful open. errno is evaluated
      // before close, which may overwrite it, and text read so far is dropped.
      r.verweigert = errno == EACCES || errno == EPERM;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    s.append(puffer, static_cast<std::size_t>(n));
    // Reaching the limit is not an error: the caller gets the cut-off text.
    if (s.size() > kHoechstensLesen) break;
  }
  ::close(fd);
  r.text = std::move(s);
  return r;
}

// One attribute value with white space trimmed; empty when missing.
std::string wert(const fs::path& pfad) {
  auto i = lies(pfad);
  return i.text ? std::string(basis::Trimme(*i.text)) : std::string();
}

// The whole trimmed value must be one decimal integer. "12 kB", an empty file and a number beyond
// 64 bits all give nothing.
std::optional<std::int64_t> zahl(const fs::path& pfad) {
  const std::string s = wert(pfad);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters stay intact.
std::string klein(std::string_view s) {
  std::string k(s);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

// Firmware fills unused DMI fields with stock phrases; those say nothing about the computer.
std::string dmi(const std::string& w) {
  static const char* const kLeer[] = {"to be filled by o.e.m.",
                                      "default string",
                                      "system product name",
                                      "system manufacturer",
                                      "system version",
                                      "system serial number",
                                      "not specified",
                                      "not applicable",
                                      "none",
                                      "unknown",
                                      "0",
                                      "n/a",
                                      "0123456789",
                                      "123456789",
                                      "oem",
                                      "o.e.m."};
  // Compares the complete value: "Default String" is dropped, while a longer name that merely
  // contains such a phrase is kept.
  const std::string k = klein(w);
  for (const char* l : kLeer)
    if (k == l) return "";
  return w;
}

// The directory entries of a folder, sorted, or none.
std::vector<fs::path> eintraege(const fs::path& ordner) {
  std::vector<fs::path> r;
  std::error_code ec;
  // The error_code overloads keep this from throwing. A missing folder gives an empty list, and an
  // error midway keeps the entries found so far.
  for (fs::directory_iterator it(ordner, ec), ende; !ec && it != ende; it.increment(ec))
    r.push_back(it->path());
  // Directory order is arbitrary; sorting keeps the report stable between runs. The order is
  // textual, so hwmon10 comes before hwmon2.
  std::sort(r.begin(), r.end());
  return r;
}

std::string osName(const fs::path& wurzel) {
  // The first readable file decides, even when it has no PRETTY_NAME line.
  for (const char* datei : {"etc/os-release", "usr/lib/os-release"}) {
    const auto i = lies(wurzel / datei);
    if (!i.text) continue;
    std::string_view rest = *i.text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view zeile = rest.substr(0, nl);
      // Without the npos case, nl + 1 would wrap to 0 and the last line would be read forever.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!zeile.starts_with("PRETTY_NAME=")) continue;
      std::string_view w = basis::Trimme(zeile.substr(12));
      // The length check keeps a lone quote character from counting as both opening and closing
      // quote.
      if (w.size() >= 2 && (w.front() == '"' || w.front() == '\'') && w.back() == w.front())
        w = w.substr(1, w.size() - 2);
      std::string name;
      for (std::size_t k = 0; k < w.size(); ++k) {
        if (w[k] == '\\' && k + 1 < w.size()) ++k;  // shell-style escapes
        name += w[k];
      }
      return basis::GueltigesUtf8(name);
    }
    return "";
  }
  return "";
}

// Counts logical processors by their "processor" lines and takes the first model name. Kerne stays
// 0 when nothing was counted, which the caller uses to fall back to another source.
void prozessor(const fs::path& wurzel, System& s) {
  const auto i = lies(wurzel / "proc/cpuinfo");
  int logisch = 0;
  std::string name, ersatz;
  if (i.text) {
    std::string_view rest = *i.text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view zeile = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto dp = zeile.find(':');
      if (dp == std::string_view::npos) continue;
      const std::string schluessel = klein(basis::Trimme(zeile.substr(0, dp)));
      const std::string_view w = basis::Trimme(zeile.substr(dp + 1));
      // Only a numeric value counts: lowercasing gives a line such as "Processor: ARMv7" the same
      // key, although it names a model.
      if (schluessel == "processor" && !w.empty() &&
          w.find_first_not_of("0123456789") == std::string_view::npos)
        ++logisch;
      else if (schluessel == "model name" && name.empty())
        name = w;
      else if ((schluessel == "hardware" || schluessel == "cpu model" || schluessel == "model") &&
               ersatz.empty())
        ersatz = w;
    }
  }
  s.Prozessor = basis::GueltigesUtf8(name.empty() ? ersatz : name);
  s.Kerne = logisch;
}

// A code outside the table gives an empty string, and the JSON form then leaves the type out.
std::string speicherTyp(std::uint8_t t) {
  static const std::map<std::uint8_t, const char*> kTypen = {
      {0x03, "DRAM"},  {0x07, "RAM"},          {0x0F, "SDRAM"},  {0x11, "RDRAM"},  {0x12, "DDR"},
      {0x13, "DDR2"},  {0x14, "DDR2 FB-DIMM"}, {0x18, "DDR3"},   {0x19, "FBD2"},   {0x1A, "DDR4"},
      {0x1B, "LPDDR"}, {0x1C, "LPDDR2"},       {0x1D, "LPDDR3"}, {0x1E, "LPDDR4"}, {0x20, "HBM"},
      {0x21, "HBM2"},  {0x22, "DDR5"},         {0x23, "LPDDR5"}, {0x24, "HBM3"}};
  const auto it = kTypen.find(t);
  return it == kTypen.end() ? "" : it->second;
}

// Reads n bytes as a little-endian number, highest byte first: 00 40 gives 0x4000. The caller must
// make sure that ab + n lies within b and that n is at most 4.
std::uint32_t wort(std::span<const std::uint8_t> b, std::size_t ab, std::size_t n) {
  std::uint32_t w = 0;
  for (std::size_t i = n; i-- > 0;) w = (w << 8) | b[ab + i];
  return w;
}

// A word outside the table passes through untranslated, whereas "Unknown" becomes empty so that
// the JSON drops the key.
std::string akkuWort(const std::string& health) {
  static const std::map<std::string, std::string> kWorte = {
      {"Good", "Normal"},
      {"Overheat", "Überhitzt"},
      {"Dead", "Defekt"},
      {"Over voltage", "Überspannung"},
      {"Unspecified failure", "Fehler"},
      {"Cold", "Zu kalt"},
      {"Hot", "Zu heiß"},
      {"Calibration required", "Kalibrierung nötig"},
      {"Unknown", ""}};
  const auto it = kWorte.find(health);
  return it == kWorte.end() ? basis::GueltigesUtf8(health) : it->second;
}

// Returns the first battery in sorted order that belongs to the computer and is not marked absent.
// Charge files are preferred, and energy files are converted when neither charge value is usable.
std::optional<Akku> akku(const fs::path& wurzel) {
  for (const fs::path& p : eintraege(wurzel / "sys/class/power_supply")) {
    if (wert(p / "type") != "Battery") continue;
    if (wert(p / "scope") == "Device") continue;  // a mouse or headset, not the computer's
    if (wert(p / "present") == "0") continue;
    Akku a;
    // A count of 0 is treated as not reported.
    if (const auto z = zahl(p / "cycle_count"); z && *z > 0) a.Zyklen = *z;
    // Integer division turns 4500000 µAh into 4500 mAh; a missing file counts as 0.
    std::int64_t design = zahl(p / "charge_full_design").value_or(0) / 1000;  // µAh
    std::int64_t ist = zahl(p / "charge_full").value_or(0) / 1000;
    if (design <= 0 && ist <= 0) {
      // Energy in µWh through the nominal voltage in µV.
      std::int64_t volt = zahl(p / "voltage_min_design").value_or(0);
      if (volt <= 0) volt = zahl(p / "voltage_now").value_or(0);
      if (volt > 0) {
        const auto mah = [&](const char* datei) -> std::int64_t {
          const auto e = zahl(p / datei);
          if (!e || *e <= 0) return 0;
          // 50000000 µWh at 11400000 µV gives 4385 mAh after truncation. Using double avoids an
          // overflow in the multiplication by 1000.
          return static_cast<std::int64_t>(static_cast<double>(*e) * 1000.0 /
                                           static_cast<double>(volt));
        };
        design = mah("energy_full_design");
        ist = mah("energy_full");
      }
    }
    if (design > 0) a.DesignMah = design;
    if (ist > 0) a.IstMah = ist;
    // With just one of the two capacities known, the health stays empty although that capacity is
    // reported.
    a.GesundheitProzent = gesundheit(design, ist);
    a.Zustand = akkuWort(wert(p / "health"));
    if (const auto t = zahl(p / "temp"); t && *t > 0)
      a.TemperaturC = static_cast<double>(*t) / 10;  // 0.1 °C
    a.Laedt = wert(p / "status") == "Charging";
    return a;
  }
  return std::nullopt;
}

std::vector<Sensor> hwmonSensoren(const fs::path& wurzel) {
  std::vector<Sensor> r;
  for (const fs::path& chip : eintraege(wurzel / "sys/class/hwmon")) {
    std::string name = wert(chip / "name");
    // The chip name is what hwmonGruppe sorts by, so readings without one are skipped.
    if (name.empty()) continue;
    for (const fs::path& f : eintraege(chip)) {
      const std::string datei = f.filename().string();
      if (!datei.starts_with("temp") || !datei.ends_with("_input")) continue;
      const auto milli = zahl(f);
      if (!milli) continue;
      // Cuts the six characters of "_input": temp1_input gives temp1, which leads to temp1_label
      // and also serves as the label if that file is missing or empty.
      const std::string basis = datei.substr(0, datei.size() - 6);
      std::string label = wert(chip / (basis + "_label"));
      if (label.empty()) label = basis;
      // Values are in thousandths of a degree, so 41300 becomes 41.3. The space after the chip
      // name is the separator hwmonGruppe relies on.
      r.push_back({basis::GueltigesUtf8(name + " " + label), static_cast<double>(*milli) / 1000});
    }
  }
  return r;
}

std::chrono::milliseconds rest(const basis::Kontext& ktx) {
  const auto f = ktx.Frist();
  if (!f) return kSammelFrist;
  const auto r = std::chrono::duration_cast<std::chrono::milliseconds>(*f - ktx.uhr().Jetzt());
  // At least 1 ms even after the deadline, because SmartPerIoctl casts the time to an unsigned
  // field, where a negative value would become a huge timeout.
  return std::max(r, std::chrono::milliseconds(1));
}

}  // namespace

std::optional<Modul> SpeichermodulAusSmbios(std::span<const std::uint8_t> b) {
  // The fields up to 0x14 are read below without further checks, so a shorter record must be
  // turned away first.
  if (b.size() < 0x15 || b[0] != 17) return std::nullopt;
  const std::size_t laenge = b[1];
  if (laenge < 0x15 || laenge > b.size()) return std::nullopt;
  // Later fields are tested against the record's own length, not the buffer size: past that length
  // come the strings, whose bytes would be misread as numbers.
  const auto hat = [&](std::size_t ende) { return laenge >= ende; };

  std::int64_t groesse = 0;
  const std::uint32_t g = wort(b, 0x0C, 2);
  if (g == 0 || g == 0xFFFF) return std::nullopt;  // empty slot or unknown size
  // This marker means the size did not fit 16 bits and stands at 0x1C as a 32-bit count of MiB,
  // with the top bit masked off.
  if (g == 0x7FFF) {
    if (!hat(0x20)) return std::nullopt;
    groesse = static_cast<std::int64_t>(wort(b, 0x1C, 4) & 0x7FFFFFFF) << 20;
  } else if (g & 0x8000) {
    // The top bit switches the unit to KiB: 0x8200 is 512 KiB, or 524288 bytes.
    groesse = static_cast<std::int64_t>(g & 0x7FFF) << 10;
  } else {
    // Otherwise the unit is MiB: 0x4000 is 16384 MiB, or 17179869184 bytes.
    groesse = static_cast<std::int64_t>(g) << 20;
  }
  // Catches a zero that appears only after decoding, such as 0x8000 or an empty extended field.
  if (groesse == 0) return std::nullopt;

  // The strings after the formatted part, numbered from 1.
  std::vector<std::string> texte;
  std::size_t i = laenge;
  // An empty string ends the list. Both loops also stop at the end of the buffer, so a missing
  // terminator cannot lead past it.
  while (i < b.size() && b[i] != 0) {
    std::size_t ende = i;
    while (ende < b.size() && b[ende] != 0) ++ende;
    texte.emplace_back(reinterpret_cast<const char*>(b.data() + i), ende - i);
    i = ende + 1;
  }
  const auto textNr = [&](std::size_t feld) -> std::string {
    if (!hat(feld + 1)) return "";
    const std::size_t n = b[feld];
    // 0 means that no string is given; a number beyond the list comes from a broken record and is
    // treated the same way.
    if (n == 0 || n > texte.size()) return "";
    return dmi(std::string(basis::Trimme(basis::GueltigesUtf8(texte[n - 1]))));
  };

  Modul m;
  m.GroesseBytes = groesse;
  m.Typ = speicherTyp(b[0x12]);
  std::uint32_t mts = 0;
  // The configured speed at 0x20 is preferred; the speed at 0x15 steps in if the record is too
  // short for it or holds 0 or 0xFFFF there.
  if (hat(0x22)) mts = wort(b, 0x20, 2);
  if ((mts == 0 || mts == 0xFFFF) && hat(0x17)) mts = wort(b, 0x15, 2);
  if (mts != 0 && mts != 0xFFFF) m.Geschwindigkeit = std::to_string(mts) + " MT/s";
  m.Hersteller = textNr(0x17);
  return m;
}

// Looks at the chip name alone, the part before the first space: "coretemp Core 0" gives CPU. An
// unlisted chip gives an empty group.
std::string hwmonGruppe(std::string_view name) {
  const std::string k = klein(name.substr(0, name.find(' ')));
  if (k == "coretemp" || k == "k10temp" || k == "k8temp" || k == "zenpower" || k == "cpu_thermal")
    return "CPU";
  if (k == "amdgpu" || k == "nouveau" || k == "radeon") return "GPU";
  if (k == "nvme") return "SSD";
  if (k.starts_with("bat") || k.find("battery") != std::string::npos) return "Akku";
  return "";
}

std::optional<SmartLog> SmartPerIoctl(const std::string& geraet, std::chrono::milliseconds zeit) {
  const int fd = ::open(geraet.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Admin commands go to the controller's character device, so a regular file or block device
  // under this name is refused before the ioctl.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  SmartLog log{};
  nvme_admin_cmd cmd{};
  cmd.opcode = 0x02;  // get log page
  // This namespace number addresses the controller as a whole, not one namespace.
  cmd.nsid = 0xFFFFFFFF;
  cmd.addr = reinterpret_cast<std::uintptr_t>(log.data());
  cmd.data_len = static_cast<std::uint32_t>(log.size());
  // For 512 bytes this is 128 dwords, so 127 goes into the upper half: 0x007F0002.
  cmd.cdw10 = ((log.size() / 4 - 1) << 16) | 0x02;  // dwords - 1, log 02h
  cmd.timeout_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(zeit.count(), 30000));
  const int r = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
  ::close(fd);
  if (r != 0) return std::nullopt;  // below 0: no access; above: the drive's status
  return log;
}

basis::Ergebnis<Bericht> SammleLinuxBericht(const basis::Kontext& eltern, const LinuxQuellen& q) {
  // The steps below must use this derived context, not eltern, or the 30 seconds would not apply
  // to them.
  const basis::Kontext ktx = eltern.MitZeitlimit(kSammelFrist);
  const fs::path wurzel = q.wurzel.empty() ? fs::path("/") : fs::path(q.wurzel);
  const fs::path dmiOrdner = wurzel / "sys/class/dmi/id";
  Bericht b;
  b.Erstellt = basis::Rfc3339Utc(ktx.uhr().Wand());

  b.System.Name = "Linux " + osName(wurzel);
  b.System.Hersteller = basis::GueltigesUtf8(dmi(wert(dmiOrdner / "sys_vendor")));
  b.System.Modell = basis::GueltigesUtf8(dmi(wert(dmiOrdner / "product_name")));
  b.System.Modellname = basis::GueltigesUtf8(dmi(wert(dmiOrdner / "product_version")));
  // Some machines repeat the model as the version; keeping both would show the same text twice.
  if (b.System.Modellname == b.System.Modell) b.System.Modellname.clear();
  // Read through lies instead of wert because the hint below must tell a refused serial number
  // from a missing one.
  const Inhalt serie = lies(dmiOrdner / "product_serial");
  if (serie.text)
    b.System.Seriennummer = basis::GueltigesUtf8(dmi(std::string(basis::Trimme(*serie.text))));
  prozessor(wurzel, b.System);
  // hardware_concurrency may itself return 0, and then the JSON leaves the core count out.
  if (b.System.Kerne == 0) b.System.Kerne = static_cast<int>(std::thread::hardware_concurrency());

  // Memory: MemTotal is in KiB.
  if (const auto i = lies(wurzel / "proc/meminfo"); i.text) {
    const auto p = i.text->find("MemTotal:");
    if (p != std::string::npos) {
      std::string_view rest = std::string_view(*i.text).substr(p + 9);
      rest = basis::Trimme(rest.substr(0, rest.find('\n')));
      std::int64_t kib = 0;
      const auto [e, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
      // Parsing stops at the " kB" behind the number, so trailing text is allowed here, unlike in
      // zahl. The upper bound keeps the shift by 10 from overflowing.
      if (ec == std::errc() && kib > 0 && kib < (kGroessterZaehler >> 10))
        b.Speicher.GesamtBytes = kib << 10;
    }
  }
  bool moduleVerweigert = false;
  for (const fs::path& p : eintraege(wurzel / "sys/firmware/dmi/entries")) {
    if (!p.filename().string().starts_with("17-")) continue;
    const Inhalt roh = lies(p / "raw");
    // One refused record is enough to set the flag, but it matters only if no module could be read
    // at all.
    moduleVerweigert |= roh.verweigert;
    if (!roh.text) continue;
    const auto* daten = reinterpret_cast<const std::uint8_t*>(roh.text->data());
    if (auto m = SpeichermodulAusSmbios({daten, roh.text->size()}))
      b.Speicher.Module.push_back(std::move(*m));
  }

  // Disks: real devices only (loop, zram, device-mapper and md have no "device"), not removable.
  bool nvmeGelesen = false;
  bool abgelaufen = false;
  // The conditional yields a temporary, a copy when q.smart is set; binding it to a const
  // reference keeps it alive to the end of the function.
  const SmartLeser& smart = q.smart ? q.smart : SmartLeser(SmartPerIoctl);
  for (const fs::path& p : eintraege(wurzel / "sys/block")) {
    std::error_code ec;
    if (!fs::exists(p / "device", ec)) continue;
    if (wert(p / "removable") == "1") continue;
    // Counted in units of 512 bytes. A drive without a medium reports 0 and is skipped.
    const std::int64_t sektoren = zahl(p / "size").value_or(0);
    if (sektoren <= 0) continue;
    const std::string geraet = p.filename().string();
    Datentraeger d;
    d.Name = basis::GueltigesUtf8(wert(p / "device/model"));
    if (d.Name.empty()) d.Name = geraet;
    // Shifting by 9 multiplies by 512: 977105060 sectors are 500277790720 bytes. A count too large
    // for that saturates instead of overflowing.
    d.GroesseBytes = sektoren > (kGroessterZaehler >> 9) ? kGroessterZaehler : sektoren << 9;
    const std::string rot = wert(p / "queue/rotational");
    const bool nvme = geraet.starts_with("nvme");
    d.Art = nvme || rot == "0" ? "SSD" : rot == "1" ? "HDD" : "unbekannt";
    d.Smart = "UNBEKANNT";
    if (nvme) {
      // The namespace's "device" is its controller (nvme0n1 -> nvme0), whose character device takes
      // admin commands.
      std::string steuerung = fs::read_symlink(p / "device", ec).filename().string();
      const auto istSteuerung = [](const std::string& n) {
        return n.size() > 4 && n.starts_with("nvme") &&
               n.find_first_not_of("0123456789", 4) == std::string::npos;
      };
      // With native multipath the namespace hangs below "nvme-subsysN"; its name still starts with
      // the controller's.
      if (ec || !istSteuerung(steuerung)) steuerung = geraet.substr(0, geraet.find('n', 4));
      if (!istSteuerung(steuerung)) steuerung.clear();
      // Once set, the flag also stops the log reads for later drives, but those drives are still
      // listed with their size and type.
      if (!steuerung.empty() && ktx.Abgebrochen()) abgelaufen = true;
      if (!steuerung.empty() && !abgelaufen) {
        if (const auto log = smart((wurzel / "dev" / steuerung).string(), rest(ktx))) {
          if (auto roh = DekodiereSmartLog(*log)) {
            nvmeEintragen(d, *roh);
            // A decoded log that left the state open counts as OK, so an NVMe drive keeps
            // UNBEKANNT only if its log could not be had.
            if (d.Smart == "UNBEKANNT") d.Smart = "OK";
            nvmeGelesen = true;
          }
        }
      }
    }
    b.Datentraeger.push_back(std::move(d));
  }

  b.Akku = akku(wurzel);
  if (b.Akku && b.Akku->TemperaturC)
    b.Temperaturen.push_back({"Akku", *b.Akku->TemperaturC, std::nullopt, 0});
  const bool cpu = TemperaturenEintragen(b, SensorenGruppieren(hwmonSensoren(wurzel), hwmonGruppe));

  // Asks for an explicit cancellation, because an expired limit should still deliver the partial
  // report with its hint.
  if (ktx.AusdruecklichAbgebrochen())
    return basis::Fehler("Die Hardwareabfrage wurde abgebrochen.");
  if (b.System.Seriennummer.empty() && serie.verweigert)
    b.Hinweise.push_back("Die Seriennummer gibt Linux nur mit Administratorrechten heraus.");
  if (b.Speicher.Module.empty())
    b.Hinweise.push_back(
        moduleVerweigert
            ? "Angaben zu den Speichermodulen gibt Linux nur mit Administratorrechten heraus."
            : "Angaben zu den Speichermodulen meldet dieses System nicht.");
  // A single NVMe log that could be read suppresses this hint for the whole report.
  if (!b.Datentraeger.empty() && !nvmeGelesen)
    b.Hinweise.push_back(
        "Linux gibt SMART-Daten der Datenträger hier nicht heraus (NVMe-SSDs nur mit "
        "Administratorrechten); "
        "Abnutzung und Betriebsstunden zeigt erst ein Werkzeug wie smartctl.");
  if (!cpu) b.Hinweise.push_back("Prozessortemperaturen meldet dieses System nicht.");
  if (abgelaufen)
    b.Hinweise.push_back("Die Abfrage dauerte länger als 30 Sekunden; einige Angaben fehlen.");
  return b;
}

// Uses the default sources, the real root folder and the kernel ioctl, and passes an error on with
// its message unchanged.
basis::Ergebnis<basis::Json> SammleLinux(const basis::Kontext& ktx) {
  auto b = SammleLinuxBericht(ktx);
  if (!b) return basis::Fehler(b.fehler());
  return AlsKarte(*b);
}

}  // namespace quenza::hardware
