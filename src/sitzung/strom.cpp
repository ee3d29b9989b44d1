// The stream loop of one run: capture, tile coder and the `bild` channel, ticked every 50 ms.
#include "sitzung/strom.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quenza::sitzung {

using basis::Json;

namespace {
constexpr char kFreigabeBeendet[] = "Die Bildschirmfreigabe wurde beendet.";
constexpr char kKeinBild[] =
    "Der Desktop liefert kein Bild: die Freigabe läuft, aber es kommt nichts an.";
constexpr char kBildDa[] = "Der Desktop liefert jetzt ein Bild.";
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
    // A capture that runs but never delivers (KWin without a GPU) must not leave both sides
    // looking at nothing without a word.
    const basis::Zeitpunkt seit = s.uhr.Jetzt();
    bool bildKam = false, stummGemeldet = false;
    Stau stau(s.uhr);
    auto gemeldet = s.uhr.Jetzt();
    // Told once per run; at the smallest stage there is nothing to suggest.
    bool langsamGesagt = stufe.breiteMax <= Qualitaet("schnell").breiteMax;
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
      // Skipping loses nothing: the coder compares the next frame with the last one it sent.
      const std::uint64_t gepuffert = kanal.Gepuffert();
      const rtc::Sendestand stand = kanal.Stand();
      const bool frei = stau.Frei(gepuffert, stand);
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
        mw.imFlug = stand.imFlug;
        mw.wartend = std::max(mw.wartend, stau.Wartend());
        mw.grenze = stau.Grenze();
        mw.rate = static_cast<std::uint64_t>(stau.Rate());
        if (!frei) ++mw.ausgelassen;
      }
      if (s.lage && s.uhr.Jetzt() - gemeldet >= kLageTakt) {
        s.lage(stau.BilderJeSekunde(), stau.Verzug());
        gemeldet = s.uhr.Jetzt();
      }
      if (!frei) {
        if (!langsamGesagt && stau.Langsam()) {
          langsamGesagt = true;
          s.steuer(Json{{"t", "hinweis"}, {"text", kLangsameLeitung}});
        }
        continue;
      }
      const auto neu = a->Neuestes();
      if (!bildKam && neu.Ok) {
        bildKam = true;
        if (stummGemeldet) s.steuer(Json{{"t", "hinweis"}, {"text", kBildDa}});
      }
      if (!bildKam && !stummGemeldet && s.uhr.Jetzt() - seit >= kOhneBildFrist) {
        stummGemeldet = true;
        s.steuer(Json{{"t", "hinweis"}, {"text", kKeinBild}});
        if (s.stumm) s.stumm(kKeinBild);
      }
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
      stau.Gesendet();
      gesendet = neu.Nr;
    }
  }
  a->Stopp();
}

}  // namespace quenza::sitzung
