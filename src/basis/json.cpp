/*
 * Writes JSON values as compact text and reads text back into values and typed fields. Writing
 * walks the value recursively and sends strings and keys through one escaping routine. Reading
 * first repairs the UTF-8, then lets the parser's events build the tree in Bauer, which stops at
 * the depth limit. Leser then picks fields from an object; its Feld calls chain and leave the
 * target alone when a field is absent.
 */
#include "basis/json.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "basis/text.h"

namespace quenza::basis {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uses the shortest digits that read back as the same double. Plain notation covers zero and
// magnitudes from 1e-6 up to but not including 1e21, so 64 bytes are ample; the rest gets an
// exponent.
void zahl(double d, std::string& z) {
  if (!std::isfinite(d)) {  // not representable in JSON
    z += "null";
    return;
  }
  char puffer[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(puffer, puffer + sizeof puffer, d, std::chars_format::scientific);
    std::string s(puffer, r.ptr);
    // e-07 -> e-7, as the other side's writers do
    const auto e = s.find('e');
    // to_chars pads exponents to two digits. For 1e-7 it gives "1e-07": four characters from the
    // 'e' on with a '0' after the sign, so that zero goes. "1e+21" and "1e-10" stay as they are.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    z += s;
    return;
  }
  r = std::to_chars(puffer, puffer + sizeof puffer, d, std::chars_format::fixed);
  z.append(puffer, r.ptr);
}

// A template, so that both Json and JsonSortiert are written by the same code; members come out in
// the iteration order of the given type. It recurses once per nesting level.
template <class J>
void schreibe(const J& w, std::string& z) {
  switch (w.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      z += "null";
      break;
    case nlohmann::json::value_t::boolean:
      z += w.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      z += std::to_string(w.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      z += std::to_string(w.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      zahl(w.template get<double>(), z);
      break;
    case nlohmann::json::value_t::string:
      SchreibeJsonText(w.template get_ref<const std::string&>(), z);
      break;
    // JSON has no form for raw bytes, so they are written like null.
    case nlohmann::json::value_t::binary:
      z += "null";
      break;
    case nlohmann::json::value_t::array: {
      z += '[';
      bool erst = true;
      for (const auto& e : w) {
        if (!erst) z += ',';
        erst = false;
        schreibe(e, z);
      }
      z += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      z += '{';
      bool erst = true;
      for (auto it = w.begin(); it != w.end(); ++it) {
        if (!erst) z += ',';
        erst = false;
        SchreibeJsonText(it.key(), z);
        z += ':';
        schreibe(it.value(), z);
      }
      z += '}';
      break;
    }
  }
}

}  // namespace

// Appends s in quotes to z; s must not point into z, since appending can move the buffer. Valid
// multi-byte characters are copied unescaped.
void SchreibeJsonText(std::string_view s, std::string& z) {
  z += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          z += "\\\"";
          break;
        case '\\':
          z += "\\\\";
          break;
        case '\n':
          z += "\\n";
          break;
        case '\r':
          z += "\\r";
          break;
        case '\t':
          z += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          z += "\\u00";
          z += kHex[c >> 4];
          z += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            z += "\\u00";
            z += kHex[c >> 4];
            z += kHex[c & 0xF];
          } else {
            z += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const Zeichen zc = DekodiereUtf8(s);
    // An undecodable sequence becomes the replacement character, and reading goes on after laenge
    // bytes. The loop ends only because laenge is at least 1 here too.
    if (!zc.gueltig) {
      z += "\\ufffd";
    } else if (zc.cp == 0x2028) {
      z += "\\u2028";
    } else if (zc.cp == 0x2029) {
      z += "\\u2029";
    } else {
      z.append(s.substr(0, zc.laenge));
    }
    s.remove_prefix(zc.laenge);
  }
  z += '"';
}

std::string SchreibeJson(const Json& wert) {
  std::string z;
  schreibe(wert, z);
  return z;
}

std::string SchreibeJson(const JsonSortiert& wert) {
  std::string z;
  schreibe(wert, z);
  return z;
}

// An empty w leaves o untouched, including a value already stored under k.
void SetzeWennNichtLeer(Json& o, const char* k, const std::string& w) {
  if (!w.empty()) o[k] = w;
}

namespace {

// Builds the value from the parser's events. nlohmann's own builder looks every key up in the
// ordered object, a linear search per key; here an object past a few keys gets a hash index. The
// depth check comes before anything is built, and the parser itself keeps no recursion.
class Bauer {
 public:
  using Objekt = Json::object_t;

  // Complete only when sax_parse returned true; after a failure it may hold a partly built tree.
  Json ergebnis;

