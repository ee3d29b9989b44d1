#pragma once
// The workshop service client: JSON over HTTPS (HTTP only for local test targets).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "basis/aufgaben.h"
#include "basis/ergebnis.h"
#include "basis/json.h"
#include "ziel/ziel.h"

namespace quenza::td {

// A failed request: the service refused it (kind `Dienst`, or `Endgueltig` when the invitation
// or session is gone for good: 401, 403, 404, 409, 410; `status` holds the HTTP status), the
// request was cancelled (`Abgebrochen`), or it did not get through or its answer was unreadable
// (`Sonstig`). The text is shown to the customer.
using Fehler = basis::Fehlschlag;
using basis::Ergebnis;

// The invitation or session is gone for good.
inline bool Endgueltig(const Fehler& f) {
  return f.art == basis::Fehlerart::Endgueltig;
}

struct Stand {
  std::string werkstatt, techniker, zweck, bis, zustand;
};

struct Programm {
  std::string version, system, systemVersion, architektur;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username, credential;
};

struct Anmeldung {
  std::string agentSchluessel;
  std::string werkstatt, techniker, bis;  // from "sitzung"
  std::vector<IceServer> iceServers;
};

struct Nachricht {
  std::int64_t seq = 0;
  std::string art;
  std::string daten;  // raw JSON text, handed on unparsed
};

struct Postfach {
  std::string zustand;
  std::vector<Nachricht> nachrichten;
};

// The service's answers as the operations read them: a status of 300 or above is the service's
// refusal, otherwise the body must be the expected record.
Ergebnis<Stand> LiesStand(long status, const std::string& koerper);
Ergebnis<Anmeldung> LiesAnmeldung(long status, const std::string& koerper);
Ergebnis<Postfach> LiesPostfach(long status, const std::string& koerper);
Ergebnis<void> LiesQuittung(long status, const std::string& koerper);

class Client {
 public:
  Client(ziel::Ziel ziel, const std::string& version);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Ergebnis<Stand> HoleStand(const basis::Kontext& ctx);
  Ergebnis<Anmeldung> MeldeAn(const basis::Kontext& ctx, const Programm& programm);
  Ergebnis<void> Einwilligung(const basis::Kontext& ctx, bool erlaubt, bool steuern);
  Ergebnis<Postfach> Hole(const basis::Kontext& ctx, std::int64_t nach);
  Ergebnis<void> Sende(const basis::Kontext& ctx, const std::string& art, const basis::Json& daten);
  Ergebnis<void> Ereignis(const basis::Kontext& ctx, const std::string& art,
                          const std::optional<basis::Json>& details = std::nullopt);
  Ergebnis<void> Beende(const basis::Kontext& ctx, const std::string& grund);
  Ergebnis<void> Hardware(const basis::Kontext& ctx, const basis::Json& bericht);

  const ziel::Ziel& Ziel() const { return ziel_; }
  const std::string& Kennung() const { return kennung_; }
  std::string AgentSchluessel() const;

  // Total time limits per request.
  basis::Dauer http = std::chrono::seconds(20);
  basis::Dauer langPoll = std::chrono::seconds(40);
  // A file of trusted certificates instead of the system's (local test services).
  std::string zertifikate;

 private:
  struct Antwort {
    long status = 0;
    std::string koerper;
  };
  std::variant<Antwort, Fehler> anfrage(const basis::Kontext& ctx, basis::Dauer limit,
                                        const char* methode, const std::string& adresse,
                                        const std::optional<basis::Json>& koerper,
                                        int spruenge = 0);
  Ergebnis<void> ohneAntwort(const basis::Kontext& ctx, const char* methode,
                             const std::string& adresse, const basis::Json& koerper);
  std::string agentURL(const std::string& name) const;

  struct Geteilt;
  ziel::Ziel ziel_;
  std::string kennung_;
  mutable std::mutex m_;
  std::string agent_;
  std::unique_ptr<Geteilt> geteilt_;
};

}  // namespace quenza::td
