// The screen stream: (re)started when the `bild` channel opens or the technician picks another
// screen or stage; each run owns its capture and its coder, so it begins with a full picture
// and frame number 1.
#include "sitzung/strom.h"

#include <algorithm>
#include <optional>
#include <string>

#include "basis/protokoll.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

using basis::Json;

namespace {
constexpr char kKeinBildschirm[] = "Auf diesem Computer wurde kein Bildschirm gefunden.";
constexpr char kBedienungBeendet[] =
    "Ihr Desktop hat die Bedienung durch die Werkstatt beendet. Mit dem Schalter können Sie sie "
    "wieder erlauben.";
constexpr char kBedienungBeendetTechniker[] = "Der Desktop des Kunden hat die Bedienung beendet.";
constexpr char kFreigabeBeendet[] = "Die Bildschirmfreigabe wurde beendet.";
}  // namespace

Bildstufe Qualitaet(const std::string& stufe) {
  if (stufe == "scharf") return {2560, 85};
  if (stufe == "schnell") return {1280, 55};
  return {1920, 72};
}

void Bildschleife(const Strom& s, const basis::Kontext& k, rtc::Kanal& kanal,
                  const std::string& schirm, Bildstufe stufe, const basis::Signal& stopp) {
  auto aufnahme = s.sys.StarteAufnahme(schirm, stufe.breiteMax);
  if (!aufnahme.ok()) {
    s.steuer(Json{{"t", "hinweis"}, {"text", aufnahme.fehler()}});
    if (s.ohneBild) s.ohneBild(aufnahme.fehler());
    return;
  }
  const std::unique_ptr<plattform::Aufnahme> a = std::move(*aufnahme);
  const auto kodierer = bild::Kodierer::Neu(stufe.jpeg);
  if (s.kodierer) s.kodierer(kodierer);
  {
    basis::Ticker takt(s.uhr, kBildTakt);
    std::uint64_t gesendet = 0;
    double zx = 0, zy = 0;
    plattform::Rechte rechte = s.sys.Rechte();
    Bildmesswerte mw;
    int takte = 0;
    // Stop and context come first: a tick that is due together with a stop is not taken.
    while (basis::WarteErstes(s.uhr, {&stopp, &k, &takt}) == 2) {
      takt.Nimm();
      // A desktop can end its sharing at any moment (GNOME's indicator); the capture would only
      // repeat its last frame.
      const plattform::Rechte jetzt = s.sys.Rechte();
      if (rechte.Steuern && !jetzt.Steuern && s.bedienungWeg) s.bedienungWeg();
      if (rechte.Bildschirm && !jetzt.Bildschirm) {
        auto l = s.sys.Bildschirme();
        const std::string grund = !l.ok() && !l.fehler().empty() ? l.fehler() : kFreigabeBeendet;
        s.steuer(Json{{"t", "hinweis"}, {"text", grund}});
        if (s.ohneBild) s.ohneBild(grund);
        break;
      }
      rechte = jetzt;
      const auto z = s.sys.Zeiger(schirm);
      if (z.Ok && (z.X != zx || z.Y != zy)) {
        zx = z.X;
        zy = z.Y;
        s.steuer(Json{{"t", "zeiger"}, {"x", zx}, {"y", zy}});
      }
      if (kanal.Bereitschaft() != rtc::KanalZustand::Offen) break;
      const std::uint64_t gepuffert = kanal.Gepuffert();
      if (s.messwerte) {
        // The 20 ticks before this one are complete.
        if (takte == 20) {
          s.messwerte(mw);
          mw = {};
          takte = 0;
        }
        ++takte;
        mw.gepuffert = gepuffert;
        mw.hoechstens = std::max(mw.hoechstens, gepuffert);
      }
      // Skipping loses nothing: the coder compares the next frame with the last one it sent.
      if (gepuffert > kBildStau) {
        ++mw.ausgelassen;
        continue;
      }
      const auto neu = a->Neuestes();
      if (!neu.Ok || !neu.Bild || (neu.Nr == gesendet && !kodierer->Vergessen())) continue;
      bool ok = true;
      for (const auto& n : kodierer->Kodiere(*neu.Bild)) {
        if (!kanal.SendeBinaer(n).ok()) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
      ++mw.bilder;
      gesendet = neu.Nr;
    }
  }
  a->Stopp();
}

void Sitzung::waehleSchirm(const std::vector<plattform::Bildschirm>& liste) {
  if (!schirm.empty() || liste.empty()) return;
  schirm = liste.front().ID;
  for (const auto& b : liste) {
    if (b.Haupt) {
      schirm = b.ID;
      break;
    }
  }
}

void Sitzung::starteBild() {
  std::vector<plattform::Bildschirm> liste;
  std::string keiner = kKeinBildschirm;
  if (auto r = sys.Bildschirme(); r.ok())
    liste = std::move(*r);
  else if (!r.fehler().empty())
    keiner = r.fehler();
  const basis::Signal stopp;
  std::shared_ptr<rtc::Kanal> k;
  std::string s, st;
  {
    std::lock_guard lk(mu);
    waehleSchirm(liste);
    if (bildStopp) bildStopp->Schliesse();
    bildStopp = stopp;
    k = bildKanal;
    s = schirm;
    st = stufe;
  }
  if (!k || k->Bereitschaft() != rtc::KanalZustand::Offen) return;
  if (s.empty()) {
    // The technician waits for a picture that will not come: both sides learn why.
    sendeSteuer(Json{{"t", "hinweis"}, {"text", keiner}});
    return ohneBild(keiner);
  }
  starte([this, k, s, q = Qualitaet(st), stopp](const basis::Kontext& ktx) {
    bildSchleife(ktx, k, s, q, stopp);
  });
}

void Sitzung::bedienungEntzogen() {
  if (!darfSteuern()) return;
  // Input stops first; then both sides see the switch off and why.
  schalteSteuerung(false);
  sendeSteuer(Json{{"t", "hinweis"}, {"text", kBedienungBeendetTechniker}});
  hinweis(kBedienungBeendet);
}

void Sitzung::ohneBild(const std::string& fehler) {
  const std::string text = "Die Werkstatt sieht Ihren Bildschirm nicht. " + fehler;
  {
    // Each restart tries again; the customer reads the same reason once.
    std::lock_guard lk(mu);
    if (bildHinweis == text) return;
    bildHinweis = text;
  }
  hinweis(text);
}

void Sitzung::stoppeBild() {
  std::optional<basis::Signal> stopp;
  {
    std::lock_guard lk(mu);
    stopp = std::move(bildStopp);
    bildStopp.reset();
    bildKanal.reset();  // no later start finds the channel
  }
  if (stopp) stopp->Schliesse();
  std::lock_guard b(bm);  // a run that is sending ends after its frame
}

void Sitzung::bildSchleife(const basis::Kontext& k, const std::shared_ptr<rtc::Kanal>& kanal,
                           const std::string& id, Bildstufe bs, const basis::Signal& stopp) {
  std::optional<std::string> fehlt;
  {
    // One run at a time: a restarted stream begins when the run before it has ended.
    std::lock_guard b(bm);
    if (stopp.Geschlossen()) return;
    Strom strom{sys,
                uhr,
                [this](const Json& j) { sendeSteuer(j); },
                [this](std::shared_ptr<bild::Kodierer> neu) {
                  std::lock_guard lk(mu);
                  kodierer = std::move(neu);
                  bildHinweis.clear();  // the picture flows: a new failure is news again
                },
                [&fehlt](const std::string& f) { fehlt = f; },
                [this] { bedienungEntzogen(); }};
    if (bildMesswerte)
      strom.messwerte = [](const Bildmesswerte& m) {
        basis::Protokollf("Bildstrom: gepuffert=%llu hoechstens=%llu bilder=%d ausgelassen=%d",
                          static_cast<unsigned long long>(m.gepuffert),
                          static_cast<unsigned long long>(m.hoechstens), m.bilder, m.ausgelassen);
      };
    Bildschleife(strom, k, *kanal, id, bs, stopp);
  }
  // The customer's view goes out after the run let go of the stream (a stop waits for it).
  if (fehlt) ohneBild(*fehlt);
}

}  // namespace quenza::sitzung
