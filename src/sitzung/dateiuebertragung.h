#pragma once
// File transfer in both directions: the `datei` channel, the file messages on `steuer`, the
// customer's answers and the one way a transfer ends. One transfer runs at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/ergebnis.h"
#include "basis/json.h"
#include "basis/uhr.h"
#include "plattform/system.h"
#include "rtc/rtc.h"
#include "sitzung/ansicht.h"
#include "sitzung/kanalnutzer.h"
#include "sitzung/uebertragung.h"
#include "sitzung/umfeld.h"

namespace quenza::sitzung {

class Dateiuebertragung final : public Kanalnutzer {
 public:
  Dateiuebertragung(plattform::System& sys, basis::Uhr& uhr, Umfeld& umfeld);
  Dateiuebertragung(const Dateiuebertragung&) = delete;
  Dateiuebertragung& operator=(const Dateiuebertragung&) = delete;

  // The `datei` channel.
  void vorbereite(rtc::Kanal& k) override;
  void offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) override;
  void zu(std::uint64_t nr) override;
  void nachricht(const std::string& daten, bool binaer) override;
  void wenig() override;

  // A message on `steuer` whose type begins with "datei-".
  void steuer(const std::string& daten);
  // The customer's actions.
  void sende();
  // `id`: the offer the customer answered; without it only a refusal is taken (an acceptance
  // could belong to an offer that has been replaced meanwhile).
  void beantworte(bool erlaubt, std::optional<std::uint32_t> id);
  void brichAb();
  // Reveals the saved file with that 1-based number.
  void zeige(std::int64_t nr);
  // The connection failed or ended: a running transfer ends, offer numbers start afresh.
  void verbindungWeg();

 private:
  using Ueb = std::shared_ptr<uebertragung>;

  // How a transfer ended, for both sides and the service.
  struct Ausgang {
    bool ok = false;
    std::optional<basis::Json> nachricht;  // to the workshop
    std::string hinweis;                   // for the customer
    std::string gespeichert;               // path of the saved file; its row can reveal it
  };
  // Takes the transfer out of reach for the one path that gets here first; false for every
  // later one.
  bool loese(const Ueb& t);
  // `loese`, then the partial file and the sending task are let go and both sides learn `a`.
  bool beende(const Ueb& t, const Ausgang& a);
  // What every end does once the transfer is out of reach: tell the workshop, the customer
  // and the service.
  void melde(const Ueb& t, const Ausgang& a);

  void angebot(std::uint32_t id, const std::string& name, std::int64_t groesse);
  void rahmen(const std::string& daten);
  void ende(std::uint32_t id, const std::string& sha);
  void abschliessen(const Ueb& t);
  void fehlerBeimEmpfang(const Ueb& t, const std::string& grund);
  Ausgang abgelehnt(const Ueb& t);
  void senden(const basis::Kontext& k, const Ueb& t, const std::shared_ptr<rtc::Kanal>& kanal);
  basis::Ergebnis<void> warteAufPlatz(const basis::Kontext& k, const Ueb& t,
                                      const std::shared_ptr<rtc::Kanal>& kanal,
                                      std::uint64_t grenze);
  void fehlerBeimSenden(const Ueb& t, const std::string& grund, bool abbruch);
  void zeigeFortschritt(std::uint32_t id, std::int64_t bytes);

  plattform::System& sys;
  basis::Uhr& uhr;
  Umfeld& umfeld;

  // Guards the fields below; never held together with the session's `mu`, and nothing is sent,
  // shown or reported while it is held.
  std::mutex dm;
  Ueb laufend;                                  // dm: the running transfer
  bool waehlt = false;                          // dm: the file chooser is open
  std::uint32_t naechsteDatei = 0;              // dm: last id given to an outgoing file
  std::optional<std::uint32_t> zurueckgezogen;  // dm: the offer the workshop just withdrew
  std::vector<std::string> dateien;             // dm: saved files of this session, from 1
  Kanalplatz kanal;                             // dm: the `datei` channel

  // The `datei` channel's buffer has drained (room for one pending signal).
  basis::Fach<bool> leer;
};

}  // namespace quenza::sitzung
