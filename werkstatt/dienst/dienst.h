#pragma once
// A local workshop service: the agent API the program speaks, a technician API for the
// technician's page, and the page itself. In-memory; for trying Quenza on one machine and for
// tests.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basis/json.h"
#include "basis/uhr.h"
#include "werkstatt/dienst/fristen.h"

namespace quenza::werkstatt {

struct Einstellungen {
  std::string adresse = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Shown to the customer as the invitation's origin.
  std::string werkstatt = "Werkstatt Tandrel";
  std::string techniker = "Techniker";
  basis::Json iceServer = basis::Json::array();  // handed to both sides as they are
  // Long-poll hold; capped at `kHoechstensHalten`, as the program gives up a poll after 40 s.
  basis::Dauer halten = std::chrono::seconds(25);
  basis::Dauer gueltig = std::chrono::hours(1);  // an invitation not taken up expires
  // How long an ended or expired session is still known before it is dropped.
  basis::Dauer aufbewahren = std::chrono::hours(1);
  std::string seiten;  // folder with the technician's page; empty: no page
  // The workshop's own key, needed to create invitations and list sessions; empty: a fresh
  // random one (see `Dienst::Schluessel`).
  std::string schluessel;
  // Folder with the customer's package (quenza_<version>_<arch>.deb) that the invitation page
  // offers for download; empty or without such a file: the page names the file only.
  std::string pakete;
  Fristen fristen;
};

inline constexpr basis::Dauer kHoechstensHalten = std::chrono::seconds(30);

// Bounds no real session meets: they keep one session's client from taking the service's
// workers or memory.
inline constexpr std::size_t kHoechstensAbfragen = 2;             // held polls per session and side
inline constexpr std::size_t kSignalGroesse = 64 * 1024;          // one signalling message's data
inline constexpr std::size_t kPostfachGroesse = 2 * 1024 * 1024;  // one mailbox, all messages
inline constexpr std::size_t kEreignisGroesse = 16 * 1024;        // one event's details
inline constexpr std::size_t kEreignisseGroesse = 1024 * 1024;    // all events of a session
inline constexpr std::size_t kHoechstensEreignisse = 10000;

struct NeueEinladung {
  std::string schluessel;
  std::string technikerSchluessel;
  std::string kundenLink;
  std::string technikerLink;
};

class Dienst {
 public:
  explicit Dienst(Einstellungen e, basis::Uhr& uhr = basis::Uhr::Echt());
  ~Dienst();
  Dienst(const Dienst&) = delete;
  Dienst& operator=(const Dienst&) = delete;

  // Listens and serves on a thread of its own; returns the port, or 0 when it cannot listen.
  int Starte();
  void Stoppe();
  int Port() const { return port_; }
  std::string Basis() const;
  const std::string& Schluessel() const { return e_.schluessel; }

  NeueEinladung Erzeuge(const std::string& werkstatt, const std::string& techniker,
                        const std::string& zweck);

  struct Nachricht {
    std::int64_t seq;
    std::string art;
    basis::Json daten;
  };
  struct Sitzung;  // one invitation and the session that follows it

 private:
  void routen();
  bool eigenerHost(const std::string& host) const;
  // The customer's package in `pakete`, or empty.
  std::string paket() const;
  std::shared_ptr<Sitzung> perAgent(const std::string& authorization);
  std::shared_ptr<Sitzung> perTechniker(const std::string& authorization);
  std::shared_ptr<Sitzung> perSchluessel(const std::string& schluessel);
  void pruefeAblauf(Sitzung& s);
  void beende(Sitzung& s, const std::string& zustand, const std::string& grund);
  void raeumeAuf();
  basis::Json liste();
  basis::Json holeNachrichten(const std::shared_ptr<Sitzung>& s, bool fuerAgent, std::int64_t nach);

  Einstellungen e_;
  basis::Uhr& uhr_;
  std::unique_ptr<FristServer> server_;
  std::thread faden_;
  std::atomic<bool> fertig_{false};  // the server loop has returned
  int port_ = 0;
  std::mutex m_;  // guards the tables and every session's fields
  bool gestoppt_ = false;
  std::map<std::string, std::shared_ptr<Sitzung>> perSchluessel_, perAgent_, perTechniker_;
  std::int64_t angelegt_ = 0;  // invitations created so far; numbers them for the list
  std::set<basis::Wecker*> wartende_;
  basis::Zeitpunkt naechsteRaeumung_{};
};

}  // namespace quenza::werkstatt
