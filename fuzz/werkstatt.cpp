// A request body for the local workshop service, over HTTP as the agent and the technician's
// page send it: byte 0 picks the endpoint, the rest is the body. What a mailbox took in is read
// back out at once; the service answers every request and keeps running.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "basis/json.h"
#include "werkstatt/dienst/dienst.h"

namespace {

using quenza::basis::Json;

struct Pfad {
  const char* pfad;
  bool techniker;
};
constexpr char kWerkstatt[] = "fuzz-werkstatt-schluessel";

constexpr Pfad kPfade[] = {
    {"/anmelden", false},
    {"/api/public/quenza/agent/einwilligung", false},
    {"/api/public/quenza/agent/signal", false},
    {"/api/public/quenza/agent/ereignis", false},
    {"/api/public/quenza/agent/beenden", false},
    {"/api/public/quenza/agent/hardware", false},
    {"/api/werkstatt/einladungen", true},
    {"/api/werkstatt/signal", true},
    {"/api/werkstatt/beenden", true},
};

class Geruest {
 public:
  Geruest() { neuerDienst(); }

  void sende(std::uint8_t wahl, const std::string& body) {
    // The service keeps every invitation and message; a fresh one now and then bounds memory.
    if (++anfragen_ % 20000 == 0) neuerDienst();
    const Pfad& p = kPfade[wahl % std::size(kPfade)];
    const std::string pfad = std::string_view(p.pfad) == "/anmelden"
                                 ? "/api/public/quenza/" + einladung_.schluessel + p.pfad
                                 : std::string(p.pfad);
    httplib::Headers kopf;
    if (pfad.find("/agent/") != std::string::npos) kopf = {{"Authorization", "Bearer " + agent_}};
    if (p.techniker) kopf = {{"Authorization", "Bearer " + einladung_.technikerSchluessel}};
    // Invitations need the workshop's own key.
    if (pfad == "/api/werkstatt/einladungen")
      kopf = {{"Authorization", std::string("Bearer ") + kWerkstatt}};
    auto r = http_->Post(pfad, kopf, body, "application/json");
    if (!r) std::abort();  // the service must answer
    if (r->status == 204 && pfad.ends_with("/signal")) {
      // Read it out on the other side, as that side's poll would.
      const bool zumTechniker = !p.techniker;
      const std::int64_t nach = zumTechniker ? zumTechniker_++ : zumAgent_++;
      const std::string lies = (zumTechniker ? std::string("/api/werkstatt/signal")
                                             : std::string("/api/public/quenza/agent/signal")) +
                               "?nach=" + std::to_string(nach);
      httplib::Headers k = {
          {"Authorization", "Bearer " + (zumTechniker ? einladung_.technikerSchluessel : agent_)}};
      auto g = http_->Get(lies, k);
      if (!g || g->status != 200 || !quenza::basis::LiesJson(g->body)) std::abort();
    }
    if (r->status == 200 && pfad == "/api/werkstatt/einladungen") {
      // The customer's browser opens the new invitation: the names it was made with are text.
      const auto link = quenza::basis::LiesJson(r->body)->value("kundenLink", "");
      auto seite = http_->Get(link.substr(link.find("/quenza/")), {{"Accept", "text/html"}});
      if (!seite || seite->status != 200 || seite->body.find("<script") != std::string::npos ||
          seite->body.find("<img") != std::string::npos)
        std::abort();
    }
    if (pfad.ends_with("/beenden")) neueEinladung();
  }

 private:
  void neuerDienst() {
    http_.reset();
    dienst_.reset();
    quenza::werkstatt::Einstellungen e;
    e.halten = std::chrono::milliseconds(1);
    e.schluessel = kWerkstatt;
    dienst_ = std::make_unique<quenza::werkstatt::Dienst>(e);
    if (dienst_->Starte() <= 0) std::abort();
    http_ = std::make_unique<httplib::Client>("127.0.0.1", dienst_->Port());
    http_->set_tcp_nodelay(true);
    neueEinladung();
  }
  void neueEinladung() {
    einladung_ = dienst_->Erzeuge("Werkstatt", "Techniker", "Fuzz");
    auto r = http_->Post("/api/public/quenza/" + einladung_.schluessel + "/anmelden",
                         R"({"programm":{"version":"1"}})", "application/json");
    if (!r || r->status != 200) std::abort();
    agent_ = quenza::basis::LiesJson(r->body)->value("agentSchluessel", "");
    zumTechniker_ = zumAgent_ = 0;
  }

  std::unique_ptr<quenza::werkstatt::Dienst> dienst_;
  std::unique_ptr<httplib::Client> http_;
  quenza::werkstatt::NeueEinladung einladung_;
  std::string agent_;
  std::int64_t zumTechniker_ = 0, zumAgent_ = 0;
  std::uint64_t anfragen_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse < 1) return 0;
  static Geruest* g = new Geruest();  // lives to the end of the process
  g->sende(daten[0], std::string(reinterpret_cast<const char*>(daten) + 1, groesse - 1));
  return 0;
}
