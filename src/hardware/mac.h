#pragma once
// Evaluation of the macOS system profiler's JSON and the registry's battery property list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/json.h"
#include "basis/uhr.h"
#include "hardware/bericht.h"
#include "hardware/programm.h"
#include "hardware/smart.h"

namespace quenza::hardware {

// Tolerant readers of profiler values; neither ever fails.
// A string as it is, a number in shortest decimal form, true/false as words; else empty.
std::string text(const basis::Json* w);
// A number (truncated) or a string holding a decimal integer; else 0.
std::int64_t ganz(const basis::Json* w);

// A size such as "16 GB" or "1,5 TB" in bytes; 0 without a unit of KB, MB, GB or TB.
std::int64_t Bytes(std::string_view text);

// The report from the profiler output and the registry's battery list; fails only when the
// profiler output is not JSON of the expected shape.
basis::Ergebnis<Bericht> MacAuswerten(std::string_view systemName, std::string_view profiler,
                                      std::string_view registry, int kerne,
                                      basis::Uhr& uhr = basis::Uhr::Echt());

// The battery from the registry output (an XML or binary property list) and the power entries.
std::optional<Akku> macAkku(std::string_view registry,
                            const std::vector<const basis::Json*>& strom);

// Adds NVMe data, temperatures and the hints for what macOS withholds.
void MacErgaenzen(Bericht& b, const std::vector<NVMeRoh>& nvme,
                  const std::vector<Sensor>& sensoren);

using Ausfuehrer = std::function<basis::Ergebnis<std::string>(
    const basis::Kontext& ktx, const std::string& programm,
    const std::vector<std::string>& argumente)>;

// What the macOS side supplies; the rest of the collection is the same everywhere.
struct MacQuellen {
  Ausfuehrer ausfuehren = FuehreAus;
  std::function<std::string()> version;  // "kern.osproductversion", empty when unreadable
  NVMeLeser nvme;                        // qz_nvme_lesen
  SensorLeser sensoren;                  // qz_sensoren_lesen
  int kerne = 0;                         // logical processors
};

// The whole report within 30 seconds: system profiler (its failure is the report's), battery
// registry (its failure only loses the battery), evaluation, NVMe data and sensors; as a generic
// object.
basis::Ergebnis<basis::Json> Sammle(const basis::Kontext& ktx, const MacQuellen& quellen);

}  // namespace quenza::hardware
