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

bool laeuft(const std::string& zustand) {
  return zustand == "warte" || zustand == "aktiv" || zustand == "getrennt";
}
}  // namespace

void Sitzung::nachVorn() {
  if (fenster.NachVorn) fenster.NachVorn();
}

void Sitzung::fensterModus(int modus) {
  if (fenster.FensterModus) fenster.FensterModus(modus);
}

void Sitzung::Link(const std::string& l) {
  {
    std::unique_lock lk(mu);
    if (laeuft(a.Zustand)) {
      lk.unlock();
      nachVorn();  // a running session is never replaced by a new link
      return;
    }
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
    v.Zustand = "pruefe";
    v.Host = z->Host();
    v.Fehler.clear();
  });
  auto st = c->HoleStand(ctx.MitZeitlimit(20s));
  if (!st.ok()) return fehler(st.fehler().Text);
  if (!st->zustand.empty() && st->zustand != "WARTET") return fehler(kVerwendet);
  merkeLink(l, uhr);
  setze([&](Ansicht& v) {
    v.Zustand = "einladung";
    v.Werkstatt = st->werkstatt;
    v.Techniker = st->techniker;
  });
  nachVorn();
}

void Sitzung::pruefeRechte() {
  bool steuern;
  {
    std::lock_guard lk(mu);
    if (a.Zustand != "einladung" && a.Zustand != "rechte") return;
    steuern = a.Steuern;
  }
  const plattform::Rechte r = sys.Rechte();
  if (!r.Bildschirm || (steuern && !r.Steuern)) {
    setze([](Ansicht& v) { v.Zustand = "rechte"; });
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
    v.Zustand = "beendet";
    v.Ende = kAbgelehnt;
  });
}

void Sitzung::melde() {
  std::shared_ptr<td::Client> c;
  bool steuern;
  {
    std::lock_guard lk(mu);
    if (a.Zustand == "warte") return;  // a second permission check raced the first
    a.Zustand = "warte";
    c = client;
    steuern = a.Steuern;
  }
  Zeige();
  if (!c) return;
  const basis::Kontext k = ctx.MitZeitlimit(20s);
  auto an = c->MeldeAn(k, programm());
  if (!an.ok()) return fehler(an.fehler().Text);
  vergissLink();
  if (auto f = c->Einwilligung(k, true, steuern)) return fehler(f->Text);
  {
    std::lock_guard lk(mu);
    anm = *an;
    if (!an->werkstatt.empty()) a.Werkstatt = an->werkstatt;
    if (!an->techniker.empty()) a.Techniker = an->techniker;
  }
  Zeige();
  starte([this, c](const basis::Kontext& k) { horche(*c, k); });
}

void Sitzung::horche(td::Client& c, const basis::Kontext& k) {
  std::int64_t nach = 0;
  basis::Dauer pause = 1s;
  while (!k.Abgebrochen()) {
    auto p = c.Hole(k, nach);
    if (!p.ok()) {
      if (k.Abgebrochen()) return;
      if (td::Endgueltig(p.fehler())) return endeVonDort(kAbgelaufen);
      basis::Protokollf(
          "Postfach: %s Neuer Versuch in %lld s.", p.fehler().Text.c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
      if (!k.Schlafe(pause)) return;
      pause = std::min<basis::Dauer>(2 * pause, 15s);
      continue;
    }
    for (const auto& n : p->nachrichten) {
      signal(n.seq, n.art, n.daten);
      nach = std::max(nach, n.seq);
    }
    if (p->zustand == "BEENDET" || p->zustand == "ABGELAUFEN" || p->zustand == "ABGELEHNT")
      return endeVonDort(kDortBeendet);
    pause = 1s;
  }
}

void Sitzung::Beende(const std::string& grund) {
  std::shared_ptr<td::Client> c;
  bool angemeldet;
  {
    std::lock_guard lk(mu);
    if (beendet) return;
    beendet = true;
    c = client;
    angemeldet = laeuft(a.Zustand);
  }
  // Input and picture stop before the report, which may take its full 2 seconds.
  sperreEingabe();
  stoppeBild();
  basis::Json ende;
  ende["grund"] = grund;
  ende["t"] = "ende";
  sendeSteuer(ende);
  if (c && angemeldet) (void)c->Beende(basis::Kontext(uhr).MitZeitlimit(2s), grund);
  ctx.Abbrechen();
  sys.SchliesseWahl();
  schliesseVerbindung();
  fensterModus(0);
  setze([](Ansicht& v) {
    v.Zustand = "beendet";
    v.HardwareFrage = false;
    v.Uebertragung.reset();
    if (v.Ende.empty()) v.Ende = kBeendet;
  });
}

void Sitzung::endeVonDort(const std::string& text) {
  {
    std::lock_guard lk(mu);
    if (beendet) return;
    beendet = true;
  }
  ctx.Abbrechen();
  sys.SchliesseWahl();
  schliesseVerbindung();
  fensterModus(0);
  nachVorn();
  setze([&](Ansicht& v) {
    v.Zustand = "beendet";
    v.HardwareFrage = false;
    v.Uebertragung.reset();
    v.Ende = text;
  });
}

}  // namespace quenza::sitzung
