#pragma once
// The narrow WebRTC facade the session builds on: a peer connection that only answers
// (`Verbindung`) and the data channels the other side opens (`Kanal`). No stack type leaks
// through here; the session and its tests see only these interfaces.
//
// Delivery: every handler runs on a task of the facade, never on the stack's own threads.
// A connection's events (candidates, end of gathering, state changes, new channels) arrive
// one at a time and in order; each channel's events (open, messages, low water, closed)
// likewise, on a task of that channel. Handlers may block and may call anything here,
// including `Schliesse`. After `Schliesse` no further handler of that object is called.
// A channel whose handler falls more than `kEmpfangGrenze` behind is closed with a log line;
// its `zu` runs after the handler has caught up, and what was still waiting is dropped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basis/ergebnis.h"
#include "basis/json.h"

namespace quenza::rtc {

using basis::Ergebnis;

// One entry of the ICE server list (credential used as a password).
struct IceServer {
  std::vector<std::string> urls;
  std::string benutzer;
  std::string passwort;
};

// The ICE timers: no traffic for `getrennt` makes the connection disconnected, for
// `gescheitert` failed; checks and keep-alives run every `keepalive`.
struct IceZeiten {
  std::chrono::milliseconds getrennt{8000};
  std::chrono::milliseconds gescheitert{25000};
  std::chrono::milliseconds keepalive{2000};
};

struct Konfiguration {
  std::vector<IceServer> server;
  IceZeiten zeiten;
};

// RTCSessionDescriptionInit: {"type","sdp"}.
struct Beschreibung {
  std::string typ;  // "offer", "answer", "pranswer", "rollback"
  std::string sdp;
};

// RTCIceCandidateInit: {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}.
struct Kandidat {
  std::string candidate;  // the attribute line without "a=", e.g. "candidate:1 1 udp ..."
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// The selected candidate pair: types with the standard names host, srflx, prflx, relay.
struct Paar {
  std::string lokal;
  std::string entfernt;
  bool Relais() const { return lokal == "relay" || entfernt == "relay"; }
};

// RTCPeerConnectionState.
enum class Zustand { Neu, Verbindet, Verbunden, Getrennt, Gescheitert, Geschlossen };
// RTCDataChannelState.
enum class KanalZustand { Verbindet, Offen, Schliesst, Geschlossen };

std::string_view Name(Zustand z);       // "new", "connecting", ...
std::string_view Name(KanalZustand z);  // "connecting", "open", "closing", "closed"

// The standard JSON forms, read with the program's rules (keys without regard to case, wrong
// types make the whole record unreadable). Null and missing optional keys read as absent.
std::optional<Beschreibung> BeschreibungAusJson(const basis::Json& j);
basis::Json ZuJson(const Beschreibung& b);
std::optional<Kandidat> KandidatAusJson(const basis::Json& j);
basis::Json ZuJson(const Kandidat& k);  // absent optionals are written as null

// The send queue of a channel holds at most this much; a send past it fails (and the channel
// stays open).
inline constexpr std::uint64_t kSendepufferGrenze = 16 * 1024 * 1024;

// The largest message the stack sends or takes (its SCTP transport's limit, also what it
// announces as a=max-message-size); the stack would close the channel on a larger one.
inline constexpr std::size_t kNachrichtGrenze = 256 * 1024;

// What a peer takes that announces no a=max-message-size (RFC 8841).
inline constexpr std::size_t kNachrichtGrenzeOhneAngabe = 64 * 1024;

// The send limit an offer sets: its first data section's a=max-message-size, 64 KiB without
// one, our own limit for 0 ("any size") or anything above it. Nothing (our own limit) when the
// offer has no data section.
std::size_t NachrichtGrenzeAus(std::string_view sdp);

// Messages that wait for a channel's handler hold at most this much, counting each message's
// payload plus `kEmpfangJeNachricht`; the channel is closed instead of queueing past it (a peer
// may send faster than the session takes it, and the stack has no flow control upwards).
inline constexpr std::uint64_t kEmpfangGrenze = 16 * 1024 * 1024;
inline constexpr std::uint64_t kEmpfangJeNachricht = 64;

// Where a channel's sent bytes are, beyond `Gepuffert`: on the network and not yet acknowledged
// (`imFlug`), and how many the peer has acknowledged since the channel opened (`bestaetigt`,
// never falls). `rtt` is the connection's smoothed round trip, 0 while unknown.
struct Sendestand {
  std::uint64_t imFlug = 0;
  std::uint64_t bestaetigt = 0;
  std::chrono::milliseconds rtt{0};
};

struct KanalHandler {
  std::function<void()> offen;
  // Payload bytes; `binaer` tells a binary message from a text message.
  std::function<void(std::string daten, bool binaer)> nachricht;
  // The buffered amount fell from above the low-water mark to at or below it.
  std::function<void()> wenig;
  std::function<void()> zu;
};

class Kanal {
 public:
  virtual ~Kanal() = default;
  virtual const std::string& Label() const = 0;
  // Sets the handlers; events that came before wait for them (none are lost).
  virtual void Beobachte(KanalHandler h) = 0;
  // Sends one message; an error when the channel is not open, the message is larger than
  // `Grenze()` or the queue is full (the channel stays open in each case).
  virtual Ergebnis<void> Sende(std::string_view daten, bool binaer) = 0;
  // Sends several messages in order with one hand-over to the stack (a file's frames), where
  // `Sende` takes one per message. Stops at the first failure and returns its error; the ones
  // before it have gone out. A message larger than `Grenze()` fails before any goes out.
  virtual Ergebnis<void> SendeAlle(std::span<const std::string_view> nachrichten, bool binaer) {
    for (const auto d : nachrichten)
      if (d.size() > Grenze()) return basis::Fehler("Die Nachricht ist zu groß für den Kanal.");
    for (const auto d : nachrichten)
      if (auto r = Sende(d, binaer); !r.ok()) return r;
    return {};
  }
  // The largest message `Sende` takes: the smaller of `kNachrichtGrenze` and what the peer
  // announced in its offer (the stack would close the channel on a larger one).
  virtual std::size_t Grenze() const { return kNachrichtGrenze; }
  Ergebnis<void> SendeText(std::string_view text) { return Sende(text, false); }
  Ergebnis<void> SendeBinaer(std::span<const std::uint8_t> daten) {
    return Sende(std::string_view(reinterpret_cast<const char*>(daten.data()), daten.size()), true);
  }
  // Bytes queued for sending and not yet handed to the network (bufferedAmount: the channel's
  // own queue and the transport's send buffer for this channel); never blocks on the stack.
  virtual std::uint64_t Gepuffert() const = 0;
  // What the peer has done with this channel's bytes so far (zeros where the stack tells nothing).
  virtual Sendestand Stand() const { return {}; }
  // bufferedAmountLowThreshold; 0 until set.
  virtual void SetzeUntergrenze(std::uint64_t bytes) = 0;
  virtual std::uint64_t Untergrenze() const = 0;
  virtual KanalZustand Bereitschaft() const = 0;  // readyState
  virtual void Schliesse() = 0;
};

struct VerbindungsHandler {
  std::function<void(const Kandidat&)> kandidat;
  std::function<void()> kandidatenEnde;  // gathering is complete
  std::function<void(Zustand)> zustand;
  std::function<void(std::shared_ptr<Kanal>)> kanal;  // opened by the remote side
};

class Verbindung {
 public:
  virtual ~Verbindung() = default;
  // Sets the handlers; events that came before wait for them (none are lost).
  virtual void Beobachte(VerbindungsHandler h) = 0;
  virtual Ergebnis<void> SetzeEntfernt(const Beschreibung& angebot) = 0;
  virtual Ergebnis<Beschreibung> ErzeugeAntwort() = 0;
  // Starts candidate gathering.
  virtual Ergebnis<void> SetzeLokal(const Beschreibung& antwort) = 0;
  virtual std::optional<Beschreibung> Lokal() const = 0;
  virtual std::optional<Beschreibung> Entfernt() const = 0;
  virtual Ergebnis<void> FuegeHinzu(const Kandidat& k) = 0;
  // The selected pair of the ICE transport; an error when there is none (yet).
  virtual Ergebnis<Paar> GewaehltesPaar() = 0;
  virtual Zustand Stand() const = 0;  // connectionState
  // Closes the connection and its channels; safe from any thread and any handler.
  virtual void Schliesse() = 0;
};

// Makes connections; the session gets one from start-up (the real stack or the fake).
class Fabrik {
 public:
  virtual ~Fabrik() = default;
  virtual Ergebnis<std::shared_ptr<Verbindung>> Neu(const Konfiguration& k) = 0;
};

}  // namespace quenza::rtc
