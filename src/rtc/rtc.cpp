#include "rtc/rtc.h"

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
  j["sdpMid"] = k.sdpMid ? Json(*k.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = k.sdpMLineIndex ? Json(*k.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = k.usernameFragment ? Json(*k.usernameFragment) : Json(nullptr);
  return j;
}

}  // namespace quenza::rtc
