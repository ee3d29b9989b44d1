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

FalscherKanal::~FalscherKanal() {
  reihe_.halte();
}

void FalscherKanal::lege(std::function<void(const KanalHandler&)> f) {
  reihe_.lege([this, f = std::move(f)] {
    std::shared_ptr<const KanalHandler> h;
    {
      basis::Gesperrt l(m_);
      h = handler_;
    }
    if (h) f(*h);
  });
}

void FalscherKanal::Oeffne() {
  {
    basis::Gesperrt l(m_);
    if (stand_ != KanalZustand::Verbindet) return;
    stand_ = KanalZustand::Offen;
  }
  lege([](const KanalHandler& h) {
    if (h.offen) h.offen();
  });
}

void FalscherKanal::Empfange(std::string daten, bool binaer) {
  const std::uint64_t last = daten.size() + kEmpfangJeNachricht;
  bool jetztVoll = false;
  {
    basis::Gesperrt l(m_);
    if (uebergelaufen_) return;
    if (wartend_ + last > kEmpfangGrenze)
      jetztVoll = uebergelaufen_ = true;
    else
      wartend_ += last;
  }
  if (jetztVoll) {
    basis::Protokollf(
        "Kanal %s: mehr als %llu Bytes warten auf Verarbeitung, der Kanal wird geschlossen.",
        label_.c_str(), static_cast<unsigned long long>(kEmpfangGrenze));
    return SchliesseVonDort();
  }
  lege([this, last, daten = std::move(daten), binaer](const KanalHandler& h) mutable {
    {
      basis::Gesperrt l(m_);
      wartend_ -= last;
      if (uebergelaufen_) return;  // dropped: the channel is closing
    }
    if (h.nachricht) h.nachricht(std::move(daten), binaer);
  });
}

void FalscherKanal::SchliesseVonDort() {
  {
    basis::Gesperrt l(m_);
    if (stand_ == KanalZustand::Geschlossen) return;
    stand_ = KanalZustand::Geschlossen;
    cv_.WeckeAlle();
  }
  lege([](const KanalHandler& h) {
    if (h.zu) h.zu();
  });
}

bool FalscherKanal::setzePuffer(std::uint64_t n) {
  const bool wenig = gepuffert_ > grenze_ && n <= grenze_;
  gepuffert_ = n;
  cv_.WeckeAlle();
  return wenig;
}

void FalscherKanal::meldeWenig() {
  lege([](const KanalHandler& h) {
    if (h.wenig) h.wenig();
  });
}

void FalscherKanal::SetzeGepuffert(std::uint64_t bytes) {
  bool wenig;
  {
    basis::Gesperrt l(m_);
    wenig = setzePuffer(bytes);
  }
  if (wenig) meldeWenig();
}

void FalscherKanal::PuffereSendungen(bool an) {
  basis::Gesperrt l(m_);
  puffern_ = an;
}

std::vector<Nachricht> FalscherKanal::Gesendet() const {
  basis::Gesperrt l(m_);
  return gesendet_;
}

std::vector<Nachricht> FalscherKanal::NimmGesendet() {
  basis::Gesperrt l(m_);
  return std::exchange(gesendet_, {});
}

bool FalscherKanal::WarteAufGesendet(std::size_t n, std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(m_);
  while (gesendet_.size() < n)
    if (!cv_.WarteBis(l, bis)) return gesendet_.size() >= n;
  return true;
}

bool FalscherKanal::VonHierGeschlossen() const {
  basis::Gesperrt l(m_);
  return vonHier_;
}

void FalscherKanal::WarteBisZugestellt() {
  reihe_.warteBisLeer();
}

void FalscherKanal::Beobachte(KanalHandler h) {
  {
    basis::Gesperrt l(m_);
    handler_ = std::make_shared<const KanalHandler>(std::move(h));
  }
  reihe_.starte();
}

