#pragma once
// JSON as the program writes and reads it everywhere (view, actions, service, channels).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenza::basis {

// Records keep their declared key order; maps go through `Json` (sorted keys).
using Json = nlohmann::ordered_json;
using JsonSortiert = nlohmann::json;

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped, so that the text can stand
// inside a script; broken UTF-8 in strings becomes U+FFFD.
std::string SchreibeJson(const Json& wert);
std::string SchreibeJson(const JsonSortiert& wert);
void SchreibeJsonText(std::string_view text, std::string& ziel);

// Adds key/value only when the value is not empty ("omitted when empty").
void SetzeWennNichtLeer(Json& objekt, const char* schluessel, const std::string& wert);

// Deepest nesting of arrays and objects that LiesJson accepts; deeper texts are unreadable.
inline constexpr std::size_t kJsonTiefeMax = 64;

// Parses one JSON text (broken UTF-8 inside strings counts as U+FFFD); nullopt if it is not JSON
// or nests deeper than kJsonTiefeMax. The one way in for text from outside: work is linear in
// the text's length, also for objects with many keys (a repeated key keeps its first place and
// takes the last value).
std::optional<Json> LiesJson(std::string_view text);

// Reads the fields of one message into a record: keys match without regard to letter case,
// unknown keys are ignored, missing keys and null leave the target unchanged, and any value of
// the wrong type or out of range makes the whole message unreadable (`ok()` false).
class Leser {
 public:
  explicit Leser(const Json& wert) : wert_(&wert), ok_(wert.is_object()) {}

  bool ok() const { return ok_; }
  // The value under a key (last match in document order wins), or nullptr.
  const Json* Finde(std::string_view schluessel) const;

  Leser& Feld(std::string_view schluessel, std::string& ziel);
  Leser& Feld(std::string_view schluessel, bool& ziel);
  Leser& Feld(std::string_view schluessel, double& ziel);
  Leser& Feld(std::string_view schluessel, Json& ziel);  // any value, taken as it is
  template <class T>
  requires(std::is_integral_v<T> &&
           !std::is_same_v<T, bool>) Leser& Feld(std::string_view schluessel, T& ziel) {
    const Json* w = Finde(schluessel);
    if (!w || w->is_null()) return *this;
    if (!ganz(*w, static_cast<long double>(std::numeric_limits<T>::min()),
              static_cast<long double>(std::numeric_limits<T>::max())))
      return falsch();
    if (w->is_number_unsigned())
      ziel = static_cast<T>(w->get<std::uint64_t>());
    else
      ziel = static_cast<T>(w->get<std::int64_t>());
    return *this;
  }
  Leser& Feld(std::string_view schluessel, std::vector<std::string>& ziel);

  Leser& falsch() {
    ok_ = false;
    return *this;
  }

 private:
  static bool ganz(const Json& w, long double min, long double max);
  const Json* wert_;
  bool ok_;
};

}  // namespace quenza::basis
