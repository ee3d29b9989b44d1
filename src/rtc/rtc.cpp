/*
 * Translates between the connection types and their text forms. States become the names browsers
 * use, descriptions and candidates go to and from JSON, and the send limit is read from an offer's
 * SDP. The functions keep no state; parsing yields an empty optional when a field is unfit, never
 * a half-filled value.
 */
#include "rtc/rtc.h"

#include <charconv>

namespace quenza::rtc {

using basis::Json;
using basis::Leser;

std::string_view Name(Zustand z) {
  switch (z) {
    case Zustand::Neu:
      return "new";
    case Zustand::Verbindet:
      return "connecting";
    case Zustand::Verbunden:
      return "connected";
    case Zustand::Getrennt:
      return "disconnected";
    case Zustand::Gescheitert:
      return "failed";
    case Zustand::Geschlossen:
      return "closed";
  }
  return "";
}

std::string_view Name(KanalZustand z) {
  switch (z) {
    case KanalZustand::Verbindet:
      return "connecting";
    case KanalZustand::Offen:
      return "open";
    case KanalZustand::Schliesst:
      return "closing";
    case KanalZustand::Geschlossen:
      return "closed";
  }
  return "";
}

std::optional<Beschreibung> BeschreibungAusJson(const Json& j) {
  Beschreibung b;
  Leser l(j);
  l.Feld("type", b.typ).Feld("sdp", b.sdp);
  if (!l.ok()) return std::nullopt;
  return b;
}

Json ZuJson(const Beschreibung& b) {
  Json j = Json::object();
  j["type"] = b.typ;
  j["sdp"] = b.sdp;
  return j;
}

namespace {

// Null and a missing key both leave the optional empty.
template <class T>
bool liesOptional(Leser& l, std::string_view schluessel, std::optional<T>& ziel) {
  const Json* w = l.Finde(schluessel);
  if (!w || w->is_null()) return true;
  // Reads into a local first, so a value of the wrong type leaves `ziel` untouched.
  T wert{};
  l.Feld(schluessel, wert);
  if (!l.ok()) return false;
  ziel = std::move(wert);
  return true;
}

}  // namespace

std::optional<Kandidat> KandidatAusJson(const Json& j) {
  Kandidat k;
  Leser l(j);
  l.Feld("candidate", k.candidate);
  if (!l.ok() || !liesOptional(l, "sdpMid", k.sdpMid) ||
      !liesOptional(l, "sdpMLineIndex", k.sdpMLineIndex) ||
      !liesOptional(l, "usernameFragment", k.usernameFragment))
    return std::nullopt;
  return k;
}

Json ZuJson(const Kandidat& k) {
  Json j = Json::object();
  j["candidate"] = k.candidate;
  // Missing values are written as null, which `KandidatAusJson` reads back as empty.
  j["sdpMid"] = k.sdpMid ? Json(*k.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = k.sdpMLineIndex ? Json(*k.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = k.usernameFragment ? Json(*k.usernameFragment) : Json(nullptr);
  return j;
}

// Walks the lines with `\n` or `\r\n` endings and heeds the attribute only inside the data
// section. There "a=max-message-size:1000" gives 1000, provided `kNachrichtGrenze` is not smaller.
std::size_t NachrichtGrenzeAus(std::string_view sdp) {
  bool imDatenteil = false;
  while (!sdp.empty()) {
    const auto ende = sdp.find('\n');
    std::string_view zeile = sdp.substr(0, ende);
    sdp = ende == std::string_view::npos ? std::string_view() : sdp.substr(ende + 1);
    if (!zeile.empty() && zeile.back() == '\r') zeile.remove_suffix(1);
    if (zeile.starts_with("m=")) {
      if (imDatenteil) break;  // only the first data section counts, as for the stack
      imDatenteil = zeile.starts_with("m=application ");
      continue;
    }
    constexpr std::string_view kAttribut = "a=max-message-size:";
    if (!imDatenteil || !zeile.starts_with(kAttribut)) continue;
    zeile.remove_prefix(kAttribut.size());
    std::uint64_t wert = 0;
    const auto [rest, fehler] = std::from_chars(zeile.data(), zeile.data() + zeile.size(), wert);
    // A number too big for 64 bits is still a number, so it is capped like other large ones.
    if (fehler == std::errc::result_out_of_range) return kNachrichtGrenze;
    // Text that is not wholly digits, such as "12x", counts as no statement and gets the default
    // below.
    if (fehler != std::errc() || rest != zeile.data() + zeile.size()) break;
    // Zero means that the peer sets no limit, so our own applies.
    if (wert == 0 || wert > kNachrichtGrenze) return kNachrichtGrenze;
    return static_cast<std::size_t>(wert);
  }
  // `imDatenteil` is still true after either break, so this tells a data section without a usable
  // limit from an SDP without a data section.
  return imDatenteil ? kNachrichtGrenzeOhneAngabe : kNachrichtGrenze;
}

}  // namespace quenza::rtc
