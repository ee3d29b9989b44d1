// Invitation, consent and ending: from a link to a registered agent that polls its mailbox.
#include <algorithm>

#include "basis/protokoll.h"
#include "sitzung/merken.h"
#include "sitzung/sitzung.h"
#include "ziel/ziel.h"

namespace quenza::sitzung {

using namespace std::chrono_literals;

namespace {
constexpr char kVerwendet[] =
    "Diese Einladung wurde schon verwendet. Bitte lassen Sie sich von der Werkstatt einen neuen "
    "Link schicken.";
constexpr char kAbgelehnt[] = "Sie haben die Verbindung abgelehnt. Es wurde nichts übertragen.";
constexpr char kBeendet[] = "Sie haben die Sitzung beendet. Die Werkstatt hat keinen Zugriff mehr.";
constexpr char kDortBeendet[] =
    "Die Werkstatt hat die Sitzung beendet und hat keinen Zugriff mehr.";
constexpr char kAbgelaufen[] = "Die Sitzung ist abgelaufen. Die Werkstatt hat keinen Zugriff mehr.";

// How often the other side may bring the window to the front.
constexpr basis::Dauer kVornAbstand = 3s;

bool laeuft(Zustand z) {
  return z == Zustand::Warte || z == Zustand::Aktiv || z == Zustand::Getrennt;
}
}  // namespace

void Sitzung::nachVorn() {
  if (fenster.NachVorn) fenster.NachVorn();
}

void Sitzung::nachVornGedrosselt() {
  const basis::Zeitpunkt jetzt = uhr.Jetzt();
  {
    std::lock_guard lk(mu);
    if (vornZuletzt && jetzt - *vornZuletzt < kVornAbstand) return;
    vornZuletzt = jetzt;
  }
  nachVorn();
}

void Sitzung::fensterModus(Fensterform form) {
  if (fenster.FensterModus) fenster.FensterModus(form);
}

void Sitzung::Link(const std::string& l) {
  std::uint64_t nr;
  std::optional<basis::Kontext> k;
  {
    std::unique_lock lk(mu);
    if (laeuft(a.Zustand)) {
      lk.unlock();
      nachVorn();  // a running session is never replaced by a new link
      return;
    }
    if (beendet) {
      // The session before has ended: this link starts a run of its own, with a context that
      // is not cancelled and nothing left of the connection that was.
      beendet = false;
      ctx.Abbrechen();  // its ending path may not have come so far yet
      ctx = basis::Kontext(uhr);
      ++lauf;
      anm = {};
      a.Seit.clear();
      a.Code.clear();
      a.Weg.clear();
    }
    nr = lauf;
    k = ctx;
  }
  auto z = ziel::Aus(l);
  if (!z.ok()) return fehler(z.fehler());
  auto c = std::make_shared<td::Client>(*z, version);
  {
    std::lock_guard lk(mu);
    zielDaten = *z;
    link = l;
    client = c;
  }
  setze([&](Ansicht& v) {
    v.Zustand = Zustand::Pruefe;
    v.Host = z->Host();
    v.Fehler.clear();
    v.Ende.clear();  // an earlier refusal's or end's text belongs to that invitation
  });
  auto st = c->HoleStand(k->MitZeitlimit(20s));
  if (!st.ok()) return fehlerImLauf(nr, st.fehler());
  if (!st->zustand.empty() && st->zustand != "WARTET") return fehlerImLauf(nr, kVerwendet);
  merkeLink(l, uhr);
  const bool gezeigt = aendere([&](Ansicht& v) {
    if (beendet || lauf != nr) return false;
    v.Zustand = Zustand::Einladung;
    v.Werkstatt = st->werkstatt;
    v.Techniker = st->techniker;
    return true;
  });
  if (gezeigt) nachVorn();
}

void Sitzung::fehlerImLauf(std::uint64_t nr, const std::string& text) {
  aendere([&](Ansicht& v) {
    if (beendet || lauf != nr) return false;
    v.Zustand = Zustand::Fehler;
    v.Fehler = text;
    return true;
  });
}

void Sitzung::pruefeRechte() {
  bool steuern;
  {
    std::lock_guard lk(mu);
    if (a.Zustand != Zustand::Einladung && a.Zustand != Zustand::Rechte) return;
    steuern = a.Steuern;
  }
  const plattform::Rechte r = sys.Rechte();
  if (!r.Bildschirm || (steuern && !r.Steuern)) {
    // Why there is no screen, where the platform can tell (a refused dialog, a desktop without
    // screen sharing): the customer should not wait for a permission that cannot come this way.
    std::string grund;
    if (!r.Bildschirm)
      if (auto l = sys.Bildschirme(); !l.ok()) grund = l.fehler();
    setze([&](Ansicht& v) {
      v.Zustand = Zustand::Rechte;
      v.Fehler = grund;
    });
    return;
  }
  starte([this](const basis::Kontext&) { melde(); });
}

td::Programm Sitzung::programm() {
  return {version, sys.Name(), sys.Version(), "amd64"};
}

void Sitzung::lehneAb() {
  std::shared_ptr<td::Client> c;
  {
    std::lock_guard lk(mu);
    c = client;
  }
  vergissLink();
  if (c) {
    // Best effort, on a root context: the refusal does not end the session's context.
    auto p = programm();
    starte([this, c, p](const basis::Kontext&) {
      const basis::Kontext k = basis::Kontext(uhr).MitZeitlimit(10s);
      if (c->MeldeAn(k, p).ok()) (void)c->Einwilligung(k, false, false);
    });
  }
  setze([](Ansicht& v) {
    v.Zustand = Zustand::Beendet;
    v.Ende = kAbgelehnt;
  });
}

void Sitzung::melde() {
  std::shared_ptr<td::Client> c;
  bool steuern;
  std::uint64_t nr;
  std::optional<basis::Kontext> lk;
  {
    std::lock_guard g(mu);
    if (a.Zustand == Zustand::Warte) return;  // a second permission check raced the first
    if (beendet) return;                      // ended while the check ran
    a.Zustand = Zustand::Warte;
    a.Fehler.clear();  // a reason the permission check showed is past
    c = client;
    steuern = a.Steuern;
    nr = lauf;
    lk = ctx;
  }
  Zeige();
  if (!c) return;
  const basis::Kontext k = lk->MitZeitlimit(20s);
  auto an = c->MeldeAn(k, programm());
  if (!an.ok()) return fehlerImLauf(nr, an.fehler());
  vergissLink();
  if (auto e = c->Einwilligung(k, true, steuern); !e) return fehlerImLauf(nr, e.fehler());
  {
    std::lock_guard g(mu);
    if (beendet || lauf != nr) return;  // cancelled while the answer was on its way
    anm = *an;
    if (!an->werkstatt.empty()) a.Werkstatt = an->werkstatt;
    if (!an->techniker.empty()) a.Techniker = an->techniker;
  }
  Zeige();
  starte([this, c, nr](const basis::Kontext& k) { horche(*c, k, nr); });
}

void Sitzung::horche(td::Client& c, const basis::Kontext& k, std::uint64_t nr) {
  std::int64_t nach = 0;
  basis::Dauer pause = 1s;
  while (!k.Abgebrochen()) {
    auto p = c.Hole(k, nach);
    if (!p.ok()) {
      if (k.Abgebrochen()) return;
      if (td::Endgueltig(p.fehlschlag())) return endeVonDort(kAbgelaufen, nr);
      basis::Protokollf(
          "Postfach: %s Neuer Versuch in %lld s.", p.fehler().c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
      if (!k.Schlafe(pause)) return;
      pause = std::min<basis::Dauer>(2 * pause, 15s);
      continue;
    }
    if (k.Abgebrochen()) return;  // the run has ended while the answer came
    for (const auto& n : p->nachrichten) {
      signal(n.seq, n.art, n.daten);
      nach = std::max(nach, n.seq);
    }
    if (p->zustand == "BEENDET" || p->zustand == "ABGELAUFEN" || p->zustand == "ABGELEHNT")
      return dortBeendet(nr);
    pause = 1s;
  }
}

void Sitzung::Beende(const std::string& grund) {
  std::shared_ptr<td::Client> c;
  bool angemeldet;
  std::uint64_t nr;
  std::optional<basis::Kontext> k;
  {
    std::lock_guard lk(mu);
    if (beendet) return;
    beendet = true;
    c = client;
    angemeldet = laeuft(a.Zustand);
    nr = lauf;
    k = ctx;
  }
  // Input and picture stop before the report, which may take its full 2 seconds.
  sperreEingabe();
  strom.stoppe();
  basis::Json ende;
  ende["grund"] = grund;
  ende["t"] = "ende";
  sendeSteuer(ende);
  if (c && angemeldet) (void)c->Beende(basis::Kontext(uhr).MitZeitlimit(2s), grund);
  schliesseAb(nr, *k, kBeendet, false);
}

void Sitzung::dortBeendet(std::optional<std::uint64_t> nurLauf) {
  endeVonDort(kDortBeendet, nurLauf);
}

void Sitzung::endeVonDort(const std::string& text, std::optional<std::uint64_t> nurLauf) {
  std::uint64_t nr;
  std::optional<basis::Kontext> k;
  {
    std::lock_guard lk(mu);
    if (beendet || (nurLauf && *nurLauf != lauf)) return;
    beendet = true;
    nr = lauf;
    k = ctx;
  }
  schliesseAb(nr, *k, text, true);
}

void Sitzung::schliesseAb(std::uint64_t nr, const basis::Kontext& k, const std::string& text,
                          bool vonDort) {
  k.Abbrechen();
  sys.SchliesseWahl();
  schliesseVerbindung();
  fensterModus(Fensterform::Normal);
  if (vonDort) nachVorn();
  aendere([&](Ansicht& v) {
    if (lauf != nr) return false;  // a new link has started the next run meanwhile
    v.Zustand = Zustand::Beendet;
    v.HardwareFrage = false;
    v.Uebertragung.reset();
    // The customer's own end keeps an earlier text (a refusal) on the end page.
    if (vonDort || v.Ende.empty()) v.Ende = text;
    return true;
  });
}

}  // namespace quenza::sitzung