Ergebnis<void> FalscherKanal::Sende(std::string_view daten, bool binaer) {
  basis::Gesperrt l(m_);
  if (stand_ != KanalZustand::Offen) return Fehler("Der Kanal ist nicht offen.");
  if (daten.size() > sendeGrenze_) return Fehler("Die Nachricht ist zu groß für den Kanal.");
  if (gepuffert_ + daten.size() > kSendepufferGrenze)
    return Fehler("Der Sendepuffer des Kanals ist voll.");
  gesendet_.push_back(Nachricht{std::string(daten), binaer});
  cv_.WeckeAlle();
  const bool wenig = puffern_ && setzePuffer(gepuffert_ + daten.size());
  l.Loese();
  if (wenig) meldeWenig();
  return {};
}

std::uint64_t FalscherKanal::Gepuffert() const {
  basis::Gesperrt l(m_);
  return gepuffert_;
}

void FalscherKanal::SetzeStand(Sendestand s) {
  basis::Gesperrt l(m_);
  sendestand_ = s;
}

Sendestand FalscherKanal::Stand() const {
  basis::Gesperrt l(m_);
  return sendestand_;
}

void FalscherKanal::SetzeUntergrenze(std::uint64_t bytes) {
  basis::Gesperrt l(m_);
  grenze_ = bytes;
}

std::uint64_t FalscherKanal::Untergrenze() const {
  basis::Gesperrt l(m_);
  return grenze_;
}

KanalZustand FalscherKanal::Bereitschaft() const {
  basis::Gesperrt l(m_);
  return stand_;
}

void FalscherKanal::Schliesse() {
  reihe_.halte();
  basis::Gesperrt l(m_);
  vonHier_ = true;
  stand_ = KanalZustand::Geschlossen;
  cv_.WeckeAlle();
}

void FalscherKanal::schliesseStill() {
  reihe_.halte();
  basis::Gesperrt l(m_);
  stand_ = KanalZustand::Geschlossen;
  cv_.WeckeAlle();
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
      basis::Gesperrt l(m_);
      h = handler_;
    }
    if (h) f(*h);
  });
}

std::shared_ptr<FalscherKanal> FalscheVerbindung::OeffneKanal(const std::string& label) {
  std::shared_ptr<FalscherKanal> k;
  {
    basis::Gesperrt l(m_);
    k = std::make_shared<FalscherKanal>(label, grenze_);
    if (geschlossen_) {
      k->schliesseStill();
      return k;
    }
    kanaele_.push_back(k);
  }
  lege([k](const VerbindungsHandler& h) {
    if (h.kanal) h.kanal(k);
  });
  return k;
}

