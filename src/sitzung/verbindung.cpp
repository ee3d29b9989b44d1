// Signalling and the peer connection: the technician's offer is answered, candidates flow both
// ways, the view follows the connection, and the four channels are bound by label.
#include "basis/protokoll.h"
#include "basis/zeit.h"
#include "code/code.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

using basis::Json;

namespace {
constexpr char kOhneCode[] =
    "Die Verbindung wurde abgelehnt, weil sie sich nicht mit einem Sicherheitscode prüfen ließ. "
    "Die Werkstatt hat keinen Zugriff.";
}  // namespace

void Sitzung::signal(std::int64_t, const std::string& art, const std::string& daten) {
  if (art == "neu") return schliesseVerbindung();
  if (art != "ice" && art != "offer") return;
  auto j = basis::LiesJson(daten);
  if (!j) return;
  if (art == "ice") {
    auto k = rtc::KandidatAusJson(*j);
    if (!k || k->candidate.empty()) return;
    std::shared_ptr<rtc::Verbindung> p;
    {
      basis::Gesperrt lk(mu);
      p = pc;
    }
    if (p) (void)p->FuegeHinzu(*k);
    return;
  }
  auto angebot = rtc::BeschreibungAusJson(*j);
  if (!angebot) return;
  if (auto r = beantworte(*angebot); !r.ok()) basis::Protokollf("Angebot: %s", r.fehler().c_str());
}

basis::Ergebnis<void> Sitzung::beantworte(const rtc::Beschreibung& angebot) {
  schliesseVerbindung();
  // Without SHA-256 on both sides the code would vanish unnoticed, and with it the customer's
  // one way to see a man in the middle: such a connection is not made at all.
  const auto ohneCode = [this] {
    basis::Protokollf("Angebot: ohne SHA-256-Fingerabdruck abgelehnt");
    endeVonDort(kOhneCode);
    return basis::Ergebnis<void>{};
  };
  if (!code::NurSha256(angebot.sdp)) return ohneCode();
  rtc::Konfiguration konf;
  std::shared_ptr<td::Client> c;
  std::optional<basis::Kontext> sk;  // the run this connection belongs to
  {
    basis::Gesperrt lk(mu);
    for (const auto& s : anm.iceServers) konf.server.push_back({s.urls, s.username, s.credential});
    c = client;
    sk = ctx;
  }
  if (!fabrik) return basis::Fehler("keine WebRTC-Unterstützung");
  auto neu = fabrik->Neu(konf);
  if (!neu.ok()) return basis::Fehler(neu.fehler());
  std::shared_ptr<rtc::Verbindung> p = *neu;
  {
    basis::Gesperrt lk(mu);
    pc = p;
    ++verbindungNr;
  }
  // Handlers hold the connection weakly: a replaced connection's late events find nothing.
  std::weak_ptr<rtc::Verbindung> w = p;
  rtc::VerbindungsHandler h;
  h.kandidat = [this, c, sk = *sk](const rtc::Kandidat& k) {
    eintritt.betrete([&] {
      if (c) (void)c->Sende(sk, "ice", rtc::ZuJson(k));
    });
  };
  h.kandidatenEnde = [this, c, sk = *sk] {
    eintritt.betrete([&] {
      if (c) (void)c->Sende(sk, "ice-ende", Json::object());
    });
  };
  h.zustand = [this, w](rtc::Zustand z) {
    eintritt.betrete([&] {
      if (auto p = w.lock()) verbindung(p, z);
    });
  };
  h.kanal = [this, w](std::shared_ptr<rtc::Kanal> k) {
    auto p = w.lock();
    if (!p) return k->Schliesse();
    eintritt.betrete([&] { kanal(p, std::move(k)); });
  };
  p->Beobachte(std::move(h));
  if (auto r = p->SetzeEntfernt(angebot); !r.ok()) return r;
  // The stack's own reading decides which certificate the handshake checks.
  if (const auto e = p->Entfernt(); !e || !code::NurSha256(e->sdp)) return ohneCode();
  auto antwort = p->ErzeugeAntwort();
  if (!antwort.ok()) return basis::Fehler(antwort.fehler());
  if (auto r = p->SetzeLokal(*antwort); !r.ok()) return r;
  const auto lokal = p->Lokal();
  if (!lokal) return basis::Fehler("keine lokale Beschreibung");
  if (!code::NurSha256(lokal->sdp)) return ohneCode();
  if (!c) return basis::Fehler("kein Dienst");
  return c->Sende(*sk, "answer", rtc::ZuJson(*lokal));
}

