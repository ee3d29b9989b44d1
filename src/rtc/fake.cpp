#include "rtc/fake.h"

#include <utility>

#include "basis/protokoll.h"

namespace quenza::rtc {

using basis::Fehler;

namespace {

constexpr const char* kAntwortSdp =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:fake\r\n"
    "a=ice-pwd:fakefakefakefakefakefake\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
    "EE:FF\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n";

}  // namespace

// ---------------------------------------------------------------- FalscherKanal

FalscherKanal::FalscherKanal(std::string label, std::size_t grenze)
    : label_(std::move(label)), sendeGrenze_(grenze) {}

// Drops waiting events, which hold a bare `this`. `reihe_` is the last member and so is destroyed
// first, joining its thread while the mutex and handlers still exist.
FalscherKanal::~FalscherKanal() {
  reihe_.halte();
}

// Looks up the handlers when the event runs, not when it is posted, so events from before
// `Beobachte` find them. The shared pointer keeps them alive if they are replaced meanwhile, and
// calling them without `m_` lets a handler call back into the channel.
void FalscherKanal::lege(std::function<void(const KanalHandler&)> f) {
  reihe_.lege([this, f = std::move(f)] {
    std::shared_ptr<const KanalHandler> h;
    {
      std::lock_guard l(m_);
      h = handler_;
    }
    if (h) f(*h);
  });
}

void FalscherKanal::Oeffne() {
  {
    std::lock_guard l(m_);
    // Opens just once, and not after a close.
    if (stand_ != KanalZustand::Verbindet) return;
    stand_ = KanalZustand::Offen;
  }
  lege([](const KanalHandler& h) {
    if (h.offen) h.offen();
  });
}

void FalscherKanal::Empfange(std::string daten, bool binaer) {
  // The bytes plus a fixed charge per message count as waiting until the handler is about to run.
  const std::uint64_t last = daten.size() + kEmpfangJeNachricht;
  bool jetztVoll = false;
  {
    std::lock_guard l(m_);
    if (uebergelaufen_) return;
    // Landing exactly on the limit still fits. Past it the flag stays set: this message and later
    // ones are dropped.
    if (wartend_ + last > kEmpfangGrenze)
      jetztVoll = uebergelaufen_ = true;
    else
      wartend_ += last;
  }
  if (jetztVoll) {
    basis::Protokollf(
        "Kanal %s: mehr als %llu Bytes warten auf Verarbeitung, der Kanal wird geschlossen.",
        label_.c_str(), static_cast<unsigned long long>(kEmpfangGrenze));
    // `zu` queues behind the messages still waiting, but those skip their handler once the flag is
    // set, so the session gets no more data before it.
    return SchliesseVonDort();
  }
  lege([this, last, daten = std::move(daten), binaer](const KanalHandler& h) mutable {
    {
      std::lock_guard l(m_);
      wartend_ -= last;
      if (uebergelaufen_) return;  // dropped: the channel is closing
    }
    if (h.nachricht) h.nachricht(std::move(daten), binaer);
  });
}

void FalscherKanal::SchliesseVonDort() {
  {
    std::lock_guard l(m_);
    // Keeps `zu` from running twice, or after the session itself has closed the channel.
    if (stand_ == KanalZustand::Geschlossen) return;
    stand_ = KanalZustand::Geschlossen;
    cv_.notify_all();
  }
  lege([](const KanalHandler& h) {
    if (h.zu) h.zu();
  });
}

// Takes the lock held and gives it back released, so callers must not touch guarded state
// afterwards. `wenig` needs a crossing: with a mark of 100, going from 150 to 100 reports, going
// from 100 to 50 does not.
void FalscherKanal::setzePufferUnterM(std::uint64_t n, std::unique_lock<std::mutex>& l) {
  bool wenig = gepuffert_ > grenze_ && n <= grenze_;
  gepuffert_ = n;
  cv_.notify_all();
  l.unlock();
  if (wenig)
    lege([](const KanalHandler& h) {
      if (h.wenig) h.wenig();
    });
}

void FalscherKanal::SetzeGepuffert(std::uint64_t bytes) {
  std::unique_lock l(m_);
  setzePufferUnterM(bytes, l);
}

void FalscherKanal::PuffereSendungen(bool an) {
  std::lock_guard l(m_);
  puffern_ = an;
}

std::vector<Nachricht> FalscherKanal::Gesendet() const {
  std::lock_guard l(m_);
  return gesendet_;
}

std::vector<Nachricht> FalscherKanal::NimmGesendet() {
  std::lock_guard l(m_);
  return std::exchange(gesendet_, {});
}

// Looks at the number of messages alone: closing the channel wakes it but does not end the wait
// early.
bool FalscherKanal::WarteAufGesendet(std::size_t n, std::chrono::milliseconds frist) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, frist, [&] { return gesendet_.size() >= n; });
}

