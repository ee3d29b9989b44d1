#pragma once
// NVMe health data and temperature sensors: the raw records the native readers fill, their
// decoding, and how they are merged into the report.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/bericht.h"

namespace quenza::hardware {

// A 128-bit counter as two words, low word first.
struct Zaehler {
  std::uint64_t niedrig = 0;
  std::uint64_t hoch = 0;
  bool operator==(const Zaehler&) const = default;
};

struct NVMeRoh {
  std::string Modell;
  std::string Seriennummer;
  std::uint8_t KritischeWarnung = 0;
  std::uint8_t ReserveProzent = 0;
  std::uint8_t ReserveSchwelleProzent = 0;
  std::uint8_t AbnutzungProzent = 0;
  std::uint16_t TemperaturKelvin = 0;  // 0 when unknown
  Zaehler EinheitenGelesen;
  Zaehler EinheitenGeschrieben;
  Zaehler Einschaltungen;
  Zaehler Betriebsstunden;
  Zaehler UnsichereAbschaltungen;
  Zaehler Medienfehler;
};

struct Sensor {
  std::string Name;
  double C = 0;
};

// Plain C layout shared with the native readers, which fill an array the caller provides.
extern "C" {
struct QzNVMeSatz {
  char modell[64];
  char serie[64];
  std::uint8_t warnung;
  std::uint8_t reserve;
  std::uint8_t schwelle;
  std::uint8_t abnutzung;
  std::uint16_t kelvin;
  std::uint64_t gelesen[2];
  std::uint64_t geschrieben[2];
  std::uint64_t einschaltungen[2];
  std::uint64_t stunden[2];
  std::uint64_t unsicher[2];
  std::uint64_t medienfehler[2];
};
struct QzSensorSatz {
  char name[64];
  double c;
};
}

inline constexpr std::size_t kSmartLogGroesse = 512;
inline constexpr std::size_t kNVMePlaetze = 8;
inline constexpr std::size_t kSensorPlaetze = 160;

// Copies the fields of one SMART / Health Information log page (log 02h, little-endian) into a
// record; nothing when the page is shorter than 512 bytes.
std::optional<NVMeRoh> DekodiereSmartLog(std::span<const std::uint8_t> log);
// The same for the native record: the log fields only, names untouched.
bool FuelleNVMeSatz(QzNVMeSatz& satz, std::span<const std::uint8_t> log);

// A name into a 64-byte field with its terminating zero; false (field empty) when it does not fit.
bool KopiereName(char (&ziel)[64], std::string_view name);

// Native record -> report input. Texts end at the first zero or at the field's end.
NVMeRoh AusNVMeSatz(const QzNVMeSatz& satz);
Sensor AusSensorSatz(const QzSensorSatz& satz);

// Calls a native reader with room for 8 (NVMe) or 160 (sensors) records and converts what it
// filled.
using NVMeLeser = std::function<std::size_t(QzNVMeSatz*, std::size_t)>;
using SensorLeser = std::function<std::size_t(QzSensorSatz*, std::size_t)>;
std::vector<NVMeRoh> NVMeLesen(const NVMeLeser& leser);
std::vector<Sensor> SensorenLesen(const SensorLeser& leser);

// Merges NVMe data into the disks: by model name (letter case ignored), else a single unmatched
// record goes to the single remaining SSD. True when at least one disk got data.
bool NVMeUebernehmen(std::vector<Datentraeger>& platten, const std::vector<NVMeRoh>& nvme);
void nvmeEintragen(Datentraeger& platte, const NVMeRoh& roh);
std::int64_t Zaehler128(const Zaehler& z);
std::int64_t EinheitenInBytes(const Zaehler& z);

// The group of a sensor name ("CPU", "GPU", "SoC", "SSD", "Akku"), or empty for none.
using Gruppierer = std::function<std::string(std::string_view name)>;
std::string sensorGruppe(std::string_view name);
// Readings above 0 and below 130 °C, grouped in the order CPU, GPU, SoC, SSD, Akku.
std::vector<Temperatur> SensorenGruppieren(const std::vector<Sensor>& sensoren,
                                           const Gruppierer& gruppe = sensorGruppe);

// Adds the sensor groups to the report (the battery group only when the battery has no temperature
// of its own); true when a CPU group was added.
bool TemperaturenEintragen(Bericht& b, const std::vector<Temperatur>& gruppen);

}  // namespace quenza::hardware
