#pragma once
// An in-memory stand-in for the WebRTC stack, for session tests. The session sees the same
// `Verbindung`/`Kanal` interfaces and gets its events the same way (in order, on a task of
// the facade); the test plays the technician: it opens channels by label, sends messages,
// moves the connection state, reads what the session sent and sets the buffered amount.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/reihe.h"
#include "rtc/rtc.h"

namespace quenza::rtc {

struct Nachricht {
  std::string daten;
  bool binaer = false;
  bool operator==(const Nachricht&) const = default;
};

class FalscherKanal final : public Kanal {
 public:
  // `grenze` is the send limit the connection read from the offer.
  explicit FalscherKanal(std::string label, std::size_t grenze = kNachrichtGrenze);
  ~FalscherKanal() override;

  // --- The technician's side.
  void Oeffne();  // readyState "open", the session's `offen` runs
  // A message for the session; past `kEmpfangGrenze` waiting the channel closes, as the real one.
  void Empfange(std::string daten, bool binaer = false);
  void SchliesseVonDort();  // readyState "closed", the session's `zu` runs
  // Sets the buffered amount; falling from above the low-water mark to at or below it runs
  // the session's `wenig`.
  void SetzeGepuffert(std::uint64_t bytes);
  // What the stack would report beyond the buffered amount: in flight, acknowledged, round trip.
  void SetzeStand(Sendestand s);
  // When on, every successful send adds its size to the buffered amount (off by default).
  void PuffereSendungen(bool an);
  std::vector<Nachricht> Gesendet() const;
  std::vector<Nachricht> NimmGesendet();  // and forget them
  // Waits until at least n messages have been sent (counting since the last `NimmGesendet`);
  // false after the time limit.
  bool WarteAufGesendet(std::size_t n, std::chrono::milliseconds frist = std::chrono::seconds(5));
  bool VonHierGeschlossen() const;
  // Waits until every event so far has reached the session's handlers and they returned.
  void WarteBisZugestellt();

  // --- Kanal (the session's side).
  const std::string& Label() const override { return label_; }
  void Beobachte(KanalHandler h) override;
  Ergebnis<void> Sende(std::string_view daten, bool binaer) override;
  std::size_t Grenze() const override { return sendeGrenze_; }
  std::uint64_t Gepuffert() const override;
  Sendestand Stand() const override;
  void SetzeUntergrenze(std::uint64_t bytes) override;
  std::uint64_t Untergrenze() const override;
  KanalZustand Bereitschaft() const override;
  void Schliesse() override;

  // The connection closes its channels without running their handlers.
  void schliesseStill();

 private:
  void lege(std::function<void(const KanalHandler&)> f);
  void setzePufferUnterM(std::uint64_t n, std::unique_lock<std::mutex>& l);

  const std::string label_;
  const std::size_t sendeGrenze_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<const KanalHandler> handler_;
  KanalZustand stand_ = KanalZustand::Verbindet;
  std::uint64_t gepuffert_ = 0;
  Sendestand sendestand_;
  std::uint64_t grenze_ = 0;
  bool puffern_ = false;
  bool vonHier_ = false;
  std::uint64_t wartend_ = 0;
  bool uebergelaufen_ = false;
  std::vector<Nachricht> gesendet_;
  reihe reihe_;
};

class FalscheVerbindung final : public Verbindung {
 public:
  explicit FalscheVerbindung(Konfiguration k);
  ~FalscheVerbindung() override;

  // --- The technician's side.
  const Konfiguration& konfiguration() const { return k_; }
  // The technician creates a channel: the session's `kanal` runs with it (state "connecting").
  // Its send limit comes from the offer's SDP as with the real stack (`NachrichtGrenzeAus`).
  std::shared_ptr<FalscherKanal> OeffneKanal(const std::string& label);
  void SetzeZustand(Zustand z);  // the session's `zustand` runs
  void MeldeKandidat(const Kandidat& k);
  void MeldeKandidatenEnde();
  // What `GewaehltesPaar` answers; none gives an error.
  void SetzePaar(std::optional<Paar> p);
  // While held, `GewaehltesPaar` waits (a slow stats query); `WarteAufPaarFrage` waits until
  // the session is inside it.
  void HaltePaar(bool halten);
  bool WarteAufPaarFrage(std::chrono::milliseconds frist = std::chrono::seconds(5));
  // Makes the next calls of these steps fail with the given text (empty: succeed).
  void SetzeFehler(std::string beiEntfernt, std::string beiAntwort = {}, std::string beiLokal = {});
  // The SDP the answer carries (default: a minimal answer with a SHA-256 fingerprint).
  void SetzeAntwortSdp(std::string sdp);
  std::vector<Kandidat> Hinzugefuegt() const;  // candidates the session added
  bool Geschlossen() const;
  void WarteBisZugestellt();

  // --- Verbindung (the session's side).
  void Beobachte(VerbindungsHandler h) override;
  Ergebnis<void> SetzeEntfernt(const Beschreibung& angebot) override;
  Ergebnis<Beschreibung> ErzeugeAntwort() override;
  Ergebnis<void> SetzeLokal(const Beschreibung& antwort) override;
  std::optional<Beschreibung> Lokal() const override;
  std::optional<Beschreibung> Entfernt() const override;
  Ergebnis<void> FuegeHinzu(const Kandidat& k) override;
  Ergebnis<Paar> GewaehltesPaar() override;
  Zustand Stand() const override;
  void Schliesse() override;

 private:
  void lege(std::function<void(const VerbindungsHandler&)> f);

  const Konfiguration k_;
  mutable std::mutex m_;
  std::shared_ptr<const VerbindungsHandler> handler_;
  Zustand stand_ = Zustand::Neu;
  bool geschlossen_ = false;
  std::optional<Paar> paar_;
  std::condition_variable paarCv_;
  bool paarHalten_ = false;
  int paarFragen_ = 0;  // calls waiting in `GewaehltesPaar`
  std::string fehlerEntfernt_, fehlerAntwort_, fehlerLokal_;
  std::string antwortSdp_;
  std::optional<Beschreibung> lokal_, entfernt_;
  std::size_t grenze_ = kNachrichtGrenze;
  std::vector<Kandidat> hinzugefuegt_;
  std::vector<std::shared_ptr<FalscherKanal>> kanaele_;
  reihe reihe_;
};

class FalscheFabrik final : public Fabrik {
 public:
  Ergebnis<std::shared_ptr<Verbindung>> Neu(const Konfiguration& k) override;

  // Makes `Neu` fail with this text (empty: succeed).
  void SetzeFehler(std::string text);
  std::vector<std::shared_ptr<FalscheVerbindung>> Verbindungen() const;
  // The newest connection, waiting up to `frist` for one to be made after `schonDa` others.
  std::shared_ptr<FalscheVerbindung> WarteAufVerbindung(
      std::size_t schonDa = 0, std::chrono::milliseconds frist = std::chrono::seconds(5));

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string fehler_;
  std::vector<std::shared_ptr<FalscheVerbindung>> verbindungen_;
};

}  // namespace quenza::rtc