void FalscheVerbindung::SetzeZustand(Zustand z) {
  {
    basis::Gesperrt l(m_);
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
  basis::Gesperrt l(m_);
  paar_ = std::move(p);
}

void FalscheVerbindung::SetzeFehler(std::string beiEntfernt, std::string beiAntwort,
                                    std::string beiLokal) {
  basis::Gesperrt l(m_);
  fehlerEntfernt_ = std::move(beiEntfernt);
  fehlerAntwort_ = std::move(beiAntwort);
  fehlerLokal_ = std::move(beiLokal);
}

void FalscheVerbindung::SetzeAntwortSdp(std::string sdp) {
  basis::Gesperrt l(m_);
  antwortSdp_ = std::move(sdp);
}

std::vector<Kandidat> FalscheVerbindung::Hinzugefuegt() const {
  basis::Gesperrt l(m_);
  return hinzugefuegt_;
}

bool FalscheVerbindung::Geschlossen() const {
  basis::Gesperrt l(m_);
  return geschlossen_;
}

void FalscheVerbindung::WarteBisZugestellt() {
  reihe_.warteBisLeer();
}

void FalscheVerbindung::Beobachte(VerbindungsHandler h) {
  {
    basis::Gesperrt l(m_);
    handler_ = std::make_shared<const VerbindungsHandler>(std::move(h));
  }
  reihe_.starte();
}

Ergebnis<void> FalscheVerbindung::SetzeEntfernt(const Beschreibung& angebot) {
  basis::Gesperrt l(m_);
  if (!fehlerEntfernt_.empty()) return Fehler(fehlerEntfernt_);
  if (angebot.typ != "offer") return Fehler("Erwartet war ein Angebot.");
  entfernt_ = angebot;
  grenze_ = NachrichtGrenzeAus(angebot.sdp);
  return {};
}

Ergebnis<Beschreibung> FalscheVerbindung::ErzeugeAntwort() {
  basis::Gesperrt l(m_);
  if (!fehlerAntwort_.empty()) return Fehler(fehlerAntwort_);
  if (!entfernt_) return Fehler("Es gibt noch kein Angebot.");
  return Beschreibung{"answer", antwortSdp_};
}

Ergebnis<void> FalscheVerbindung::SetzeLokal(const Beschreibung& antwort) {
  basis::Gesperrt l(m_);
  if (!fehlerLokal_.empty()) return Fehler(fehlerLokal_);
  lokal_ = antwort;
  return {};
}

std::optional<Beschreibung> FalscheVerbindung::Lokal() const {
  basis::Gesperrt l(m_);
  return lokal_;
}

std::optional<Beschreibung> FalscheVerbindung::Entfernt() const {
  basis::Gesperrt l(m_);
  return entfernt_;
}

Ergebnis<void> FalscheVerbindung::FuegeHinzu(const Kandidat& k) {
  basis::Gesperrt l(m_);
  if (geschlossen_) return Fehler("Die Verbindung ist geschlossen.");
  if (!entfernt_) return Fehler("Es gibt noch kein Angebot.");
  hinzugefuegt_.push_back(k);
  return {};
}

void FalscheVerbindung::HaltePaar(bool halten) {
  {
    basis::Gesperrt l(m_);
    paarHalten_ = halten;
  }
  paarCv_.WeckeAlle();
}

bool FalscheVerbindung::WarteAufPaarFrage(std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(m_);
  while (paarFragen_ == 0)
    if (!paarCv_.WarteBis(l, bis)) return paarFragen_ > 0;
  return true;
}

Ergebnis<Paar> FalscheVerbindung::GewaehltesPaar() {
  basis::Gesperrt l(m_);
  ++paarFragen_;
  paarCv_.WeckeAlle();
  while (paarHalten_) paarCv_.Warte(l);
  --paarFragen_;
  if (!paar_) return Fehler("Es ist kein Kandidatenpaar gewählt.");
  return *paar_;
}

Zustand FalscheVerbindung::Stand() const {
  basis::Gesperrt l(m_);
  return stand_;
}

void FalscheVerbindung::Schliesse() {
  reihe_.halte();
  std::vector<std::shared_ptr<FalscherKanal>> kanaele;
  {
    basis::Gesperrt l(m_);
    if (geschlossen_) return;
    geschlossen_ = true;
    stand_ = Zustand::Geschlossen;
    kanaele = kanaele_;
  }
  for (auto& k : kanaele) k->schliesseStill();
}

// ---------------------------------------------------------------- FalscheFabrik

Ergebnis<std::shared_ptr<Verbindung>> FalscheFabrik::Neu(const Konfiguration& k) {
  basis::Gesperrt l(m_);
  if (!fehler_.empty()) return Fehler(fehler_);
  auto v = std::make_shared<FalscheVerbindung>(k);
  verbindungen_.push_back(v);
  cv_.WeckeAlle();
  return std::shared_ptr<Verbindung>(v);
}

void FalscheFabrik::SetzeFehler(std::string text) {
  basis::Gesperrt l(m_);
  fehler_ = std::move(text);
}

std::vector<std::shared_ptr<FalscheVerbindung>> FalscheFabrik::Verbindungen() const {
  basis::Gesperrt l(m_);
  return verbindungen_;
}

std::shared_ptr<FalscheVerbindung> FalscheFabrik::WarteAufVerbindung(
    std::size_t schonDa, std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(m_);
  while (verbindungen_.size() <= schonDa)
    if (!cv_.WarteBis(l, bis) && verbindungen_.size() <= schonDa) return nullptr;
  return verbindungen_.back();
}

}  // namespace quenza::rtc
