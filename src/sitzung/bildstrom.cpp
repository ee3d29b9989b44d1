#include "sitzung/bildstrom.h"

#include <utility>

#include "basis/protokoll.h"

namespace quenza::sitzung {

using basis::Json;

namespace {
constexpr std::uint64_t kUntergrenze = 262144;
constexpr char kKeinBildschirm[] = "Auf diesem Computer wurde kein Bildschirm gefunden.";
}  // namespace

Bildstrom::Bildstrom(plattform::System& s, basis::Uhr& u, Umfeld& f, std::function<void()> weg,
                     bool mw)
    : sys(s), uhr(u), umfeld(f), bedienungWeg(std::move(weg)), messwerte(mw) {}

void Bildstrom::vorbereite(rtc::Kanal& k) {
  k.SetzeUntergrenze(kUntergrenze);
}

void Bildstrom::offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) {
  bool gemerkt;
  {
    basis::Gesperrt l(m);
    gemerkt = kanal.offen(std::move(k), nr);
  }
  if (gemerkt) starte();
}

void Bildstrom::zu(std::uint64_t nr) {
  std::optional<basis::Signal> s;
  {
    basis::Gesperrt l(m);
    if (!kanal.zu(nr)) return;  // the stream belongs to a newer connection
    s = std::move(stopp);
    stopp.reset();
  }
  if (s) s->Schliesse();
}

void Bildstrom::waehleUnterM(const std::vector<plattform::Bildschirm>& liste) {
  if (!gewaehlt.empty() || liste.empty()) return;
  gewaehlt = liste.front().ID;
  for (const auto& b : liste) {
    if (b.Haupt) {
      gewaehlt = b.ID;
      break;
    }
  }
}

std::string Bildstrom::waehle(const std::vector<plattform::Bildschirm>& liste) {
  basis::Gesperrt l(m);
  waehleUnterM(liste);
  return gewaehlt;
}

std::string Bildstrom::schirm() {
  basis::Gesperrt l(m);
  return gewaehlt;
}

std::string Bildstrom::stufe() {
  basis::Gesperrt l(m);
  return gewaehlteStufe;
}

void Bildstrom::setzeSchirm(std::string id) {
  basis::Gesperrt l(m);
  gewaehlt = std::move(id);
}

void Bildstrom::setzeStufe(std::string s) {
  basis::Gesperrt l(m);
  gewaehlteStufe = std::move(s);
}

void Bildstrom::vollbild() {
  basis::Gesperrt l(m);
  if (neuester) neuester->Vergiss();
}

std::shared_ptr<bild::Kodierer> Bildstrom::kodierer() {
  basis::Gesperrt l(m);
  return neuester;
}

void Bildstrom::setzeKodierer(std::shared_ptr<bild::Kodierer> k) {
  basis::Gesperrt l(m);
  neuester = std::move(k);
}

void Bildstrom::starte() {
  std::vector<plattform::Bildschirm> liste;
  std::string keiner = kKeinBildschirm;
  if (auto r = sys.Bildschirme(); r.ok())
    liste = std::move(*r);
  else if (!r.fehler().empty())
    keiner = r.fehler();
  const basis::Signal neu;
  std::shared_ptr<rtc::Kanal> k;
  std::string s, st;
  {
    basis::Gesperrt l(m);
    waehleUnterM(liste);
    if (stopp) stopp->Schliesse();
    stopp = neu;
    k = kanal.kanal;
    s = gewaehlt;
    st = gewaehlteStufe;
  }
  if (!k || k->Bereitschaft() != rtc::KanalZustand::Offen) return;
  if (s.empty()) {
    // The technician waits for a picture that will not come: both sides learn why.
    umfeld.sendeSteuer(Json{{"t", "hinweis"}, {"text", keiner}});
    return ohneBild(keiner);
  }
  umfeld.starte(
      [this, k, s, q = Qualitaet(st), neu](const basis::Kontext& ktx) { lauf(ktx, k, s, q, neu); });
}

void Bildstrom::stoppe() {
  std::optional<basis::Signal> s;
  {
    basis::Gesperrt l(m);
    s = std::move(stopp);
    stopp.reset();
    kanal.kanal.reset();  // no later start finds the channel
  }
  if (s) s->Schliesse();
  basis::Gesperrt b(laeuft);  // a run that is sending ends after its frame
}

void Bildstrom::ohneBild(const std::string& fehler) {
  const std::string text = "Die Werkstatt sieht Ihren Bildschirm nicht. " + fehler;
  {
    // Each restart tries again; the customer reads the same reason once.
    basis::Gesperrt l(m);
    if (bildHinweis == text) return;
    bildHinweis = text;
  }
  umfeld.hinweis(text);
}

void Bildstrom::lauf(const basis::Kontext& k, const std::shared_ptr<rtc::Kanal>& bildKanal,
                     const std::string& id, Bildstufe bs, const basis::Signal& s) {
  std::optional<std::string> fehlt;
  {
    // One run at a time: a restarted stream begins when the run before it has ended.
    basis::Gesperrt b(laeuft);
    if (s.Geschlossen()) return;
    Strom strom{sys, uhr, [this](const Json& j) { umfeld.sendeSteuer(j); },
                [this](std::shared_ptr<bild::Kodierer> neu) {
                  basis::Gesperrt l(m);
                  neuester = std::move(neu);
                  bildHinweis.clear();  // the picture flows: a new failure is news again
                },
                [&fehlt](const std::string& f) { fehlt = f; }, bedienungWeg,
                // On a task of its own: the run holds the stream, which a stop waits for.
                [this](const std::string& f) {
                  umfeld.starte([this, f](const basis::Kontext&) { ohneBild(f); });
                },
                [this](double bilder, basis::Dauer verzug) {
                  const auto ms =
                      std::chrono::duration_cast<std::chrono::milliseconds>(verzug).count();
                  umfeld.sendeSteuer(Json{{"t", "bildlage"}, {"bilder", bilder}, {"verzug", ms}});
                }};
    if (messwerte)
      strom.messwerte = [](const Bildmesswerte& w) {
        basis::Protokollf(
            "Bildstrom: gepuffert=%llu hoechstens=%llu imflug=%llu wartend=%llu grenze=%llu "
            "rate=%llu bilder=%d ausgelassen=%d",
            static_cast<unsigned long long>(w.gepuffert),
            static_cast<unsigned long long>(w.hoechstens),
            static_cast<unsigned long long>(w.imFlug), static_cast<unsigned long long>(w.wartend),
            static_cast<unsigned long long>(w.grenze), static_cast<unsigned long long>(w.rate),
            w.bilder, w.ausgelassen);
      };
    Bildschleife(strom, k, *bildKanal, id, bs, s);
  }
  // The customer's view goes out after the run let go of the stream (a stop waits for it).
  if (fehlt) ohneBild(*fehlt);
}

}  // namespace quenza::sitzung