bool FalscherKanal::VonHierGeschlossen() const {
  std::lock_guard l(m_);
  return vonHier_;
}

void FalscherKanal::WarteBisZugestellt() {
  reihe_.warteBisLeer();
}

// The handlers must be in place before the queue starts, or the first events would find none and
// be lost. A second call replaces them for events that have not run yet.
void FalscherKanal::Beobachte(KanalHandler h) {
  {
    std::lock_guard l(m_);
    handler_ = std::make_shared<const KanalHandler>(std::move(h));
  }
  reihe_.starte();
}

// A refused message is not recorded. The buffer check also applies while `PuffereSendungen` is
// off, so a test can provoke a full buffer with `SetzeGepuffert` alone.
Ergebnis<void> FalscherKanal::Sende(std::string_view daten, bool binaer) {
  std::unique_lock l(m_);
  if (stand_ != KanalZustand::Offen) return Fehler("Der Kanal ist nicht offen.");
  if (daten.size() > sendeGrenze_) return Fehler("Die Nachricht ist zu groß für den Kanal.");
  if (gepuffert_ + daten.size() > kSendepufferGrenze)
    return Fehler("Der Sendepuffer des Kanals ist voll.");
  gesendet_.push_back(Nachricht{std::string(daten), binaer});
  cv_.notify_all();
  // Releases the lock, so nothing but the return may follow.
  if (puffern_) setzePufferUnterM(gepuffert_ + daten.size(), l);
  return {};
}

std::uint64_t FalscherKanal::Gepuffert() const {
  std::lock_guard l(m_);
  return gepuffert_;
}

void FalscherKanal::SetzeStand(Sendestand s) {
  std::lock_guard l(m_);
  sendestand_ = s;
}

Sendestand FalscherKanal::Stand() const {
  std::lock_guard l(m_);
  return sendestand_;
}

// Does not report `wenig` itself, even if the new mark lies above the buffered amount; the next
// change is measured against it.
void FalscherKanal::SetzeUntergrenze(std::uint64_t bytes) {
  std::lock_guard l(m_);
  grenze_ = bytes;
}

std::uint64_t FalscherKanal::Untergrenze() const {
  std::lock_guard l(m_);
  return grenze_;
}

KanalZustand FalscherKanal::Bereitschaft() const {
  std::lock_guard l(m_);
  return stand_;
}

void FalscherKanal::Schliesse() {
  // Stopping the queue first means no `zu` follows. A handler already running finishes, and it may
  // be the one calling this.
  reihe_.halte();
  std::lock_guard l(m_);
  vonHier_ = true;
  stand_ = KanalZustand::Geschlossen;
  cv_.notify_all();
}

void FalscherKanal::schliesseStill() {
  reihe_.halte();
  std::lock_guard l(m_);
  stand_ = KanalZustand::Geschlossen;
  cv_.notify_all();
}

// ---------------------------------------------------------------- FalscheVerbindung

FalscheVerbindung::FalscheVerbindung(Konfiguration k)
    : k_(std::move(k)), antwortSdp_(kAntwortSdp) {}

FalscheVerbindung::~FalscheVerbindung() {
  reihe_.halte();
}

