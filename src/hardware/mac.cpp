/*
 * Turns the JSON of system_profiler and the property list of ioreg into the hardware report for
 * macOS. Sammle runs both programs, hands their output to MacAuswerten, lets MacErgaenzen add NVMe
 * data and temperatures, and converts the result to JSON. MacAuswerten first checks the shape of
 * all lists it uses and only then reads values, so a broken list fails the whole report while a
 * missing or odd value just stays empty or 0. The record lists hold pointers into the parsed JSON,
 * which therefore has to live until the evaluation ends.
 */
#include "hardware/mac.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <plist/plist.h>
#include <re2/re2.h>

#include "basis/text.h"
#include "basis/zeit.h"

namespace quenza::hardware {

using basis::Json;

namespace {

// Changes ASCII letters only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters stay intact.
std::string klein(std::string_view s) {
  std::string k(s);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

// Keys match without regard to letter case, as everywhere in the program.
const Json* feld(const Json& objekt, std::string_view schluessel) {
  return basis::Leser(objekt).Finde(schluessel);
}

std::string textVon(const Json& objekt, std::string_view schluessel) {
  return text(feld(objekt, schluessel));
}

// A list of records under `schluessel`: missing or null is empty; anything but a list of
// objects (or nulls, read as empty records) breaks the shape.
bool liste(const Json& objekt, std::string_view schluessel, std::vector<const Json*>& ziel,
           std::string& fehler) {
  // Static because ziel keeps pointers to it after the return. The other pointers lead into
  // objekt, which must outlive ziel.
  static const Json kLeer = Json::object();
  ziel.clear();
  const Json* w = feld(objekt, schluessel);
  if (!w || w->is_null()) return true;
  if (!w->is_array()) {
    fehler = "„" + std::string(schluessel) + "“ ist keine Liste";
    return false;
  }
  for (const Json& e : *w) {
    if (e.is_null()) {
      // A null entry keeps its place instead of being skipped, so positions match the source list.
      ziel.push_back(&kLeer);
    } else if (e.is_object()) {
      ziel.push_back(&e);
    } else {
      // Entries read before the bad one stay in ziel, so callers must check the result or fehler
      // before using it.
      fehler = "ein Eintrag in „" + std::string(schluessel) + "“ ist kein Objekt";
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> dezimal(std::string_view s) {
  s = basis::Trimme(s);
  // from_chars accepts a minus but no plus, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "8:4" gives nothing rather than 8, and so does a value too
  // large for 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Converting a double outside the range of the integer type is undefined, so such values are
// clamped first and NaN becomes 0. The upper literal rounds to 2^63 as a double, which no longer
// fits; hence >= and not >.
std::int64_t abschneiden(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kGroessterZaehler;
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Freeing the root frees the whole tree, so nodes fetched from it must not be freed themselves.
// unique_ptr skips the call for a null pointer, which covers a failed parse.
struct PlistFrei {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistZeiger = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFrei>;

// A missing key or a node of another type gives no value, so callers can tell that from a real 0.
std::optional<std::int64_t> plistZahl(plist_t dict, const char* schluessel) {
  plist_t w = plist_dict_get_item(dict, schluessel);
  if (!w) return std::nullopt;
  switch (plist_get_node_type(w)) {
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(w, &u);
      // The property list keeps negative integers as their two's complement.
      return static_cast<std::int64_t>(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(w, &d);
      return abschneiden(d);
    }
    default:
      return std::nullopt;
  }
}

// Accepts only real booleans; a number 1 counts as missing, not as true.
std::optional<bool> plistFlag(plist_t dict, const char* schluessel) {
  plist_t w = plist_dict_get_item(dict, schluessel);
  if (!w || plist_get_node_type(w) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t b = 0;
  plist_get_bool_val(w, &b);
  return b != 0;
}

// Words not listed here, and the empty one, pass through unchanged.
std::string gesundheitsWort(const std::string& englisch) {
  if (englisch == "Good") return "Normal";
  if (englisch == "Fair") return "Mittel";
  if (englisch == "Poor") return "Schwach";
  if (englisch == "Check Battery") return "Prüfen";
  if (englisch == "Service Recommended") return "Service empfohlen";
  return englisch;
}

Json lies(std::string_view profiler, std::string& fehler) {
  // The parser rejects invalid UTF-8, so without this step a single bad byte in a device name
  // could cost the whole report.
  const std::string sauber = basis::GueltigesUtf8(profiler);
  try {
    return Json::parse(sauber);
  } catch (const Json::exception& e) {
    std::string t = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!t.empty() && t.front() == '[') {
      const auto zu = t.find("] ");
      if (zu != std::string::npos) t.erase(0, zu + 2);
    }
    fehler = t;
    // The null value is not the sign of failure, because the input "null" parses to the same.
    // Callers have to look at fehler.
    return Json();
  }
}

}  // namespace

std::string text(const Json* w) {
  if (!w) return "";
  if (w->is_string()) return w->get<std::string>();
  if (w->is_boolean()) return w->get<bool>() ? "true" : "false";
  // Must come before the signed test, which is also true for unsigned numbers: a value above the
  // signed range would otherwise turn negative.
  if (w->is_number_unsigned()) return std::to_string(w->get<std::uint64_t>());
  if (w->is_number_integer()) return std::to_string(w->get<std::int64_t>());
  if (w->is_number_float()) {
    const double d = w->get<double>();
    if (!std::isfinite(d)) return "";
    // Fixed notation has no exponent, so very large and very small doubles need more than 300
    // characters. 400 is enough for any of them.
    char puffer[400];
    const auto r = std::to_chars(puffer, puffer + sizeof puffer, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return "";
    return std::string(puffer, r.ptr);
  }
  return "";
}

std::int64_t ganz(const Json* w) {
  if (!w) return 0;
  if (w->is_number_unsigned()) {
    const auto u = w->get<std::uint64_t>();
    // Caps values beyond the signed range, which a plain cast would turn negative.
    return u > static_cast<std::uint64_t>(kGroessterZaehler) ? kGroessterZaehler
                                                             : static_cast<std::int64_t>(u);
  }
  if (w->is_number_integer()) return w->get<std::int64_t>();
  if (w->is_number_float()) return abschneiden(w->get<double>());
  // Only a pure decimal integer counts here; "16 GB" gives 0 and needs Bytes instead.
  if (w->is_string()) return dezimal(w->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::int64_t Bytes(std::string_view t) {
  // Anchored at the start only, so text after the unit is ignored. Being static, the pattern is
  // compiled once, on the first call.
  static const RE2 kMuster(R"((?i)^\s*([\d.,]+)\s*(KB|MB|GB|TB))");
  std::string zahl, einheit;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), kMuster, &zahl, &einheit)) return 0;
  for (char& c : zahl)
    if (c == ',') c = '.';
  double d = 0;
  const auto [p, ec] =
      std::from_chars(zahl.data(), zahl.data() + zahl.size(), d, std::chars_format::fixed);
  // The pattern also lets through texts such as "1.2.3", where from_chars stops at the second dot.
  // The leftover makes the result 0 instead of a wrong size.
  if (ec != std::errc() || p != zahl.data() + zahl.size()) return 0;
  const std::string e = klein(einheit);
  const double faktor = e == "kb"   ? 1024.0
                        : e == "mb" ? 1048576.0
                        : e == "gb" ? 1073741824.0
                                    : 1099511627776.0;
  return abschneiden(d * faktor);
}

std::optional<Akku> macAkku(std::string_view registry, const std::vector<const Json*>& strom) {
  // The health word comes from the power entries, but it is used only if the registry also yields
  // a battery. With several matching entries the last one counts.
  std::string wort;
  for (const Json* e : strom) {
    if (textVon(*e, "_name") != "spbattery_information") continue;
    std::string w;
    if (const Json* info = feld(*e, "sppower_battery_health_info"); info && info->is_object())
      w = textVon(*info, "sppower_battery_health");
    wort = gesundheitsWort(w);
  }
  // Sammle passes an empty text when ioreg failed, so this means no battery and is not an error.
  if (basis::Trimme(registry).empty()) return std::nullopt;
  // The parser takes a 32-bit length, and the cast below would silently shorten anything longer.
  if (registry.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t roh = nullptr;
  // The result is judged by the pointer: roh stays null when parsing fails, and the check on liste
  // catches that.
  plist_from_memory(registry.data(), static_cast<std::uint32_t>(registry.size()), &roh);
  PlistZeiger liste(roh);
  if (!liste || plist_get_node_type(liste.get()) != PLIST_ARRAY ||
      plist_array_get_size(liste.get()) == 0)
    return std::nullopt;
  // Borrowed from liste and valid only as long as it lives. Only the first battery of the array is
  // evaluated.
  plist_t d = plist_array_get_item(liste.get(), 0);
  if (!d || plist_get_node_type(d) != PLIST_DICT) return std::nullopt;
  // True only for a flag that is present and false; with the key missing, the comparison fails and
  // the battery is read as usual.
  if (plistFlag(d, "BatteryInstalled") == false) return std::nullopt;

  Akku a;
  a.Zustand = wort;
  a.Zyklen = plistZahl(d, "CycleCount");
  const std::int64_t design = plistZahl(d, "DesignCapacity").value_or(0);
  std::int64_t ist = plistZahl(d, "NominalChargeCapacity").value_or(0);
  // The second capacity key is tried only when the first is missing or 0.
  if (ist == 0) ist = plistZahl(d, "AppleRawMaxCapacity").value_or(0);
  if (design > 0) a.DesignMah = design;
  if (ist > 0) a.IstMah = ist;
  a.GesundheitProzent = gesundheit(design, ist);
  // The value is in hundredths of a degree, so 3012 becomes 30.12. Zero and negative values count
  // as no reading.
  if (const auto t = plistZahl(d, "Temperature"); t && *t > 0)
    a.TemperaturC = static_cast<double>(*t) / 100;
  if (const auto l = plistFlag(d, "IsCharging")) a.Laedt = *l;
  return a;
}

basis::Ergebnis<Bericht> MacAuswerten(std::string_view systemName, std::string_view profiler,
                                      std::string_view registry, int kerne, basis::Uhr& uhr) {
  Bericht b;
  b.Erstellt = basis::Rfc3339Utc(uhr.Wand());
  b.System.Name = std::string(systemName);
  b.System.Hersteller = "Apple";
  // Provisional: a usable processor count from the profiler replaces it further down.
  b.System.Kerne = kerne;

  std::string fehler;
  const Json wurzel = lies(profiler, fehler);
  if (fehler.empty() && !wurzel.is_object()) fehler = "die Ausgabe ist kein JSON-Objekt";
  std::vector<const Json*> hw, mem, nvme, sata, strom;
  // The chain stops at the first broken list, so fehler keeps the message for that one. The result
  // is dropped because fehler already carries it.
  if (fehler.empty()) {
    (void)(liste(wurzel, "SPHardwareDataType", hw, fehler) &&
           liste(wurzel, "SPMemoryDataType", mem, fehler) &&
           liste(wurzel, "SPNVMeDataType", nvme, fehler) &&
           liste(wurzel, "SPSerialATADataType", sata, fehler) &&
           liste(wurzel, "SPPowerDataType", strom, fehler));
  }
  // Nested lists are part of the shape too.
  std::vector<std::vector<const Json*>> speicherListen, nvmeListen, sataListen;
  const auto unterListen = [&](const std::vector<const Json*>& eintraege,
                               std::vector<std::vector<const Json*>>& z) {
    for (const Json* e : eintraege) {
      if (!fehler.empty()) return;
      // Adds one inner list per entry, even an empty one, so the list at index i belongs to entry
      // i. The memory loop below relies on that.
      z.emplace_back();
      liste(*e, "_items", z.back(), fehler);
    }
  };
  unterListen(mem, speicherListen);
  unterListen(nvme, nvmeListen);
  unterListen(sata, sataListen);
  // The last exit with an error; from here on, unusable values only leave gaps.
  if (!fehler.empty()) return basis::Fehler("Systembericht nicht lesbar: " + fehler);

  if (!hw.empty()) {
    const Json& h = *hw.front();
    b.System.Modell = textVon(h, "machine_model");
    b.System.Modellname = textVon(h, "machine_name");
    b.System.Seriennummer = textVon(h, "serial_number");
    b.System.Prozessor = textVon(h, "chip_type");
    if (b.System.Prozessor.empty()) b.System.Prozessor = textVon(h, "cpu_type");
    const std::string np = textVon(h, "number_processors");
    // For "proc 8:4:4" only the part before the first colon counts, which gives 8. Without a
    // colon, find returns npos and the whole rest is taken.
    if (np.starts_with("proc ")) {
      std::string_view rest = std::string_view(np).substr(5);
      rest = rest.substr(0, rest.find(':'));
      // The range check comes before the narrowing to int; a count outside it leaves the value
      // passed in.
      if (const auto v = dezimal(rest); v && *v > 0 && *v <= std::numeric_limits<int>::max())
        b.System.Kerne = static_cast<int>(*v);
    } else if (const auto v = dezimal(np); v && *v > 0 && *v <= std::numeric_limits<int>::max()) {
      b.System.Kerne = static_cast<int>(*v);
    }
    b.Speicher.GesamtBytes = Bytes(textVon(h, "physical_memory"));
    // Any other word, or none, leaves the field unset, which means unknown rather than off.
    const std::string sperre = textVon(h, "activation_lock_status");
    if (sperre == "activation_lock_enabled") b.System.Aktivierungssperre = true;
    if (sperre == "activation_lock_disabled") b.System.Aktivierungssperre = false;
  }

  for (std::size_t i = 0; i < mem.size(); ++i) {
    const Json& m = *mem[i];
    // A record without slots may carry the total size itself, under the same name as the section.
    // It then becomes a single module with no speed.
    const std::string einheitlich = textVon(m, "SPMemoryDataType");
    if (speicherListen[i].empty() && !einheitlich.empty())
      b.Speicher.Module.push_back(
          {Bytes(einheitlich), textVon(m, "dimm_type"), "", textVon(m, "dimm_manufacturer")});
    for (const Json* s : speicherListen[i]) {
      const std::int64_t groesse = Bytes(textVon(*s, "dimm_size"));
      if (groesse == 0) continue;  // empty slot
      b.Speicher.Module.push_back({groesse, textVon(*s, "dimm_type"), textVon(*s, "dimm_speed"),
                                   textVon(*s, "dimm_manufacturer")});
    }
  }

  // A null art means that the kind is not fixed by the section and has to be read from the medium
  // type of each drive.
  const auto platten = [&](const std::vector<std::vector<const Json*>>& listen, const char* art) {
    for (const auto& l : listen) {
      for (const Json* e : l) {
        if (textVon(*e, "removable_media") == "yes") continue;
        Datentraeger d;
        const std::string smart = klein(textVon(*e, "smart_status"));
        // Anything not recognised, including a missing status, becomes UNBEKANNT, so a drive is
        // never reported as OK without "verified".
        d.Smart = smart == "verified"                         ? "OK"
                  : (smart == "failed" || smart == "failing") ? "FEHLER"
                                                              : "UNBEKANNT";
        if (art) {
          d.Art = art;
        } else {
          const std::string medium = klein(textVon(*e, "spsata_medium_type"));
          d.Art = medium.find("solid") != std::string::npos        ? "SSD"
                  : medium.find("rotational") != std::string::npos ? "HDD"
                                                                   : "unbekannt";
        }
        // Some records may lack a model, in which case the entry's own name stands in.
        std::string name = textVon(*e, "device_model");
        if (name.empty()) name = textVon(*e, "_name");
        d.Name = std::string(basis::Trimme(name));
        d.GroesseBytes = ganz(feld(*e, "size_in_bytes"));
        b.Datentraeger.push_back(std::move(d));
      }
    }
  };
  // NVMe drives come first in the report, then SATA drives.
  platten(nvmeListen, "SSD");
  platten(sataListen, nullptr);

  b.Akku = macAkku(registry, strom);
  // The battery's temperature is listed a second time as a reading of its own, with no mean and a
  // sensor count of 0.
  if (b.Akku && b.Akku->TemperaturC)
    b.Temperaturen.push_back({"Akku", *b.Akku->TemperaturC, std::nullopt, 0});
  return b;
}

void MacErgaenzen(Bericht& b, const std::vector<NVMeRoh>& nvme,
                  const std::vector<Sensor>& sensoren) {
  // With no drives the second test is not reached, so no NVMe data is applied and no SMART hint
  // appears.
  if (!b.Datentraeger.empty() && !NVMeUebernehmen(b.Datentraeger, nvme))
    b.Hinweise.push_back(
        "macOS meldet für SSDs nur „SMART in Ordnung“ oder nicht; Abnutzung und Betriebsstunden "
        "zeigt erst ein "
        "Werkzeug wie smartctl.");
  if (!TemperaturenEintragen(b, SensorenGruppieren(sensoren)))
    b.Hinweise.push_back("Prozessortemperaturen gibt macOS ohne Administratorrechte nicht heraus.");
}

basis::Ergebnis<Json> Sammle(const basis::Kontext& eltern, const MacQuellen& q) {
  // Both programs share this one limit: if the profiler takes 25 seconds, 5 are left for ioreg.
  const basis::Kontext ktx = eltern.MitZeitlimit(std::chrono::seconds(30));
  // Calling an empty std::function would throw, so FuehreAus stands in. The conditional yields a
  // temporary, which the const reference keeps alive until the end of the function.
  const Ausfuehrer& aus = q.ausfuehren ? q.ausfuehren : Ausfuehrer(FuehreAus);
  auto profil = aus(ktx, "/usr/sbin/system_profiler",
                    {"-json", "-detailLevel", "basic", "SPHardwareDataType", "SPMemoryDataType",
                     "SPNVMeDataType", "SPSerialATADataType", "SPPowerDataType"});
  if (!profil) return basis::Fehler(profil.fehler());
  auto registry = aus(ktx, "/usr/sbin/ioreg", {"-r", "-c", "AppleSmartBattery", "-a"});
  const std::string version = q.version ? q.version() : "";
  // A failed ioreg run is passed on as empty text, which macAkku reads as no battery.
  auto b = MacAuswerten("macOS " + version, *profil, registry ? *registry : std::string(), q.kerne,
                        ktx.uhr());
  if (!b) return basis::Fehler(b.fehler());
  // NVMe data and sensors are read only once the profiler output has been accepted. The drives
  // must already be in the report, because the NVMe values are applied to that list.
  MacErgaenzen(*b, NVMeLesen(q.nvme), SensorenLesen(q.sensoren));
  return AlsKarte(*b);
}

}  // namespace quenza::hardware
