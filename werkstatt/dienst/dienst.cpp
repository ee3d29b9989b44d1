#include "werkstatt/dienst/dienst.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "basis/protokoll.h"
#include "basis/text.h"
#include "basis/zeit.h"
#include "werkstatt/dienst/schluessel.h"

namespace quenza::werkstatt {

using basis::Json;

struct Dienst::Sitzung {
  std::string schluessel, technikerSchluessel, agentSchluessel;
  std::string werkstatt, techniker, zweck;
  std::string kundenLink, technikerLink;
  std::int64_t nr = 0;  // order of creation
  basis::Wanduhr::time_point erstellt, bis;
  // "WARTET" until the agent registers, then "ANGEMELDET"; ends as "ABGELEHNT", "BEENDET" or
  // "ABGELAUFEN".
  std::string zustand = "WARTET";
  Json programm;
  Json einwilligung;  // {"erlaubt","steuern"} once given
  std::string grund;  // why it ended
  std::vector<Nachricht> zumAgent, zumTechniker;
  Json ereignisse = Json::array();
  Json hardware;
  basis::Zeitpunkt vorbeiSeit{};  // when it ended or was found expired

  bool vorbei() const {
    return zustand == "ABGELEHNT" || zustand == "BEENDET" || zustand == "ABGELAUFEN";
  }
};

namespace {

constexpr std::size_t kMaxKoerper = 4 * 1024 * 1024;
constexpr char kAbgelaufen[] =
    "Diese Einladung ist abgelaufen. Bitte lassen Sie sich von der Werkstatt einen neuen Link "
    "schicken.";

void antworte(httplib::Response& res, int status, const Json& j) {
  res.status = status;
  res.set_content(basis::SchreibeJson(j), "application/json");
}

void fehler(httplib::Response& res, int status, const std::string& text) {
  antworte(res, status, Json{{"error", text}});
}

std::optional<Json> objekt(const httplib::Request& req) {
  auto j = basis::LiesJson(req.body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// The technician's API answers its own page only. A browser names the page that asks in
// Sec-Fetch-Site and Origin; programs that send neither are not a browser page of another site.
bool vonFremderSeite(const httplib::Request& req) {
  const std::string seite = req.get_header_value("Sec-Fetch-Site");
  if (!seite.empty() && seite != "same-origin" && seite != "none") return true;
  if (!req.has_header("Origin")) return false;
  const std::string host = req.get_header_value("Host");
  return host.empty() || req.get_header_value("Origin") != "http://" + host;
}

bool hatKoerper(const httplib::Request& req) {
  const std::string laenge = req.get_header_value("Content-Length");
  return !laenge.empty() && laenge.find_first_not_of('0') != std::string::npos;
}

// Only a JSON body: a page of another site cannot send this type without asking first, and
// we never allow it.
bool istJson(const httplib::Request& req) {
  std::string typ = req.get_header_value("Content-Type");
  typ = typ.substr(0, typ.find(';'));
  while (!typ.empty() && (typ.back() == ' ' || typ.back() == '\t')) typ.pop_back();
  std::transform(typ.begin(), typ.end(), typ.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return typ == "application/json";
}

std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kVor = "Bearer ";
  if (h.size() <= kVor.size() || h.compare(0, kVor.size(), kVor) != 0) return {};
  return h.substr(kVor.size());
}

std::optional<std::int64_t> nachParameter(const httplib::Request& req) {
  if (!req.has_param("nach")) return 0;
  const std::string v = req.get_param_value("nach");
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

Json alsJson(const std::vector<Dienst::Nachricht>& liste, std::int64_t nach) {
  Json a = Json::array();
  for (const auto& n : liste)
    if (n.seq > nach) a.push_back(Json{{"seq", n.seq}, {"art", n.art}, {"daten", n.daten}});
  return a;
}

}  // namespace

Dienst::Dienst(Einstellungen e, basis::Uhr& uhr)
    : e_(std::move(e)), uhr_(uhr), server_(std::make_unique<httplib::Server>()) {
  e_.halten = std::clamp(e_.halten, basis::Dauer::zero(), kHoechstensHalten);
  if (e_.schluessel.empty()) e_.schluessel = ZufallsSchluessel(32);
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // httplib writes a response's head and body separately: with Nagle on, the body waited for
  // the client's delayed acknowledgement (40 ms on Linux) on every mailbox answer.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxKoerper);
  // The length limit above holds only for a body with Content-Length: a chunked or compressed
  // body would be read (and unpacked) without bound. Our clients send neither.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/api/werkstatt/")) {
      if (vonFremderSeite(req)) {
        fehler(res, 403, "Anfragen von fremden Seiten werden nicht angenommen.");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "POST" && hatKoerper(req) && !istJson(req)) {
        fehler(res, 415, "Bitte als JSON senden (Content-Type: application/json).");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.has_header("Transfer-Encoding")) {
      fehler(res, 411, "Bitte mit Content-Length senden.");
      res.set_header("Connection", "close");  // the unread body must not pass for a request
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string kodierung = req.get_header_value("Content-Encoding");
    if (!kodierung.empty() && kodierung != "identity") {
      fehler(res, 415, "Komprimierte Anfragen werden nicht angenommen.");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  routen();
}

Dienst::~Dienst() {
  Stoppe();
}

int Dienst::Starte() {
  port_ = e_.port == 0 ? server_->bind_to_any_port(e_.adresse) : e_.port;
  if (e_.port != 0 && !server_->bind_to_port(e_.adresse, e_.port)) port_ = -1;
  if (port_ <= 0) {
    port_ = 0;
    return 0;
  }
  faden_ = std::thread([this] {
    server_->listen_after_bind();
    fertig_ = true;
  });
  // bind already listens: early requests wait in the backlog
  return port_;
}

void Dienst::Stoppe() {
  {
    basis::Gesperrt l(m_);
    gestoppt_ = true;
    for (auto* w : wartende_) w->Laeute();
  }
  if (!faden_.joinable()) return;
  // `stop` before the server loop has begun does nothing, and the loop would then run forever.
  while (!server_->is_running() && !fertig_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  faden_.join();
}

std::string Dienst::Basis() const {
  return "http://" + e_.adresse + ":" + std::to_string(port_);
}

NeueEinladung Dienst::Erzeuge(const std::string& werkstatt, const std::string& techniker,
                              const std::string& zweck) {
  auto s = std::make_shared<Sitzung>();
  s->schluessel = ZufallsSchluessel(24);  // 32 characters
  s->technikerSchluessel = ZufallsSchluessel(32);
  s->werkstatt = werkstatt.empty() ? e_.werkstatt : werkstatt;
  s->techniker = techniker.empty() ? e_.techniker : techniker;
  s->zweck = zweck;
  s->erstellt = uhr_.Wand();
  s->bis = s->erstellt + std::chrono::duration_cast<basis::Wanduhr::duration>(e_.gueltig);
  s->kundenLink = Basis() + "/quenza/" + s->schluessel;
  // The technician's secret travels in the fragment, which browsers never send to the server.
  s->technikerLink = Basis() + "/techniker/#" + s->technikerSchluessel;
  {
    basis::Gesperrt l(m_);
    raeumeAuf();
    s->nr = ++angelegt_;
    perSchluessel_[s->schluessel] = s;
    perTechniker_[s->technikerSchluessel] = s;
  }
  return {s->schluessel, s->technikerSchluessel, s->kundenLink, s->technikerLink};
}

// Every session still known, newest first. Runs under m_.
Json Dienst::liste() {
  raeumeAuf();
  std::vector<const Sitzung*> alle;
  for (const auto& [k, s] : perSchluessel_) {
    pruefeAblauf(*s);
    alle.push_back(s.get());
  }
  std::sort(alle.begin(), alle.end(), [](auto* a, auto* b) { return a->nr > b->nr; });
  Json l = Json::array();
  for (const Sitzung* s : alle)
    l.push_back(Json{{"werkstatt", s->werkstatt},
                     {"techniker", s->techniker},
                     {"zweck", s->zweck},
                     {"zustand", s->zustand},
                     {"einwilligung", s->einwilligung},
                     {"grund", s->grund},
                     {"erstellt", basis::Rfc3339(s->erstellt)},
                     {"bis", basis::Rfc3339(s->bis)},
                     {"kundenLink", s->kundenLink},
                     {"technikerLink", s->technikerLink}});
  return Json{{"sitzungen", std::move(l)}};
}

void Dienst::pruefeAblauf(Sitzung& s) {
  if (s.zustand == "WARTET" && uhr_.Wand() >= s.bis) beende(s, "ABGELAUFEN", "");
}

void Dienst::beende(Sitzung& s, const std::string& zustand, const std::string& grund) {
  if (s.vorbei()) return;
  s.zustand = zustand;
  s.grund = grund;
  s.vorbeiSeit = uhr_.Jetzt();
}

// Ended sessions and expired invitations are kept for a while, so that both sides still learn
// the end, then forgotten with their mailboxes. Runs under m_, at most once a minute.
void Dienst::raeumeAuf() {
  const auto jetzt = uhr_.Jetzt();
  if (jetzt < naechsteRaeumung_) return;
  naechsteRaeumung_ = jetzt + std::chrono::minutes(1);
  for (auto it = perSchluessel_.begin(); it != perSchluessel_.end();) {
    Sitzung& s = *it->second;
    pruefeAblauf(s);
    if (!s.vorbei() || jetzt - s.vorbeiSeit < e_.aufbewahren) {
      ++it;
      continue;
    }
    perTechniker_.erase(s.technikerSchluessel);
    if (!s.agentSchluessel.empty()) perAgent_.erase(s.agentSchluessel);
    it = perSchluessel_.erase(it);
  }
}

std::shared_ptr<Dienst::Sitzung> Dienst::perSchluessel(const std::string& k) {
  raeumeAuf();
  auto it = perSchluessel_.find(k);
  return it == perSchluessel_.end() ? nullptr : it->second;
}

std::shared_ptr<Dienst::Sitzung> Dienst::perAgent(const std::string& k) {
  raeumeAuf();
  auto it = k.empty() ? perAgent_.end() : perAgent_.find(k);
  return it == perAgent_.end() ? nullptr : it->second;
}

std::shared_ptr<Dienst::Sitzung> Dienst::perTechniker(const std::string& k) {
  raeumeAuf();
  auto it = k.empty() ? perTechniker_.end() : perTechniker_.find(k);
  return it == perTechniker_.end() ? nullptr : it->second;
}

Json Dienst::holeNachrichten(const std::shared_ptr<Sitzung>& s, bool fuerAgent, std::int64_t nach) {
  const auto bis = uhr_.Jetzt() + e_.halten;
  basis::Wecker w;
  basis::Gesperrt l(m_);
  wartende_.insert(&w);
  for (;;) {
    pruefeAblauf(*s);
    const auto& liste = fuerAgent ? s->zumAgent : s->zumTechniker;
    Json neu = alsJson(liste, nach);
    if (!neu.empty() || s->vorbei() || gestoppt_ || uhr_.Jetzt() >= bis) {
      wartende_.erase(&w);
      Json a;
      a["zustand"] = s->vorbei() ? s->zustand : std::string("OFFEN");
      a["nachrichten"] = std::move(neu);
      if (!fuerAgent) {
        a["sitzung"] = s->zustand;
        a["einwilligung"] = s->einwilligung;
      }
      return a;
    }
    {
      basis::Gesperrt lw(w.m);
      w.gelaeutet = false;
    }
    l.Loese();
    uhr_.Schlafe(w, bis);
    l.Nimm();
  }
}

void Dienst::routen() {
  auto& S = *server_;
  const std::string kEinladung = R"(/api/public/quenza/([A-Za-z0-9_-]{32,100}))";
  const auto laeute = [this]() REQUIRES(m_) {
    for (auto* w : wartende_) w->Laeute();
  };

  // --- agent API

  S.Get(kEinladung, [this](const httplib::Request& req, httplib::Response& res) {
    basis::Gesperrt l(m_);
    auto s = perSchluessel(req.matches[1]);
    if (!s) return fehler(res, 404, "Diese Einladung gibt es nicht.");
    pruefeAblauf(*s);
    // A refusal, so that the program shows this sentence rather than "already used".
    if (s->zustand == "ABGELAUFEN") return fehler(res, 410, kAbgelaufen);
    Json j;
    j["werkstatt"] = s->werkstatt;
    j["techniker"] = s->techniker;
    j["zweck"] = s->zweck;
    j["bis"] = basis::Rfc3339(s->bis);
    j["zustand"] = s->zustand;
    antworte(res, 200, j);
  });

  S.Post(kEinladung + "/anmelden", [this, laeute](const httplib::Request& req,
                                                  httplib::Response& res) {
    auto body = objekt(req);
    basis::Json programm;
    if (!body || !basis::Leser(*body).Feld("programm", programm).ok() || !programm.is_object())
      return fehler(res, 400, "Die Anmeldung ist unvollständig.");
    basis::Gesperrt l(m_);
    auto s = perSchluessel(req.matches[1]);
    if (!s) return fehler(res, 404, "Diese Einladung gibt es nicht.");
    pruefeAblauf(*s);
    if (s->zustand == "ABGELAUFEN") return fehler(res, 410, kAbgelaufen);
    if (s->zustand != "WARTET") return fehler(res, 409, "Diese Einladung wurde schon verwendet.");
    s->agentSchluessel = ZufallsSchluessel(32);
    s->programm = programm;
    s->zustand = "ANGEMELDET";
    perAgent_[s->agentSchluessel] = s;
    laeute();
    Json j;
    j["agentSchluessel"] = s->agentSchluessel;
    j["sitzung"] = Json{
        {"werkstatt", s->werkstatt}, {"techniker", s->techniker}, {"bis", basis::Rfc3339(s->bis)}};
    j["iceServers"] = e_.iceServer;
    antworte(res, 200, j);
  });

  // Every agent call names its session by the agent key alone.
  const auto agent = [this](auto&& f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Sitzung> s;
      {
        basis::Gesperrt l(m_);
        s = perAgent(bearer(req));
      }
      if (!s) return fehler(res, 401, "Nicht angemeldet.");
      f(s, req, res);
    };
  };

  S.Post("/api/public/quenza/agent/einwilligung",
         agent([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                              httplib::Response& res) {
           auto body = objekt(req);
           bool erlaubt = false, steuern = false;
           if (!body || !basis::Leser(*body).Feld("erlaubt", erlaubt).Feld("steuern", steuern).ok())
             return fehler(res, 400, "Die Einwilligung ist unlesbar.");
           basis::Gesperrt l(m_);
           s->einwilligung = Json{{"erlaubt", erlaubt}, {"steuern", erlaubt && steuern}};
           if (!erlaubt) beende(*s, "ABGELEHNT", "Der Kunde hat abgelehnt.");
           laeute();
           res.status = 204;
         }));

  S.Get("/api/public/quenza/agent/signal",
        agent([this](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                     httplib::Response& res) {
          auto nach = nachParameter(req);
          if (!nach) return fehler(res, 400, "Ungültige Nachrichtennummer.");
          antworte(res, 200, holeNachrichten(s, true, *nach));
        }));

  S.Post("/api/public/quenza/agent/signal",
         agent([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                              httplib::Response& res) {
           auto body = objekt(req);
           std::string art;
           Json daten;
           if (!body || !basis::Leser(*body).Feld("art", art).Feld("daten", daten).ok() ||
               (art != "answer" && art != "ice" && art != "ice-ende"))
             return fehler(res, 400, "Unbekannte Signalnachricht.");
           basis::Gesperrt l(m_);
           if (s->vorbei()) return fehler(res, 410, "Die Sitzung ist beendet.");
           s->zumTechniker.push_back(
               {static_cast<std::int64_t>(s->zumTechniker.size()) + 1, art, daten});
           laeute();
           res.status = 204;
         }));

  S.Post("/api/public/quenza/agent/ereignis",
         agent([this](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                      httplib::Response& res) {
           auto body = objekt(req);
           std::string art;
           Json details;
           if (!body || !basis::Leser(*body).Feld("art", art).Feld("details", details).ok() ||
               art.empty())
             return fehler(res, 400, "Unlesbares Ereignis.");
           basis::Gesperrt l(m_);
           Json e{{"art", art}, {"zeit", basis::Rfc3339(uhr_.Wand())}};
           if (!details.is_null()) e["details"] = details;
           if (s->ereignisse.size() < 10000) s->ereignisse.push_back(std::move(e));
           res.status = 204;
         }));

  S.Post("/api/public/quenza/agent/beenden",
         agent([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                              httplib::Response& res) {
           auto body = objekt(req);
           std::string grund;
           if (!body || !basis::Leser(*body).Feld("grund", grund).ok())
             return fehler(res, 400, "Unlesbares Sitzungsende.");
           basis::Gesperrt l(m_);
           beende(*s, "BEENDET", grund);
           laeute();
           res.status = 204;
         }));

  S.Post("/api/public/quenza/agent/hardware",
         agent([this](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                      httplib::Response& res) {
           auto body = objekt(req);
           Json bericht;
           if (!body || !basis::Leser(*body).Feld("bericht", bericht).ok() || !bericht.is_object())
             return fehler(res, 400, "Unlesbarer Hardwarebericht.");
           basis::Gesperrt l(m_);
           s->hardware = std::move(bericht);
           res.status = 204;
         }));

  // --- technician API

  // Only the workshop may invite and see its sessions: its own key, not a technician's.
  const auto mitWerkstattSchluessel = [this](auto&& f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      if (!GleicherSchluessel(bearer(req), e_.schluessel))
        return fehler(res, 401, "Der Werkstattschlüssel fehlt oder stimmt nicht.");
      f(req, res);
    };
  };

  S.Get("/api/werkstatt/einladungen",
        mitWerkstattSchluessel([this](const httplib::Request&, httplib::Response& res) {
          basis::Gesperrt l(m_);
          antworte(res, 200, liste());
        }));

  S.Post("/api/werkstatt/einladungen",
         mitWerkstattSchluessel([this](const httplib::Request& req, httplib::Response& res) {
           std::string werkstatt, techniker, zweck;
           if (!req.body.empty()) {
             auto body = objekt(req);
             if (!body || !basis::Leser(*body)
                               .Feld("werkstatt", werkstatt)
                               .Feld("techniker", techniker)
                               .Feld("zweck", zweck)
                               .ok())
               return fehler(res, 400, "Unlesbare Einladung.");
           }
           const auto n = Erzeuge(basis::Kuerze(werkstatt, 200), basis::Kuerze(techniker, 200),
                                  basis::Kuerze(zweck, 1000));
           antworte(res, 200,
                    Json{{"schluessel", n.schluessel},
                         {"technikerSchluessel", n.technikerSchluessel},
                         {"kundenLink", n.kundenLink},
                         {"technikerLink", n.technikerLink}});
         }));

  const auto techniker = [this](auto&& f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Sitzung> s;
      {
        basis::Gesperrt l(m_);
        s = perTechniker(bearer(req));
      }
      if (!s) return fehler(res, 401, "Unbekannter Technikerschlüssel.");
      f(s, req, res);
    };
  };

  S.Get("/api/werkstatt/sitzung",
        techniker([this](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                         httplib::Response& res) {
          basis::Gesperrt l(m_);
          pruefeAblauf(*s);
          Json j;
          j["zustand"] = s->zustand;
          j["werkstatt"] = s->werkstatt;
          j["techniker"] = s->techniker;
          j["zweck"] = s->zweck;
          j["bis"] = basis::Rfc3339(s->bis);
          j["programm"] = s->programm;
          j["einwilligung"] = s->einwilligung;
          j["grund"] = s->grund;
          j["ereignisse"] = s->ereignisse;
          j["hardware"] = !s->hardware.is_null();
          j["iceServers"] = e_.iceServer;
          // A page that starts (again) reads on after this: older messages were for a predecessor.
          j["zuletzt"] = s->zumTechniker.empty() ? 0 : s->zumTechniker.back().seq;
          antworte(res, 200, j);
        }));

  S.Get("/api/werkstatt/signal",
        techniker([this](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                         httplib::Response& res) {
          auto nach = nachParameter(req);
          if (!nach) return fehler(res, 400, "Ungültige Nachrichtennummer.");
          antworte(res, 200, holeNachrichten(s, false, *nach));
        }));

  S.Post("/api/werkstatt/signal",
         techniker([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                                  httplib::Response& res) {
           auto body = objekt(req);
           std::string art;
           Json daten;
           if (!body || !basis::Leser(*body).Feld("art", art).Feld("daten", daten).ok() ||
               (art != "offer" && art != "ice" && art != "neu"))
             return fehler(res, 400, "Unbekannte Signalnachricht.");
           basis::Gesperrt l(m_);
           pruefeAblauf(*s);
           if (s->vorbei()) return fehler(res, 410, "Die Sitzung ist beendet.");
           s->zumAgent.push_back({static_cast<std::int64_t>(s->zumAgent.size()) + 1, art, daten});
           laeute();
           res.status = 204;
         }));

  S.Get("/api/werkstatt/hardware",
        techniker([this](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                         httplib::Response& res) {
          basis::Gesperrt l(m_);
          if (s->hardware.is_null()) return fehler(res, 404, "Noch kein Hardwarebericht.");
          antworte(res, 200, s->hardware);
        }));

  S.Post("/api/werkstatt/beenden",
         techniker([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                                  httplib::Response& res) {
           basis::Gesperrt l(m_);
           beende(*s, "BEENDET", "Die Werkstatt hat die Sitzung beendet.");
           laeute();
           res.status = 204;
         }));

  if (!e_.seiten.empty()) S.set_mount_point("/techniker", e_.seiten);
  S.Get("/techniker",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/techniker/"); });
}

}  // namespace quenza::werkstatt