void FalscheVerbindung::lege(std::function<void(const VerbindungsHandler&)> f) {
  reihe_.lege([this, f = std::move(f)] {
    std::shared_ptr<const VerbindungsHandler> h;
    {
      std::lock_guard l(m_);
      h = handler_;
    }
    if (h) f(*h);
  });
}

std::shared_ptr<FalscherKanal> FalscheVerbindung::OeffneKanal(const std::string& label) {
  std::shared_ptr<FalscherKanal> k;
  {
    // The closed check and the entry in the list share one lock with `Schliesse`: a channel is
    // either in the list it closes or sees the flag here. In the second case the caller gets a
    // closed channel and the session hears nothing.
    std::lock_guard l(m_);
    k = std::make_shared<FalscherKanal>(label, grenze_);
    if (geschlossen_) {
      k->schliesseStill();
      return k;
    }
    kanaele_.push_back(k);
  }
  // The captured pointer keeps the channel alive until the session has seen it.
  lege([k](const VerbindungsHandler& h) {
    if (h.kanal) h.kanal(k);
  });
  return k;
}

void FalscheVerbindung::SetzeZustand(Zustand z) {
  {
    std::lock_guard l(m_);
    if (geschlossen_) return;
    stand_ = z;
  }
  lege([z](const VerbindungsHandler& h) {
    if (h.zustand) h.zustand(z);
  });
}

void FalscheVerbindung::MeldeKandidat(const Kandidat& k) {
  lege([k](const VerbindungsHandler& h) {
    if (h.kandidat) h.kandidat(k);
  });
}

void FalscheVerbindung::MeldeKandidatenEnde() {
  lege([](const VerbindungsHandler& h) {
    if (h.kandidatenEnde) h.kandidatenEnde();
  });
}

void FalscheVerbindung::SetzePaar(std::optional<Paar> p) {
  std::lock_guard l(m_);
  paar_ = std::move(p);
}

// Replaces all three texts, so an argument left out clears an earlier error. A text stays in force
// until the next call.
void FalscheVerbindung::SetzeFehler(std::string beiEntfernt, std::string beiAntwort,
                                    std::string beiLokal) {
  std::lock_guard l(m_);
  fehlerEntfernt_ = std::move(beiEntfernt);
  fehlerAntwort_ = std::move(beiAntwort);
  fehlerLokal_ = std::move(beiLokal);
}

void FalscheVerbindung::SetzeAntwortSdp(std::string sdp) {
  std::lock_guard l(m_);
  antwortSdp_ = std::move(sdp);
}

std::vector<Kandidat> FalscheVerbindung::Hinzugefuegt() const {
  std::lock_guard l(m_);
  return hinzugefuegt_;
}

bool FalscheVerbindung::Geschlossen() const {
  std::lock_guard l(m_);
  return geschlossen_;
}

void FalscheVerbindung::WarteBisZugestellt() {
  reihe_.warteBisLeer();
}

void FalscheVerbindung::Beobachte(VerbindungsHandler h) {
  {
    std::lock_guard l(m_);
    handler_ = std::make_shared<const VerbindungsHandler>(std::move(h));
  }
  reihe_.starte();
}

Ergebnis<void> FalscheVerbindung::SetzeEntfernt(const Beschreibung& angebot) {
  std::lock_guard l(m_);
  if (!fehlerEntfernt_.empty()) return Fehler(fehlerEntfernt_);
  if (angebot.typ != "offer") return Fehler("Erwartet war ein Angebot.");
  entfernt_ = angebot;
  // Applies to channels opened from now on; existing ones keep the limit they were made with.
  grenze_ = NachrichtGrenzeAus(angebot.sdp);
  return {};
}

// Does not store the answer: `Lokal` stays empty until the session passes it to `SetzeLokal`.
Ergebnis<Beschreibung> FalscheVerbindung::ErzeugeAntwort() {
  std::lock_guard l(m_);
  if (!fehlerAntwort_.empty()) return Fehler(fehlerAntwort_);
  if (!entfernt_) return Fehler("Es gibt noch kein Angebot.");
  return Beschreibung{"answer", antwortSdp_};
}