  bool null() { return blatt(nullptr); }
  bool boolean(bool w) { return blatt(w); }
  bool number_integer(Json::number_integer_t w) { return blatt(w); }
  bool number_unsigned(Json::number_unsigned_t w) { return blatt(w); }
  bool number_float(Json::number_float_t w, const std::string&) { return blatt(w); }
  bool string(std::string& w) { return blatt(std::move(w)); }
  bool binary(Json::binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t) { return oeffne(Json::object()); }
  // Kept until the event for the value arrives, when lege uses it up.
  bool key(std::string& k) {
    stapel_.back().schluessel = std::move(k);
    return true;
  }
  bool end_object() { return schliesse(); }
  bool start_array(std::size_t) { return oeffne(Json::array()); }
  bool end_array() { return schliesse(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static constexpr std::size_t kOhneIndex = 8;

  // One container that is still open; the innermost is at the back of the stack.
  struct Ebene {
    Json* wert;
    std::string schluessel;
    std::unordered_map<std::string, std::size_t> index;  // key -> place, once past kOhneIndex
  };

  bool oeffne(Json&& leer) {
    // Returning false makes the parser stop. Only open containers count, so a plain value inside
    // the deepest allowed array is still accepted.
    if (stapel_.size() >= kJsonTiefeMax) return false;
    Json* w = lege(std::move(leer));
    // The parent grows only after this child is closed, so the pointer stays valid meanwhile.
    stapel_.push_back({w, {}, {}});
    return true;
  }
  bool schliesse() {
    stapel_.pop_back();
    return true;
  }
  bool blatt(Json&& w) {
    lege(std::move(w));
    return true;
  }

  // Puts a value where the parser currently is: as the root, at the end of the open array, or
  // under the pending key. A repeated key overwrites the earlier value but keeps its place, so
  // {"a":1,"b":2,"a":3} gives a=3, then b=2. The returned pointer is what oeffne stores for a new
  // container.
  Json* lege(Json&& w) {
    if (stapel_.empty()) {
      ergebnis = std::move(w);
      return &ergebnis;
    }
    Ebene& e = stapel_.back();
    if (e.wert->is_array()) {
      auto& a = e.wert->get_ref<Json::array_t&>();
      a.push_back(std::move(w));
      return &a.back();
    }
    // Works on the underlying list, because the ordered object's own insert would search all keys
    // again.
    auto& liste = static_cast<Objekt::Container&>(e.wert->get_ref<Objekt&>());
    if (liste.size() < kOhneIndex) {
      for (auto& [k, v] : liste)
        if (k == e.schluessel) {
          v = std::move(w);
          return &v;
        }
    } else {
      // Runs when the ninth member arrives: the eight present get places 0 to 7. From then on each
      // new key is entered with the current size as its place, so index and list stay in step.
      if (e.index.empty())
        for (std::size_t i = 0; i < liste.size(); ++i) e.index.emplace(liste[i].first, i);
      // Copies the key, as it is still needed for the list below.
      const auto [it, neu] = e.index.emplace(e.schluessel, liste.size());
      if (!neu) {
        liste[it->second].second = std::move(w);
        return &liste[it->second].second;
      }
    }
    liste.emplace_back(std::move(e.schluessel), std::move(w));
    return &liste.back().second;
  }

  std::vector<Ebene> stapel_;
};

}  // namespace

std::optional<Json> LiesJson(std::string_view text) {
  const std::string sauber = GueltigesUtf8(text);
  Bauer bauer;
  // The flag true demands that nothing but white space follows the value; false makes comments an
  // error.
  if (!Json::sax_parse(sauber, &bauer, Json::input_format_t::json, true, false))
    return std::nullopt;
  return std::move(bauer.ergebnis);
}

// Runs through to the end on purpose: when several keys match, the last one wins. Once ok_ is
// false nothing is found, so later Feld calls change nothing.
const Json* Leser::Finde(std::string_view k) const {
  if (!ok_) return nullptr;
  const Json* treffer = nullptr;
  for (auto it = wert_->begin(); it != wert_->end(); ++it)
    if (GleichOhneGross(it.key(), k)) treffer = &it.value();
  return treffer;
}

Leser& Leser::Feld(std::string_view k, std::string& ziel) {
  const Json* w = Finde(k);
  // An absent field and an explicit null both keep the caller's default and are no error.
  if (!w || w->is_null()) return *this;
  if (!w->is_string()) return falsch();
  ziel = w->get<std::string>();
  return *this;
}

Leser& Leser::Feld(std::string_view k, bool& ziel) {
  const Json* w = Finde(k);
  if (!w || w->is_null()) return *this;
  if (!w->is_boolean()) return falsch();
  ziel = w->get<bool>();
  return *this;
}

Leser& Leser::Feld(std::string_view k, double& ziel) {
  const Json* w = Finde(k);
  if (!w || w->is_null()) return *this;
  // Integers are accepted as well, so 3 arrives as 3.0.
  if (!w->is_number()) return falsch();
  ziel = w->get<double>();
  if (!std::isfinite(ziel)) return falsch();
  return *this;
}

Leser& Leser::Feld(std::string_view k, Json& ziel) {
  const Json* w = Finde(k);
  // Takes any type; unlike the typed overloads, an explicit null is copied and replaces the old
  // value.
  if (w) ziel = *w;
  return *this;
}

Leser& Leser::Feld(std::string_view k, std::vector<std::string>& ziel) {
  const Json* w = Finde(k);
  if (!w || w->is_null()) return *this;
  if (!w->is_array()) return falsch();
  // Collected aside first, so that ["a",1] fails without leaving half a list in ziel.
  std::vector<std::string> neu;
  for (const auto& e : *w) {
    if (!e.is_string()) return falsch();
    neu.push_back(e.get<std::string>());
  }
  ziel = std::move(neu);
  return *this;
}

bool Leser::ganz(const Json& w, long double min, long double max) {
  // Must come before the next test, because is_number_integer is also true for unsigned values;
  // those above the int64 range would turn negative there.
  if (w.is_number_unsigned()) return static_cast<long double>(w.get<std::uint64_t>()) <= max;
  if (w.is_number_integer()) {
    const auto v = static_cast<long double>(w.get<std::int64_t>());
    return v >= min && v <= max;
  }
  return false;  // texts, fractions and numbers beyond 64 bits do not fit an integer field
}

}  // namespace quenza::basis