void Sitzung::verbindung(const std::shared_ptr<rtc::Verbindung>& p, rtc::Zustand z) {
  {
    basis::Gesperrt lk(mu);
    if (pc != p) return;  // a replaced connection
  }
  if (z == rtc::Zustand::Verbunden) {
    const auto paar = p->GewaehltesPaar();
    const std::string weg = paar.ok() && paar->Relais() ? "relais" : "direkt";
    const auto lokal = p->Lokal();
    const auto entfernt = p->Entfernt();
    const std::string sc = code::Sicherheitscode(code::AusSDP(lokal ? lokal->sdp : ""),
                                                 code::AusSDP(entfernt ? entfernt->sdp : ""));
    bool erstesMal = false;
    // The pair query can take seconds: the end or a newer offer may have come meanwhile, and
    // then this connection no longer decides what the page shows.
    const bool gilt = aendere([&](Ansicht& v) REQUIRES(mu) {
      if (beendet || pc != p) return false;
      if (v.Seit.empty()) {
        v.Seit = basis::Rfc3339(uhr.Wand());
        erstesMal = true;
      }
      v.Zustand = Zustand::Aktiv;
      v.Weg = weg;
      v.Code = sc;
      return true;
    });
    if (!gilt) return;
    fensterModus(Fensterform::Kompakt);
    if (erstesMal) hinweis("Die Werkstatt ist verbunden.");
    ereignis("verbunden", Json{{"weg", weg}});
  } else if (z == rtc::Zustand::Getrennt || z == rtc::Zustand::Gescheitert) {
    sperreEingabe([](Ansicht& v) {
      if (v.Zustand == Zustand::Aktiv) v.Zustand = Zustand::Getrennt;
    });
    Zeige();
    if (z == rtc::Zustand::Gescheitert) ereignis("getrennt", std::nullopt);
    // A failed connection never carries data again, even while its channels still say "open":
    // end a transfer now rather than leave its partial file and card until the next offer.
    if (z == rtc::Zustand::Gescheitert) datei.verbindungWeg();
  }
}

void Sitzung::kanal(const std::shared_ptr<rtc::Verbindung>& p, std::shared_ptr<rtc::Kanal> k) {
  const auto it = kanaele.find(k->Label());
  if (it == kanaele.end()) return k->Schliesse();
  {
    basis::Gesperrt lk(mu);
    if (beendet) return k->Schliesse();  // nothing is opened after the end
  }
  Kanalnutzer& n = *it->second;
  n.vorbereite(*k);
  // Weak links only: the handlers live inside the channel and the connection they name.
  const std::weak_ptr<rtc::Verbindung> wp = p;
  const std::weak_ptr<rtc::Kanal> wk = k;
  rtc::KanalHandler h;
  h.offen = [this, &n, wp, wk] {
    eintritt.betrete([&] {
      auto kanal = wk.lock();
      std::uint64_t nr;
      {
        // Handed on only while its connection is still the current one.
        basis::Gesperrt lk(mu);
        if (!kanal || beendet || pc == nullptr || pc != wp.lock()) return;
        nr = verbindungNr;
      }
      n.offen(std::move(kanal), nr);
    });
  };
  h.nachricht = [this, &n](std::string d, bool binaer) {
    eintritt.betrete([&] { n.nachricht(d, binaer); });
  };
  h.wenig = [this, &n] { eintritt.betrete([&] { n.wenig(); }); };
  k->Beobachte(std::move(h));
}

void Sitzung::Steuerkanal::offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) {
  {
    basis::Gesperrt lk(s.mu);
    if (s.pc == nullptr || s.verbindungNr != nr) return;
    s.steuer = std::move(k);
  }
  s.hallo();
}

void Sitzung::Steuerkanal::nachricht(const std::string& daten, bool) {
  {
    basis::Gesperrt lk(s.mu);
    if (s.beendet) return;  // whatever the workshop still says after the end does nothing
  }
  s.steuerNachricht(daten);
}

void Sitzung::schliesseVerbindung() {
  std::shared_ptr<rtc::Verbindung> p;
  std::uint64_t nr;
  {
    basis::Gesperrt lk(mu);
    p = std::move(pc);
    pc.reset();
    nr = verbindungNr;
    steuer.reset();
  }
  for (const auto& [label, n] : kanaele) n->zu(nr);
  if (p) p->Schliesse();
  sperreEingabe();
  datei.verbindungWeg();
}

void Sitzung::sendeSteuer(const Json& nachricht) {
  (void)schickeSteuer(nachricht);
}

basis::Ergebnis<void> Sitzung::schickeSteuer(const Json& nachricht) {
  std::shared_ptr<rtc::Kanal> k;
  {
    basis::Gesperrt lk(mu);
    k = steuer;
  }
  if (!k) return basis::Fehler("Der Kanal ist nicht offen.", basis::Fehlerart::KanalZu);
  // The facade measures the escaped text against the peer's limit and keeps the channel open.
  return k->SendeText(basis::SchreibeJson(nachricht));
}

}  // namespace quenza::sitzung