Ergebnis<void> FalscheVerbindung::SetzeLokal(const Beschreibung& antwort) {
  std::lock_guard l(m_);
  if (!fehlerLokal_.empty()) return Fehler(fehlerLokal_);
  lokal_ = antwort;
  return {};
}

std::optional<Beschreibung> FalscheVerbindung::Lokal() const {
  std::lock_guard l(m_);
  return lokal_;
}

std::optional<Beschreibung> FalscheVerbindung::Entfernt() const {
  std::lock_guard l(m_);
  return entfernt_;
}

Ergebnis<void> FalscheVerbindung::FuegeHinzu(const Kandidat& k) {
  std::lock_guard l(m_);
  if (geschlossen_) return Fehler("Die Verbindung ist geschlossen.");
  if (!entfernt_) return Fehler("Es gibt noch kein Angebot.");
  hinzugefuegt_.push_back(k);
  return {};
}

void FalscheVerbindung::HaltePaar(bool halten) {
  {
    std::lock_guard l(m_);
    paarHalten_ = halten;
  }
  paarCv_.notify_all();
}

bool FalscheVerbindung::WarteAufPaarFrage(std::chrono::milliseconds frist) {
  std::unique_lock l(m_);
  return paarCv_.wait_for(l, frist, [&] { return paarFragen_ > 0; });
}

Ergebnis<Paar> FalscheVerbindung::GewaehltesPaar() {
  std::unique_lock l(m_);
  // The counter goes up before the wait, so `WarteAufPaarFrage` can see a held call. The wait
  // releases `m_`, which lets the test change the pair meanwhile; the value at release is the one
  // returned. `Schliesse` does not end the hold, `HaltePaar(false)` must.
  ++paarFragen_;
  paarCv_.notify_all();
  paarCv_.wait(l, [&] { return !paarHalten_; });
  --paarFragen_;
  if (!paar_) return Fehler("Es ist kein Kandidatenpaar gewählt.");
  return *paar_;
}

Zustand FalscheVerbindung::Stand() const {
  std::lock_guard l(m_);
  return stand_;
}

// Reports no state change, since the queue is stopped first. Further calls do nothing.
void FalscheVerbindung::Schliesse() {
  reihe_.halte();
  std::vector<std::shared_ptr<FalscherKanal>> kanaele;
  {
    std::lock_guard l(m_);
    if (geschlossen_) return;
    geschlossen_ = true;
    stand_ = Zustand::Geschlossen;
    kanaele = kanaele_;
  }
  // Works on a copy, so that no channel is locked or emptied while `m_` is held.
  for (auto& k : kanaele) k->schliesseStill();
}

// ---------------------------------------------------------------- FalscheFabrik

Ergebnis<std::shared_ptr<Verbindung>> FalscheFabrik::Neu(const Konfiguration& k) {
  std::lock_guard l(m_);
  if (!fehler_.empty()) return Fehler(fehler_);
  // The factory keeps a reference too, so the test can reach the connection the session got, even
  // after the session lets go.
  auto v = std::make_shared<FalscheVerbindung>(k);
  verbindungen_.push_back(v);
  cv_.notify_all();
  return std::shared_ptr<Verbindung>(v);
}

void FalscheFabrik::SetzeFehler(std::string text) {
  std::lock_guard l(m_);
  fehler_ = std::move(text);
}

std::vector<std::shared_ptr<FalscheVerbindung>> FalscheFabrik::Verbindungen() const {
  std::lock_guard l(m_);
  return verbindungen_;
}

// Returns the newest one, not the one right after `schonDa`: with 0 given and two made, the
// second. Null after the time limit.
std::shared_ptr<FalscheVerbindung> FalscheFabrik::WarteAufVerbindung(
    std::size_t schonDa, std::chrono::milliseconds frist) {
  std::unique_lock l(m_);
  if (!cv_.wait_for(l, frist, [&] { return verbindungen_.size() > schonDa; })) return nullptr;
  return verbindungen_.back();
}

}  // namespace quenza::rtc
