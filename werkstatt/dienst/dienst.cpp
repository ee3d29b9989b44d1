/*
 * Runs an HTTP service through which a workshop invites a customer and then passes messages
 * between the customer's program and the technician's page. Erzeuge creates a session with two
 * keys, the program registers with the invitation key and gets a third one, and from then on each
 * side names its session by its own bearer key. Messages go into one mailbox per direction, which
 * the other side reads through held polls in holeNachrichten. Handlers run on many worker threads,
 * so sessions, key maps and the set of waiting polls are shared under m_. No timer runs: expiry
 * and clean-up happen when a request looks at the sessions. Routes are set up in the constructor,
 * Starte binds and serves, and Stoppe wakes the held polls before it joins the server thread.
 */
#include "werkstatt/dienst/dienst.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <list>

#include "basis/protokoll.h"
#include "basis/text.h"
#include "basis/zeit.h"
#include "werkstatt/dienst/einladungsseite.h"
#include "werkstatt/dienst/schluessel.h"

namespace quenza::werkstatt {

using basis::Json;

// One held poll; a newer one of the same side pushes the oldest out past the bound.
struct Abfrage {
  // What the poll sleeps on; laeute, Stoppe or a newer poll rings it.
  basis::Wecker w;
  // Set under m_ by the poll that pushes this one out; the loop in holeNachrichten then answers
  // with whatever it has.
  bool verdraengt = false;
};

// Shared between the key maps and the handlers at work on it, so a session that raeumeAuf forgets
// stays alive until the last held poll has returned. Once it is in the maps, its changing fields
// are touched under m_.
struct Dienst::Sitzung {
  // Each key is the index into a map of its own. agentSchluessel stays empty until the program
  // registers.
  std::string schluessel, technikerSchluessel, agentSchluessel;
  std::string werkstatt, techniker, zweck;
  std::string kundenLink, technikerLink;
  std::int64_t nr = 0;  // order of creation
  // `bis` limits only the waiting for registration; a session that is ANGEMELDET does not expire
  // by it.
  basis::Wanduhr::time_point erstellt, bis;
  // "WARTET" until the agent registers, then "ANGEMELDET"; ends as "ABGELEHNT", "BEENDET" or
  // "ABGELAUFEN".
  std::string zustand = "WARTET";
  // The object the program sent when it registered, null before.
  Json programm;
  Json einwilligung;  // {"erlaubt","steuern"} once given
  std::string grund;  // why it ended
  // Mailboxes only grow while the session lives: a message's seq is its position plus one, so the
  // numbers run from 1 without gaps.
  std::vector<Nachricht> zumAgent, zumTechniker;
  // Sum of the serialised `daten` put into each mailbox, checked against kPostfachGroesse. Reading
  // gives no room back.
  std::size_t bytesZumAgent = 0, bytesZumTechniker = 0;
  // Oldest first. The pointers lead to locals of holeNachrichten, so a poll has to leave its list
  // before it returns.
  std::list<Abfrage*> abfragenAgent, abfragenTechniker;
  Json ereignisse = Json::array();
  std::size_t ereignisBytes = 0;
  // Null until the first report; a later report replaces it.
  Json hardware;
  // Taken from Jetzt(), not the wall clock, and set once by beende; the time until the session is
  // forgotten counts from here.
  basis::Zeitpunkt vorbeiSeit{};  // when it ended or was found expired

