/*
 * Decodes NVMe health pages and merges disk health and sensor temperatures into the report. A
 * native reader can fill its record through FuelleNVMeSatz; NVMeLesen converts the records and
 * NVMeUebernehmen finds the disk for each. Sensor readings go through SensorenLesen and
 * SensorenGruppieren to TemperaturenEintragen. Nothing is kept between calls, so the caller passes
 * each result on to the next step.
 */
#include "hardware/smart.h"

#include <algorithm>
#include <cstring>

#include "basis/text.h"

namespace quenza::hardware {

namespace {

// Reads n bytes from offset ab, starting with the last one because the lowest byte is stored
// first: 0x2C 0x01 gives 0x012C = 300. Nothing is checked here, so ab + n must lie within b and n
// must not exceed 8.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t ab, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = n; i-- > 0;) w = (w << 8) | b[ab + i];
  return w;
}

Zaehler zaehler(std::span<const std::uint8_t> b, std::size_t ab) {
  return Zaehler{le(b, ab, 8), le(b, ab + 8, 8)};
}

// strnlen stops at the field's end, so a name that fills all 64 bytes without a zero is not read
// beyond it.
std::string feldText(const char (&feld)[64]) {
  const std::size_t n = strnlen(feld, sizeof feld);
  return std::string(feld, n);
}

// Only ASCII letters change; other bytes stay as they are, whatever the locale.
std::string klein(std::string_view s) {
  std::string k(s);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

bool beginnt(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::optional<NVMeRoh> DekodiereSmartLog(std::span<const std::uint8_t> log) {
  // This single check covers every read below, the last of which ends at byte 176.
  if (log.size() < kSmartLogGroesse) return std::nullopt;
  NVMeRoh r;
  r.KritischeWarnung = log[0];
  // Two bytes form the temperature: 0x37 0x01 is 0x0137 = 311 K.
  r.TemperaturKelvin = static_cast<std::uint16_t>(le(log, 1, 2));
  r.ReserveProzent = log[3];
  r.ReserveSchwelleProzent = log[4];
  r.AbnutzungProzent = log[5];
  r.EinheitenGelesen = zaehler(log, 32);
  r.EinheitenGeschrieben = zaehler(log, 48);
  r.Einschaltungen = zaehler(log, 112);
  r.Betriebsstunden = zaehler(log, 128);
  r.UnsichereAbschaltungen = zaehler(log, 144);
  r.Medienfehler = zaehler(log, 160);
  return r;
}

bool FuelleNVMeSatz(QzNVMeSatz& s, std::span<const std::uint8_t> log) {
  const auto r = DekodiereSmartLog(log);
  // Leaves before the first write, so a short page does not alter the record.
  if (!r) return false;
  s.warnung = r->KritischeWarnung;
  s.kelvin = r->TemperaturKelvin;
  s.reserve = r->ReserveProzent;
  s.schwelle = r->ReserveSchwelleProzent;
  s.abnutzung = r->AbnutzungProzent;
  const auto setze = [](std::uint64_t(&z)[2], const Zaehler& w) {
    z[0] = w.niedrig;
    z[1] = w.hoch;
  };
  setze(s.gelesen, r->EinheitenGelesen);
  setze(s.geschrieben, r->EinheitenGeschrieben);
  setze(s.einschaltungen, r->Einschaltungen);
  setze(s.stunden, r->Betriebsstunden);
  setze(s.unsicher, r->UnsichereAbschaltungen);
  setze(s.medienfehler, r->Medienfehler);
  return true;
}

bool KopiereName(char (&ziel)[64], std::string_view name) {
  std::memset(ziel, 0, sizeof ziel);
  // At most 63 bytes fit, as the last one is needed for the zero. A longer name is refused, not
  // cut.
  if (name.size() > sizeof ziel - 1) return false;
  std::memcpy(ziel, name.data(), name.size());
  return true;
}

NVMeRoh AusNVMeSatz(const QzNVMeSatz& s) {
  NVMeRoh r;
  r.Modell = std::string(basis::Trimme(feldText(s.modell)));
  r.Seriennummer = std::string(basis::Trimme(feldText(s.serie)));
  r.KritischeWarnung = s.warnung;
  r.ReserveProzent = s.reserve;
  r.ReserveSchwelleProzent = s.schwelle;
  r.AbnutzungProzent = s.abnutzung;
  r.TemperaturKelvin = s.kelvin;
  r.EinheitenGelesen = {s.gelesen[0], s.gelesen[1]};
  r.EinheitenGeschrieben = {s.geschrieben[0], s.geschrieben[1]};
  r.Einschaltungen = {s.einschaltungen[0], s.einschaltungen[1]};
  r.Betriebsstunden = {s.stunden[0], s.stunden[1]};
  r.UnsichereAbschaltungen = {s.unsicher[0], s.unsicher[1]};
  r.Medienfehler = {s.medienfehler[0], s.medienfehler[1]};
  return r;
}

Sensor AusSensorSatz(const QzSensorSatz& s) {
  return Sensor{feldText(s.name), s.c};
}

std::vector<NVMeRoh> NVMeLesen(const NVMeLeser& leser) {
  std::vector<QzNVMeSatz> saetze(kNVMePlaetze);
  // Fields that a reader leaves untouched then read as empty text or 0.
  std::memset(saetze.data(), 0, saetze.size() * sizeof(QzNVMeSatz));
  // A reader that claims more than it was given room for is not believed beyond that room.
  const std::size_t n = leser ? std::min(leser(saetze.data(), saetze.size()), saetze.size()) : 0;
  std::vector<NVMeRoh> r;
  for (std::size_t i = 0; i < n; ++i) r.push_back(AusNVMeSatz(saetze[i]));
  return r;
}

std::vector<Sensor> SensorenLesen(const SensorLeser& leser) {
  std::vector<QzSensorSatz> saetze(kSensorPlaetze);
  std::memset(saetze.data(), 0, saetze.size() * sizeof(QzSensorSatz));
  // Calling an empty std::function would throw, so a missing reader simply yields no records.
  const std::size_t n = leser ? std::min(leser(saetze.data(), saetze.size()), saetze.size()) : 0;
  std::vector<Sensor> r;
  for (std::size_t i = 0; i < n; ++i) r.push_back(AusSensorSatz(saetze[i]));
  return r;
}

// Counters beyond kGroessterZaehler, or with any high bits set, are held at that maximum instead
// of wrapping around.
std::int64_t Zaehler128(const Zaehler& z) {
  if (z.hoch != 0 || z.niedrig > static_cast<std::uint64_t>(kGroessterZaehler))
    return kGroessterZaehler;
  return static_cast<std::int64_t>(z.niedrig);
}

std::int64_t EinheitenInBytes(const Zaehler& z) {
  constexpr std::uint64_t kEinheit = 512000;
  // The limit is divided rather than the count multiplied, so the test itself cannot overflow. Two
  // units give 1024000 bytes.
  if (z.hoch != 0 || z.niedrig > static_cast<std::uint64_t>(kGroessterZaehler) / kEinheit)
    return kGroessterZaehler;
  return static_cast<std::int64_t>(z.niedrig * kEinheit);
}

// Smart is only ever lowered to "FEHLER" here; a record without fault bits leaves the disk's
// earlier status standing.
void nvmeEintragen(Datentraeger& d, const NVMeRoh& r) {
  d.AbnutzungProzent = r.AbnutzungProzent;
  d.ReserveProzent = r.ReserveProzent;
  d.ReserveSchwelleProzent = r.ReserveSchwelleProzent;
  d.KritischeWarnung = r.KritischeWarnung;
  d.Betriebsstunden = Zaehler128(r.Betriebsstunden);
  d.Einschaltungen = Zaehler128(r.Einschaltungen);
  d.UnsichereAbschaltungen = Zaehler128(r.UnsichereAbschaltungen);
  d.Medienfehler = Zaehler128(r.Medienfehler);
  d.GelesenBytes = EinheitenInBytes(r.EinheitenGelesen);
  d.GeschriebenBytes = EinheitenInBytes(r.EinheitenGeschrieben);
  // 311 K becomes 37.85 °C before rounding. Unknown or implausible values leave the disk's
  // temperature as it was.
  if (r.TemperaturKelvin != 0) {
    const double c = runden(r.TemperaturKelvin - 273.15);
    if (c > 0 && c < 120) d.TemperaturC = c;
  }
  // Spare below threshold, reliability degraded, read-only, backup failed; temperature alone is no
  // fault.
  if (r.KritischeWarnung & 0x1D) d.Smart = "FEHLER";
}

bool NVMeUebernehmen(std::vector<Datentraeger>& platten, const std::vector<NVMeRoh>& nvme) {
  // One flag per disk, so each takes at most one record. Two disks of the same model receive their
  // records in list order.
  std::vector<bool> genommen(platten.size(), false);
  // Points into nvme, which outlives this list.
  std::vector<const NVMeRoh*> ohne;
  for (const NVMeRoh& r : nvme) {
    bool gefunden = false;
    if (!r.Modell.empty()) {
      for (std::size_t i = 0; i < platten.size(); ++i) {
        if (!genommen[i] && basis::GleichOhneGross(basis::Trimme(platten[i].Name), r.Modell)) {
          genommen[i] = true;
          nvmeEintragen(platten[i], r);
          gefunden = true;
          break;
        }
      }
    }
    if (!gefunden) ohne.push_back(&r);
  }
  // The fallback is used only when exactly one record and one free SSD remain. With two of either,
  // the pairing would be a guess, and wrong health data could land on a disk.
  if (ohne.size() == 1) {
    std::size_t ssd = platten.size();
    int anzahl = 0;
    for (std::size_t i = 0; i < platten.size(); ++i) {
      if (!genommen[i] && platten[i].Art == "SSD") {
        ++anzahl;
        ssd = i;
      }
    }
    if (anzahl == 1) {
      genommen[ssd] = true;
      nvmeEintragen(platten[ssd], *ohne.front());
    }
  }
  return std::find(genommen.begin(), genommen.end(), true) != genommen.end();
}

std::string sensorGruppe(std::string_view name) {
  const std::string k = klein(name);
  // Has to come first, because a name containing "tcal" is excluded even if one of the prefixes
  // below would match.
  if (k.find("tcal") != std::string::npos) return "";
  // The blank in "acc " is part of the prefix, so a name such as "accel" does not count as CPU.
  for (std::string_view p : {"pmu tdie", "pmu2 tdie", "pacc", "eacc", "acc "})
    if (beginnt(k, p)) return "CPU";
  if (beginnt(k, "gpu")) return "GPU";
  if (beginnt(k, "soc")) return "SoC";
  if (beginnt(k, "nand")) return "SSD";
  // Searched anywhere in the name, but after the prefixes, so a name starting with "gpu" stays GPU
  // even if it mentions a battery.
  if (k.find("battery") != std::string::npos) return "Akku";
  return "";
}

std::vector<Temperatur> SensorenGruppieren(const std::vector<Sensor>& sensoren,
                                           const Gruppierer& gruppe) {
  static constexpr std::string_view kReihe[] = {"CPU", "GPU", "SoC", "SSD", "Akku"};
  // Shares its index with kReihe, which also fixes the order of the result.
  std::vector<std::vector<double>> werte(std::size(kReihe));
  for (const Sensor& s : sensoren) {
    if (!(s.C > 0 && s.C < 130)) continue;  // also drops NaN
    const std::string g = gruppe ? gruppe(s.Name) : sensorGruppe(s.Name);
    // A group name not listed in kReihe, including the empty one, matches nothing and the reading
    // is dropped.
    for (std::size_t i = 0; i < std::size(kReihe); ++i)
      if (g == kReihe[i]) werte[i].push_back(s.C);
  }
  std::vector<Temperatur> r;
  for (std::size_t i = 0; i < std::size(kReihe); ++i) {
    const auto& w = werte[i];
    if (w.empty()) continue;
    Temperatur t;
    t.Name = std::string(kReihe[i]);
    // The hottest reading represents the group, and a mean is added only for two or more: 40 and
    // 50 give C 50, MittelC 45 and Fuehler 2.
    t.C = runden(*std::max_element(w.begin(), w.end()));
    t.Fuehler = static_cast<int>(w.size());
    if (w.size() > 1) {
      double summe = 0;
      for (double x : w) summe += x;
      t.MittelC = runden(summe / static_cast<double>(w.size()));
    }
    r.push_back(std::move(t));
  }
  return r;
}

bool TemperaturenEintragen(Bericht& b, const std::vector<Temperatur>& gruppen) {
  bool cpu = false;
  for (const Temperatur& t : gruppen) {
    // Otherwise the report could show two battery temperatures.
    if (t.Name == "Akku" && b.Akku && b.Akku->TemperaturC) continue;
    if (t.Name == "CPU") cpu = true;
    b.Temperaturen.push_back(t);
  }
  return cpu;
}

}  // namespace quenza::hardware
