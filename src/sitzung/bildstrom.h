#pragma once
// The session's screen stream: which screen and stage the technician chose, the `bild` channel,
// and the runs of the stream loop, (re)started when the channel opens or the choice changes.
// Each run owns its capture and its coder, so it begins with a full picture and frame number 1.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/sperre.h"
#include "basis/uhr.h"
#include "bild/kodierer.h"
#include "plattform/system.h"
#include "rtc/rtc.h"
#include "sitzung/kanalnutzer.h"
#include "sitzung/strom.h"
#include "sitzung/umfeld.h"

namespace quenza::sitzung {

class Bildstrom final : public Kanalnutzer {
 public:
  // `bedienungWeg`: the desktop took back the control it had given. With `messwerte` each run
  // logs its figures every second ("Bildstrom: gepuffert=… hoechstens=… …", for measurements).
  Bildstrom(plattform::System& sys, basis::Uhr& uhr, Umfeld& umfeld,
            std::function<void()> bedienungWeg, bool messwerte = false);
  Bildstrom(const Bildstrom&) = delete;
  Bildstrom& operator=(const Bildstrom&) = delete;

  // The `bild` channel: a run starts when it opens.
  void vorbereite(rtc::Kanal& k) override;
  void offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) override;
  // Stops the run of that connection (without waiting for it).
  void zu(std::uint64_t nr) override;

  // With no screen chosen yet, the main screen of the list, else its first; the screen shown.
  std::string waehle(const std::vector<plattform::Bildschirm>& liste);
  std::string schirm();
  std::string stufe();
  // The technician's choice; `starte` applies it.
  void setzeSchirm(std::string id);
  void setzeStufe(std::string stufe);
  // The next frame goes out whole.
  void vollbild();
  // The coder of the newest run (kept after it ends, so that a full picture can always be asked
  // for).
  std::shared_ptr<bild::Kodierer> kodierer();
  void setzeKodierer(std::shared_ptr<bild::Kodierer> k);

  // Stops the running loop and starts a new one on the open channel.
  void starte();
  // Stops the stream and waits until no frame is being sent any more; no later start finds the
  // channel.
  void stoppe();

 private:
  void lauf(const basis::Kontext& k, const std::shared_ptr<rtc::Kanal>& kanal,
            const std::string& id, Bildstufe bs, const basis::Signal& stopp);
  // The capture could not start or there is no screen: a notice for the customer (once per
  // reason until a picture flows again).
  void ohneBild(const std::string& fehler);
  void waehleUnterM(const std::vector<plattform::Bildschirm>& liste) REQUIRES(m);

  plattform::System& sys;
  basis::Uhr& uhr;
  Umfeld& umfeld;
  const std::function<void()> bedienungWeg;
  const bool messwerte;

  basis::Sperre m;                                         // guards the fields below
  Kanalplatz kanal GUARDED_BY(m);                          // the `bild` channel
  std::optional<basis::Signal> stopp GUARDED_BY(m);        // stops the running loop
  std::string gewaehlt GUARDED_BY(m);                      // id of the screen being shown
  std::string gewaehlteStufe GUARDED_BY(m) = "auto";       // quality stage
  std::shared_ptr<bild::Kodierer> neuester GUARDED_BY(m);  // coder of the newest run
  std::string bildHinweis GUARDED_BY(m);  // the customer's last notice of a missing picture
  // Held by a run for its whole run; `stoppe` takes it to wait for the end. Never taken under `m`.
  basis::Sperre laeuft;
};

}  // namespace quenza::sitzung