  // The two live states are WARTET and ANGEMELDET. A new end state must be added here, or beende
  // could overwrite it and raeumeAuf would keep the session forever.
  bool vorbei() const {
    return zustand == "ABGELEHNT" || zustand == "BEENDET" || zustand == "ABGELAUFEN";
  }
};

namespace {

// Bound for bodies in general; the signal and event routes set their own through mitGrenze.
constexpr std::size_t kMaxKoerper = 4 * 1024 * 1024;
constexpr char kUnbekannt[] = "Diese Einladung gibt es nicht.";
constexpr char kVerwendet[] = "Diese Einladung wurde schon verwendet.";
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

// A browser asks for a page; the program (and every other client) for JSON.
bool willSeite(const httplib::Request& req) {
  return req.get_header_value("Accept").find("text/html") != std::string::npos;
}

// The address of an invitation page contains its key, so no-referrer keeps it from sites the page
// leads to. The same address also answers with JSON and its state changes, hence Vary and
// no-store.
void seite(httplib::Response& res, int status, const Seite& s) {
  res.status = status;
  res.set_header("Content-Security-Policy", s.csp);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Vary", "Accept");
  res.set_content(s.html, "text/html; charset=utf-8");
}

std::string klein(std::string s) {
  // std::tolower is undefined for negative values, so the bytes of non-ASCII characters have to
  // pass as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool istIp(const std::string& name) {
  unsigned char a[16];
  return ::inet_pton(AF_INET, name.c_str(), a) == 1 || ::inet_pton(AF_INET6, name.c_str(), a) == 1;
}

bool istLoopback(const std::string& name) {
  // Only a prefix test for 127.: "127.example.org" passes too, so eigenerHost also asks istIp
  // about a name that came with a request.
  return name == "localhost" || name == "::1" || name.starts_with("127.");
}

// Measures our own serialisation, so the size limits do not depend on how the client spaced or
// escaped its JSON.
std::size_t groesse(const Json& j) {
  return basis::SchreibeJson(j).size();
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
  // "none" is a request the user started, such as a typed address. "same-site" is refused as well,
  // since another port or subdomain is not our page.
  if (!seite.empty() && seite != "same-origin" && seite != "none") return true;
  if (!req.has_header("Origin")) return false;
  const std::string host = req.get_header_value("Host");
  return host.empty() || req.get_header_value("Origin") != "http://" + host;
}

// A body of at most `grenze` bytes for `h`. A larger one is read to its end and dropped, then
// refused: kept whole, even refused bodies of 4 MiB stayed behind in the allocator of each
// worker; not read, the client would still be writing and never see the answer.
httplib::Server::HandlerWithContentReader mitGrenze(std::size_t grenze,
                                                    httplib::Server::Handler h) {
  return [grenze, h](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& lies) {
    std::string body;
    bool zuGross = false;
    lies([&](const char* d, std::size_t n) {
      // Checked before appending, so `body` never holds more than `grenze` bytes; exactly `grenze`
      // bytes are still accepted.
      if (!zuGross && body.size() + n <= grenze) {
        body.append(d, n);
      } else if (!zuGross) {
        zuGross = true;
        // clear() would keep the capacity; swapping with an empty string gives the memory back
        // while the rest is still being read.
        std::string().swap(body);
      }
      // Returning false would stop the reading, but the rest of a refused body has to be drained
      // too.
      return true;
    });
    if (zuGross) return fehler(res, 413, "Die Anfrage ist zu groß.");
    // With a content reader httplib leaves req.body empty, and `req` is const. The copy carries
    // the body, so wrapped handlers use req.body like the others.
    httplib::Request mitKoerper = req;
    mitKoerper.body = std::move(body);
    h(mitKoerper, res);
  };
}

// "0" and "000" count as no body, so a POST without one needs no Content-Type. A chunked body has
// no length and is not seen here; the pre-routing handler refuses it by its Transfer-Encoding.
bool hatKoerper(const httplib::Request& req) {
  const std::string laenge = req.get_header_value("Content-Length");
  return !laenge.empty() && laenge.find_first_not_of('0') != std::string::npos;
}

// Only a JSON body: a page of another site cannot send this type without asking first, and
// we never allow it.
bool istJson(const httplib::Request& req) {
  std::string typ = req.get_header_value("Content-Type");
  // Drops parameters: "Application/JSON ; charset=utf-8" becomes "Application/JSON " here, then
  // loses the space and its capitals and matches.
  typ = typ.substr(0, typ.find(';'));
  while (!typ.empty() && (typ.back() == ' ' || typ.back() == '\t')) typ.pop_back();
  return klein(typ) == "application/json";
}

std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kVor = "Bearer ";
  // Empty is the answer for a missing header, another scheme or "Bearer " with nothing after it.
  // perAgent and perTechniker take an empty key as unknown.
  if (h.size() <= kVor.size() || h.compare(0, kVor.size(), kVor) != 0) return {};
  return h.substr(kVor.size());
}

std::optional<std::int64_t> nachParameter(const httplib::Request& req) {
  // Numbers start at 1, so 0 asks for the whole mailbox.
  if (!req.has_param("nach")) return 0;
  const std::string v = req.get_param_value("nach");
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number: "", "12x", "-1" and a value too large for 64 bits all give
  // nullopt, which the callers answer with 400.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Copies the messages after `nach` and removes none: with three in the mailbox, nach=2 gives only
// number 3. A client that lost an answer can ask again with the same number.
Json alsJson(const std::vector<Dienst::Nachricht>& liste, std::int64_t nach) {
  Json a = Json::array();
  for (const auto& n : liste)
    if (n.seq > nach) a.push_back(Json{{"seq", n.seq}, {"art", n.art}, {"daten", n.daten}});
  return a;
}

}  // namespace

// Sets up the server and its routes but opens no port yet. server_ is built from e_.fristen, so e_
// must stay declared before server_ in the class.
Dienst::Dienst(Einstellungen e, basis::Uhr& uhr)
    : e_(std::move(e)), uhr_(uhr), server_(std::make_unique<FristServer>(e_.fristen)) {
  // With zero a poll does not wait at all: its deadline has already come at the first check in
  // holeNachrichten.
  e_.halten = std::clamp(e_.halten, basis::Dauer::zero(), kHoechstensHalten);
  // bearer() is empty for a request without a key, so the workshop key it is compared with must
  // not stay empty; without a configured one a random key takes its place.
  if (e_.schluessel.empty()) e_.schluessel = ZufallsSchluessel(32);
  // Workers are cheap; many keep a burst of slow clients (each cut after its header bound) from
  // holding up the others.
  server_->new_task_queue = [] { return new httplib::ThreadPool(128); };
  // httplib writes a response's head and body separately: with Nagle on, the body waited for
  // the client's delayed acknowledgement (40 ms on Linux) on every mailbox answer.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxKoerper);
  // The length limit above holds only for a body with Content-Length: a chunked or compressed
  // body would be read (and unpacked) without bound. Our clients send neither.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A page of another site whose name now points here (DNS rebinding) names its own host.
    if (!eigenerHost(req.get_header_value("Host"))) {
      fehler(res, 421, "Diese Adresse gehört nicht zu diesem Dienst.");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the workshop and technician paths get these two checks; the public ones are called by
    // the program and opened from links.
    if (req.path.starts_with("/api/werkstatt/")) {
      if (vonFremderSeite(req)) {
        fehler(res, 403, "Anfragen von fremden Seiten werden nicht angenommen.");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A POST without a body passes, as for ending a session or for an invitation made up of
      // defaults only.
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
    // Hands the request on to the routes of routen().
    return httplib::Server::HandlerResponse::Unhandled;
  });
  routen();
}

Dienst::~Dienst() {
  // Harmless after an earlier Stoppe: the thread is then no longer joinable and the second call
  // returns early.
  Stoppe();
}

// Returns the port in use, or 0 if binding failed, in which case no thread is started. With
// e_.port 0 the system picks the port, so callers have to use the returned one.
int Dienst::Starte() {
  port_ = e_.port == 0 ? server_->bind_to_any_port(e_.adresse) : e_.port;
  if (e_.port != 0 && !server_->bind_to_port(e_.adresse, e_.port)) port_ = -1;
  if (port_ <= 0) {
    port_ = 0;
    return 0;
  }
  server_->LangeWarteschlange();
  // listen_after_bind blocks until the server stops. fertig_ also covers a loop that ended by
  // itself, which Stoppe would otherwise wait for without end.
  faden_ = std::thread([this] {
    server_->listen_after_bind();
    fertig_ = true;
  });
  // bind already listens: early requests wait in the backlog
  return port_;
}

void Dienst::Stoppe() {
  {
    // The flag is set under m_ before the ringing: a poll either sees it at its next check or is
    // already in wartende_ and gets rung. Otherwise the join below could wait for polls to reach
    // their deadline.
    std::lock_guard l(m_);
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

bool Dienst::eigenerHost(const std::string& host) const {
  std::string name = host, port = "80";
  const auto doppelpunkt = name.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address: "[::1]" has no port and keeps the
  // default.
  if (doppelpunkt != std::string::npos && name.find(']', doppelpunkt) == std::string::npos) {
    port = name.substr(doppelpunkt + 1);
    name.resize(doppelpunkt);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  name = klein(name);
  // Only the name matters: a rebound page keeps our port, and a relay in front of the service
  // (as the tests use) shows its own.
  if (name.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  std::string eigen = klein(e_.adresse);
  if (eigen.size() >= 2 && eigen.front() == '[') eigen = eigen.substr(1, eigen.size() - 2);
  if (name == eigen) return true;
  if (istLoopback(eigen)) return istLoopback(name) && (name == "localhost" || istIp(name));
  // Listening on every address: any address of the machine, never a name that DNS could move.
  if (eigen == "0.0.0.0" || eigen == "::") return istIp(name) || name == "localhost";
  return false;
}

// Name of the most recently written package file in e_.pakete, or empty if no directory is set or
// nothing in it fits.
std::string Dienst::paket() const {
  namespace fs = std::filesystem;
  if (e_.pakete.empty()) return {};
  // With an error code a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code f;
  std::string name;
  fs::file_time_type neuste{};
  for (const auto& d : fs::directory_iterator(e_.pakete, f)) {
    const std::string n = d.path().filename().string();
    // substr(7) drops as many characters as "quenza_" has and leaves the ending to compare with.
    // The name later goes unescaped into a link and a quoted header value, so quotes, spaces and
    // control characters must not get through.
    if (!n.starts_with("quenza_") || !n.ends_with(PaketName("").substr(7)) ||
        n.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+~-") !=
            std::string::npos ||
        !d.is_regular_file(f))
      continue;
    const auto t = d.last_write_time(f);
    // The zero of the file clock is not fixed and real files may lie before it, so the first match
    // is taken whatever its time. Of two files with equal times the one found first stays.
    if (name.empty() || t > neuste) {
      name = n;
      neuste = t;
    }
  }
  return name;
}

std::string Dienst::Basis() const {
  // port_ gets its value in Starte, so links are right only after that has succeeded.
  return "http://" + e_.adresse + ":" + std::to_string(port_);
}

NeueEinladung Dienst::Erzeuge(const std::string& werkstatt, const std::string& techniker,
                              const std::string& zweck) {
  // The session is filled in without the lock, as no other thread can see it before it enters the
  // maps.
  auto s = std::make_shared<Sitzung>();
  // The invitation routes match keys of 32 to 100 characters; a shorter key would give a link that
  // no route takes.
  s->schluessel = ZufallsSchluessel(24);  // 32 characters
  s->technikerSchluessel = ZufallsSchluessel(32);
  // Empty names fall back to the configured ones; an empty `zweck` stays empty.
  s->werkstatt = werkstatt.empty() ? e_.werkstatt : werkstatt;
  s->techniker = techniker.empty() ? e_.techniker : techniker;
  s->zweck = zweck;
  s->erstellt = uhr_.Wand();
  s->bis = s->erstellt + std::chrono::duration_cast<basis::Wanduhr::duration>(e_.gueltig);
  s->kundenLink = Basis() + "/quenza/" + s->schluessel;
  // The technician's secret travels in the fragment, which browsers never send to the server.
  s->technikerLink = Basis() + "/techniker/#" + s->technikerSchluessel;
  {
    std::lock_guard l(m_);
    raeumeAuf();
    // Counted under m_, so numbers are unique and order sessions even when their wall-clock times
    // are equal.
    s->nr = ++angelegt_;
    perSchluessel_[s->schluessel] = s;
    perTechniker_[s->technikerSchluessel] = s;
  }
  return {s->schluessel, s->technikerSchluessel, s->kundenLink, s->technikerLink};
}

// Every session still known, newest first. Runs under m_.
Json Dienst::liste() {
  // Must come before the pointers are collected, since it can erase sessions. After it they stay
  // valid as long as the caller holds m_.
  raeumeAuf();
  std::vector<const Sitzung*> alle;
  for (const auto& [k, s] : perSchluessel_) {
    // raeumeAuf may have skipped its pass, so an invitation could still read WARTET although its
    // time is over.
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

// Expiry is found on access, so code that depends on `zustand` of a possibly waiting session calls
// this first, under m_. At exactly `bis` the invitation is already expired.
void Dienst::pruefeAblauf(Sitzung& s) {
  if (s.zustand == "WARTET" && uhr_.Wand() >= s.bis) beende(s, "ABGELAUFEN", "");
}

// The first end wins: if the customer refused and the workshop then ends the session, state,
// reason and time of the refusal remain. Runs under m_; ringing the polls is left to the caller.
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
    // An invitation found expired just above has vorbeiSeit equal to `jetzt`, so its time of
    // keeping begins now and not at `bis`.
    if (!s.vorbei() || jetzt - s.vorbeiSeit < e_.aufbewahren) {
      ++it;
      continue;
    }
    // `s` refers into the entry of perSchluessel_, so that entry goes last; erased first, it could
    // take the session and the keys needed here with it.
    perTechniker_.erase(s.technikerSchluessel);
    if (!s.agentSchluessel.empty()) perAgent_.erase(s.agentSchluessel);
    it = perSchluessel_.erase(it);
  }
}

// The three lookups run under m_. The returned pointer may be used after unlocking, but the
// session's fields again need the lock.
std::shared_ptr<Dienst::Sitzung> Dienst::perSchluessel(const std::string& k) {
  raeumeAuf();
  auto it = perSchluessel_.find(k);
  return it == perSchluessel_.end() ? nullptr : it->second;
}

std::shared_ptr<Dienst::Sitzung> Dienst::perAgent(const std::string& k) {
  raeumeAuf();
  // A request without a bearer key arrives here as an empty string and finds nothing.
  auto it = k.empty() ? perAgent_.end() : perAgent_.find(k);
  return it == perAgent_.end() ? nullptr : it->second;
}

std::shared_ptr<Dienst::Sitzung> Dienst::perTechniker(const std::string& k) {
  raeumeAuf();
  auto it = k.empty() ? perTechniker_.end() : perTechniker_.find(k);
  return it == perTechniker_.end() ? nullptr : it->second;
}

// Answers at once if there are messages after `nach`, the session is over, the service stops or
// the poll was pushed out; otherwise it waits for a ring, at most e_.halten, and then answers with
// an empty list. `fuerAgent` picks the mailbox.
Json Dienst::holeNachrichten(const std::shared_ptr<Sitzung>& s, bool fuerAgent, std::int64_t nach) {
  const auto bis = uhr_.Jetzt() + e_.halten;
  Abfrage a;
  basis::Wecker& w = a.w;
  std::unique_lock l(m_);
  // Entered under the same lock as the first check, so no message can slip in between the check
  // and the registration.
  wartende_.insert(&w);
  auto& abfragen = fuerAgent ? s->abfragenAgent : s->abfragenTechniker;
  abfragen.push_back(&a);
  if (abfragen.size() > kHoechstensAbfragen) {
    // The oldest poll answers early and frees its worker. It is taken off the list here, so its
    // own remove() later finds nothing.
    abfragen.front()->verdraengt = true;
    abfragen.front()->w.Laeute();
    abfragen.pop_front();
  }
  for (;;) {
    pruefeAblauf(*s);
    const auto& liste = fuerAgent ? s->zumAgent : s->zumTechniker;
    Json neu = alsJson(liste, nach);
    if (!neu.empty() || s->vorbei() || gestoppt_ || a.verdraengt || uhr_.Jetzt() >= bis) {
      // `a` and its alarm live on this stack frame: both pointers must be gone before m_ is
      // released, or the next ring would hit dead memory.
      wartende_.erase(&w);
      abfragen.remove(&a);
      Json antwort;
      // Both live states read "OFFEN" on this field; the exact one goes to the technician's side
      // as "sitzung".
      antwort["zustand"] = s->vorbei() ? s->zustand : std::string("OFFEN");
      antwort["nachrichten"] = std::move(neu);
      if (!fuerAgent) {
        antwort["sitzung"] = s->zustand;
        antwort["einwilligung"] = s->einwilligung;
      }
      return antwort;
    }
    {
      // Reset while m_ is still held: whatever rang before was covered by the check above, and
      // senders change a mailbox under m_, so a later ring finds the flag cleared. Reset after
      // unlocking, a ring in between would be lost and its message would wait for the deadline.
      std::lock_guard lw(w.m);
      w.gelaeutet = false;
    }
    l.unlock();
    // Sleeps without m_, so that others can deliver. Why it woke does not matter, as the loop
    // checks everything again.
    uhr_.Schlafe(w, bis);
    l.lock();
  }
}

void Dienst::routen() {
  auto& S = *server_;
  const std::string kEinladung = R"(/api/public/quenza/([A-Za-z0-9_-]{32,100}))";
  // Call with m_ held, since it walks wartende_. It rings the polls of all sessions; those with
  // nothing new go back to sleep.
  const auto laeute = [this] {
    for (auto* w : wartende_) w->Laeute();
  };

  // --- agent API

  // The invitation's status for the program; a browser that opens the link (short or long)
  // gets the invitation page instead, with the same status.
  const auto einladung = [this](const httplib::Request& req, httplib::Response& res) {
    const bool alsSeite = willSeite(req);
    std::unique_lock l(m_);
    auto s = perSchluessel(req.matches[1]);
    const auto satz = [&](int status, const char* text) {
      if (alsSeite) return seite(res, status, HinweisSeite(text));
      fehler(res, status, text);
      if (!req.path.starts_with("/api/")) res.set_header("Vary", "Accept");
    };
    // The helper returns void, so `return satz(...)` answers and leaves in one step; m_ is
    // released by the guard.
    if (!s) return satz(404, kUnbekannt);
    pruefeAblauf(*s);
    // A refusal, so that the program shows this sentence rather than "already used".
    if (s->zustand == "ABGELAUFEN") return satz(410, kAbgelaufen);
    if (alsSeite) {
      if (s->zustand != "WARTET") return seite(res, 200, HinweisSeite(kVerwendet));
      // Copies the texts under the lock. After that the session is not touched, so reading the
      // package directory does not hold up other requests.
      EinladungsAngaben a{s->werkstatt, s->techniker, s->zweck, {}, {}, {}};
      l.unlock();
      // The link as the workshop handed it out (short or long, as opened), on the service's own
      // address: Quenza takes "localhost" and "127.0.0.1", not every name the browser may use.
      a.link = Basis() + req.path;
      a.paket = paket();
      // Without a package the address stays empty.
      if (!a.paket.empty()) a.paketAdresse = "/pakete/" + a.paket;
      return seite(res, 200, EinladungsSeite(a));
    }
    Json j;
    j["werkstatt"] = s->werkstatt;
    j["techniker"] = s->techniker;
    j["zweck"] = s->zweck;
    j["bis"] = basis::Rfc3339(s->bis);
    j["zustand"] = s->zustand;
    antworte(res, 200, j);
  };
  S.Get(kEinladung, einladung);
  S.Get(R"(/quenza/([A-Za-z0-9_-]{32,100}))", einladung);

  // The customer's package, only the one file the invitation page names.
  S.Get(R"(/pakete/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The requested name is only compared, never used as a path, so no other file can be reached.
    // Once a newer package lies in the directory, a link to the older one gives 404.
    const std::string name = paket();
    if (name.empty() || req.matches[1] != name)
      return fehler(res, 404, "Dieses Paket gibt es hier nicht.");
    // Shared because the provider below reads from it after this handler has returned, and a
    // stream itself cannot be copied into the stored function.
    auto datei =
        std::make_shared<std::ifstream>(std::filesystem::path(e_.pakete) / name, std::ios::binary);
    std::error_code f;
    const auto laenge = std::filesystem::file_size(std::filesystem::path(e_.pakete) / name, f);
    if (!*datei || f) return fehler(res, 404, "Dieses Paket gibt es hier nicht.");
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content_provider(
        laenge, "application/vnd.debian.binary-package",
        [datei](std::size_t ab, std::size_t n, httplib::DataSink& sink) {
          // Called again and again with the next offset and the bytes still to send, at most 65536
          // a time: 200000 bytes go out as three full blocks and one of 3392.
          std::array<char, 65536> puffer;
          datei->seekg(static_cast<std::streamoff>(ab));
          datei->read(puffer.data(), static_cast<std::streamsize>(std::min(n, puffer.size())));
          const auto gelesen = datei->gcount();
          // Nothing read although bytes are due, as when the file shrank meanwhile: false breaks
          // the transfer off, since the announced length cannot be met.
          if (gelesen <= 0) return false;
          return sink.write(puffer.data(), static_cast<std::size_t>(gelesen));
        });
  });

  S.Post(kEinladung + "/anmelden", [this, laeute](const httplib::Request& req,
                                                  httplib::Response& res) {
    auto body = objekt(req);
    basis::Json programm;
    if (!body || !basis::Leser(*body).Feld("programm", programm).ok() || !programm.is_object())
      return fehler(res, 400, "Die Anmeldung ist unvollständig.");
    // Held from the check to the change of state: of two programs registering at the same moment
    // one gets the key and the other 409.
    std::lock_guard l(m_);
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
    // Wraps a handler so that it receives the session found by the agent key. `f` is copied into
    // the returned handler, which outlives this call.
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Sitzung> s;
      {
        // Released before `f` runs, as the handlers lock m_ themselves. The session may end in
        // between, so those that depend on its state check it again.
        std::lock_guard l(m_);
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
           std::lock_guard l(m_);
           // Control counts only together with permission: erlaubt=false with steuern=true is
           // stored as false and false.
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

  // room for the client's own escaping of what is at most kSignalGroesse in ours
  S.Post("/api/public/quenza/agent/signal",
         mitGrenze(2 * kSignalGroesse,
                   agent([this, laeute](const std::shared_ptr<Sitzung>& s,
                                        const httplib::Request& req, httplib::Response& res) {
                     auto body = objekt(req);
                     std::string art;
                     Json daten;
                     // The agent side sends answer, ice and ice-ende; the technician's route below
                     // takes offer, ice and neu.
                     if (!body || !basis::Leser(*body).Feld("art", art).Feld("daten", daten).ok() ||
                         (art != "answer" && art != "ice" && art != "ice-ende"))
                       return fehler(res, 400, "Unbekannte Signalnachricht.");
                     // Serialising up to the limit takes time, so it is done before m_ is taken.
                     const std::size_t n = groesse(daten);
                     if (n > kSignalGroesse)
                       return fehler(res, 413, "Die Signalnachricht ist zu groß.");
                     std::lock_guard l(m_);
                     // No pruefeAblauf needed: an agent key exists only after registration, and
                     // from then on the invitation cannot expire.
                     if (s->vorbei()) return fehler(res, 410, "Die Sitzung ist beendet.");
                     if (s->bytesZumTechniker + n > kPostfachGroesse)
                       return fehler(res, 429, "Das Postfach dieser Sitzung ist voll.");
                     s->bytesZumTechniker += n;
                     s->zumTechniker.push_back(
                         {static_cast<std::int64_t>(s->zumTechniker.size()) + 1, art, daten});
                     laeute();
                     res.status = 204;
                   })));

  S.Post("/api/public/quenza/agent/ereignis",
         mitGrenze(2 * kEreignisGroesse,
                   agent([this](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                                httplib::Response& res) {
                     auto body = objekt(req);
                     std::string art;
                     Json details;
                     if (!body ||
                         !basis::Leser(*body).Feld("art", art).Feld("details", details).ok() ||
                         art.empty())
                       return fehler(res, 400, "Unlesbares Ereignis.");
                     // The time is the service's own, so the program's clock does not matter.
                     Json e{{"art", art}, {"zeit", basis::Rfc3339(uhr_.Wand())}};
                     if (!details.is_null()) e["details"] = details;
                     const std::size_t n = groesse(e);
                     if (n > kEreignisGroesse) return fehler(res, 413, "Das Ereignis ist zu groß.");
                     std::lock_guard l(m_);
                     // Two bounds: the count also stops many tiny events that would stay under the
                     // byte limit. Nobody is rung, since events are read through the session route
                     // and not through a poll.
                     if (s->ereignisse.size() >= kHoechstensEreignisse ||
                         s->ereignisBytes + n > kEreignisseGroesse)
                       return fehler(res, 429, "Diese Sitzung hat zu viele Ereignisse gemeldet.");
                     s->ereignisBytes += n;
                     s->ereignisse.push_back(std::move(e));
                     res.status = 204;
                   })));

  S.Post("/api/public/quenza/agent/beenden",
         agent([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                              httplib::Response& res) {
           auto body = objekt(req);
           std::string grund;
           if (!body || !basis::Leser(*body).Feld("grund", grund).ok())
             return fehler(res, 400, "Unlesbares Sitzungsende.");
           std::lock_guard l(m_);
           // Without effect on a session already over; the call is still answered with 204, so a
           // program may repeat it.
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
           std::lock_guard l(m_);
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
          std::lock_guard l(m_);
          antworte(res, 200, liste());
        }));

  S.Post("/api/werkstatt/einladungen",
         mitWerkstattSchluessel([this](const httplib::Request& req, httplib::Response& res) {
           std::string werkstatt, techniker, zweck;
           // An empty body is valid and gives an invitation with the configured names and no
           // purpose.
           if (!req.body.empty()) {
             auto body = objekt(req);
             if (!body || !basis::Leser(*body)
                               .Feld("werkstatt", werkstatt)
                               .Feld("techniker", techniker)
                               .Feld("zweck", zweck)
                               .ok())
               return fehler(res, 400, "Unlesbare Einladung.");
           }
           // Cut before storing, as these texts stay in memory with the session and reappear in
           // lists and pages. Erzeuge takes m_ itself, so it must not be held here.
           const auto n = Erzeuge(basis::Kuerze(werkstatt, 200), basis::Kuerze(techniker, 200),
                                  basis::Kuerze(zweck, 1000));
           antworte(res, 200,
                    Json{{"schluessel", n.schluessel},
                         {"technikerSchluessel", n.technikerSchluessel},
                         {"kundenLink", n.kundenLink},
                         {"technikerLink", n.technikerLink}});
         }));

  // Counterpart of `agent` with the technician's key; the workshop key opens no session here.
  const auto techniker = [this](auto&& f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Sitzung> s;
      {
        std::lock_guard l(m_);
        s = perTechniker(bearer(req));
      }
      if (!s) return fehler(res, 401, "Unbekannter Technikerschlüssel.");
      f(s, req, res);
    };
  };

  S.Get("/api/werkstatt/sitzung",
        techniker([this](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                         httplib::Response& res) {
          std::lock_guard l(m_);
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
          // Only whether there is a report; the report itself comes from the hardware route.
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

  S.Post(
      "/api/werkstatt/signal",
      mitGrenze(
          2 * kSignalGroesse,
          techniker([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request& req,
                                   httplib::Response& res) {
            auto body = objekt(req);
            std::string art;
            Json daten;
            if (!body || !basis::Leser(*body).Feld("art", art).Feld("daten", daten).ok() ||
                (art != "offer" && art != "ice" && art != "neu"))
              return fehler(res, 400, "Unbekannte Signalnachricht.");
            const std::size_t n = groesse(daten);
            if (n > kSignalGroesse) return fehler(res, 413, "Die Signalnachricht ist zu groß.");
            std::lock_guard l(m_);
            // Unlike the agent, a technician may write while the invitation still waits, so it can
            // have expired. What is sent early stays in the mailbox, and the program gets it with
            // its first poll from 0.
            pruefeAblauf(*s);
            if (s->vorbei()) return fehler(res, 410, "Die Sitzung ist beendet.");
            if (s->bytesZumAgent + n > kPostfachGroesse)
              return fehler(res, 429, "Das Postfach dieser Sitzung ist voll.");
            s->bytesZumAgent += n;
            s->zumAgent.push_back({static_cast<std::int64_t>(s->zumAgent.size()) + 1, art, daten});
            laeute();
            res.status = 204;
          })));

  S.Get("/api/werkstatt/hardware",
        techniker([this](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                         httplib::Response& res) {
          std::lock_guard l(m_);
          if (s->hardware.is_null()) return fehler(res, 404, "Noch kein Hardwarebericht.");
          antworte(res, 200, s->hardware);
        }));

  S.Post("/api/werkstatt/beenden",
         techniker([this, laeute](const std::shared_ptr<Sitzung>& s, const httplib::Request&,
                                  httplib::Response& res) {
           std::lock_guard l(m_);
           // If the customer's side ended the session first, its reason stays.
           beende(*s, "BEENDET", "Die Werkstatt hat die Sitzung beendet.");
           laeute();
           res.status = 204;
         }));

  if (!e_.seiten.empty()) S.set_mount_point("/techniker", e_.seiten);
  // Without the final slash, relative links in the page would resolve beside /techniker instead of
  // below it.
  S.Get("/techniker",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/techniker/"); });
}

}  // namespace quenza::werkstatt
