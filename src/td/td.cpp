/*
 * Talks to the workshop's HTTP service with libcurl and turns its JSON answers into typed results.
 * Each public request builds an address and perhaps a body, passes both to `anfrage`, and hands
 * the status and body that come back to a `Lies...` function, which checks the status before it
 * reads fields. `anfrage` reports only transport trouble as an error; an HTTP refusal becomes one
 * in `ablehnung`. `MeldeAn` has to succeed before the agent calls carry a key, because it stores
 * the one that `anfrage` attaches. That key is shared between threads under `m_`, the curl caches
 * under the locks of `Geteilt`.
 */
#include "td/td.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <memory>

namespace quenza::td {

using basis::Json;

namespace {

constexpr std::size_t kMaxKoerper = 4 * 1024 * 1024;
constexpr char kUnlesbar[] = "Die Antwort der Werkstatt ist unlesbar.";

Fehler unerreichbar(const std::string& ursache, basis::Fehlerart art = basis::Fehlerart::Sonstig) {
  return basis::Fehler(
      "Die Werkstatt ist gerade nicht erreichbar. Bitte prüfen Sie Ihre Internetverbindung. (" +
          ursache + ")",
      art);
}

Fehler unlesbar() {
  return basis::Fehler(kUnlesbar);
}

// `gekappt` lets `anfrage` tell a transfer stopped at the size cap from any other write error;
// both reach it as CURLE_WRITE_ERROR.
struct Empfang {
  std::string koerper;
  bool gekappt = false;
};

// curl's write callback. curl passes 1 as the element size, so `n` alone is the byte count.
size_t schreibe(char* daten, size_t, size_t n, void* ziel) {
  auto* e = static_cast<Empfang*>(ziel);
  // Cannot wrap around: no call appends more than `platz`, so the body never exceeds the cap. With
  // 4,190,000 bytes stored, 4,304 are left; a block of 16,384 is cut to that and ends the
  // transfer, while a block of exactly 4,304 still counts as complete.
  const size_t platz = kMaxKoerper - e->koerper.size();
  if (n > platz) {
    e->koerper.append(daten, platz);
    e->gekappt = true;
    return 0;  // ends the transfer; what arrived up to the cap is kept
  }
  e->koerper.append(daten, n);
  return n;
}

// A JSON `null` counts as an empty object; an array, number, string or unparsable text gives
// nullopt, which the readers report as `unlesbar`.
std::optional<Json> objekt(const std::string& koerper) {
  auto j = basis::LiesJson(koerper);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return Json::object();
  return j;
}

// Bounds both curl's own redirects and the repeated requests that `anfrage` makes itself for a
// body.
constexpr int kWeiterleitungenMax = 10;

// Scheme, host and port of an address, or nullopt if it is not one.
std::optional<std::string> ursprung(const std::string& adresse) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, adresse.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string z;
  // The default-port flag fills in a port the address leaves out, so an https address without a
  // port and one with :443 both end in "443|" and compare equal. Path and query are left out on
  // purpose of the comparison.
  for (const auto teil : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* t = nullptr;
    if (curl_url_get(u.get(), teil, &t, CURLU_DEFAULT_PORT) != CURLUE_OK || !t) return std::nullopt;
    z += t;
    z += '|';
    curl_free(t);
  }
  return z;
}

// The static local runs the initialiser once, even when several threads build their first client
// together.
void globalInit() {
  static const bool einmal = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)einmal;
}

}  // namespace

namespace {

// Statuses that `ablehnung` marks as `Endgueltig`; others from 300 up, such as 429 or 500, become
// `Dienst`.
bool endgueltig(long status) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 409:
    case 410:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One connection cache for all requests of this client, shared between threads.
struct Client::Geteilt {
  Geteilt() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // curl keeps this raw pointer for the lock callbacks, so the object must stay at its address;
    // `Client` holds it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // The unary plus turns the lambda into a plain function pointer; curl_share_setopt is variadic
    // and could not take the closure object itself.
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
          // One mutex for each kind of data, so a DNS lookup does not wait for the connection
          // cache. The access mode is ignored: readers lock exclusively too.
          static_cast<Geteilt*>(u)->sperren[static_cast<size_t>(d) % kSperren].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
          static_cast<Geteilt*>(u)->sperren[static_cast<size_t>(d) % kSperren].unlock();
        });
  }
  // Cleanup may call the lock callbacks again. That works because `sperren` is destroyed only
  // after this body has run.
  ~Geteilt() { curl_share_cleanup(share); }
  static constexpr size_t kSperren = CURL_LOCK_DATA_LAST;
  CURLSH* share = nullptr;
  std::array<std::mutex, kSperren> sperren;
};

Client::Client(ziel::Ziel ziel, const std::string& version)
    : ziel_(std::move(ziel)), kennung_("Tandrel-Quenza/" + version) {
  // Has to come before `Geteilt`, whose constructor already creates a curl handle.
  globalInit();
  geteilt_ = std::make_unique<Geteilt>();
}

// Defined here because destroying the unique_ptr needs the full definition of `Geteilt`.
Client::~Client() = default;

// Returns a copy made under the lock, since `MeldeAn` may replace the key from another thread.
std::string Client::AgentSchluessel() const {
  std::lock_guard l(m_);
  return agent_;
}

// The "/agent/" in this path is what `anfrage` looks for before it attaches the key; changing one
// means changing the other.
std::string Client::agentURL(const std::string& name) const {
  return ziel_.Basis + "/api/public/quenza/agent/" + name;
}

std::variant<Client::Antwort, Fehler> Client::anfrage(const basis::Kontext& ctx, basis::Dauer limit,
                                                      const char* methode,
                                                      const std::string& adresse,
                                                      const std::optional<Json>& koerper,
                                                      int spruenge) {
  const auto start = ctx.uhr().Jetzt();
  // curl does not copy POSTFIELDS, so this string has to live until the handle is gone.
  const std::string text = koerper ? basis::SchreibeJson(*koerper) : std::string();
  if (ctx.Abgebrochen()) return unerreichbar("abgebrochen", basis::Fehlerart::Abgebrochen);
  // The tighter limit wins: with a limit of 30 s and 5 s left in the context, the request gets 5
  // s.
  if (auto frist = ctx.Frist()) {
    const auto rest = *frist - ctx.uhr().Jetzt();
    if (rest < limit) limit = rest;
  }
  // curl reads a timeout of 0 as no timeout at all. A rest of 0.4 ms would be cut to 0 and an
  // expired deadline would be negative, hence at least 1.
  const long ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

  CURL* h = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!h || !multi) {
    if (h) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
    return unerreichbar("keine HTTP-Verbindung möglich");
  }
  char fehlertext[CURL_ERROR_SIZE] = {};
  Empfang empfang;
  curl_slist* kopf = nullptr;
  kopf = curl_slist_append(kopf, "Accept: application/json");
  if (koerper) kopf = curl_slist_append(kopf, "Content-Type: application/json");
  const std::string agent = AgentSchluessel();
  // The key only goes to agent addresses; curl drops this header if a redirect changes the host.
  const std::string auth = "Authorization: Bearer " + agent;
  if (!agent.empty() && adresse.find("/agent/") != std::string::npos)
    kopf = curl_slist_append(kopf, auth.c_str());

  curl_easy_setopt(h, CURLOPT_URL, adresse.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methode);
  if (koerper) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, kopf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kennung_.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects never leave https. A body is only sent again to the same origin (307/308, checked
  // below); curl would post it to any host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, koerper ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kWeiterleitungenMax));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   adresse.rfind("https:", 0) == 0 ? "https" : "http,https");
  if (!zertifikate.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, zertifikate.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, schreibe);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &empfang);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, fehlertext);
  curl_easy_setopt(h, CURLOPT_SHARE, geteilt_->share);
  curl_multi_add_handle(multi, h);

  // Cancelling the context wakes the poll at once, also during a long poll.
  std::atomic<bool> abgebrochen{false};
  const auto id = ctx.BeiAbbruch([&] {
    abgebrochen = true;
    curl_multi_wakeup(multi);
  });
  int laufend = 1;
  CURLcode ergebnis = CURLE_OK;
  while (laufend) {
    if (curl_multi_perform(multi, &laufend) != CURLM_OK) {
      ergebnis = CURLE_FAILED_INIT;
      break;
    }
    if (!laufend) break;
    // Checked after the perform step, so a transfer that has just finished keeps its result even
    // if a cancel arrives at the same moment.
    if (abgebrochen || ctx.Abgebrochen()) {
      ergebnis = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early on network activity or a wakeup; the 100 ms cap means the context is looked at
    // again even without either.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Must come before the multi handle is freed, because the callback refers to `multi` and
  // `abgebrochen` on this stack frame.
  ctx.Entferne(id);
  // curl_multi_perform reports only trouble with the multi handle; the outcome of the transfer
  // itself arrives as a message.
  if (ergebnis == CURLE_OK) {
    int rest = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &rest))
      if (msg->msg == CURLMSG_DONE) ergebnis = msg->data.result;
  }
  long status = 0;
  // Status and redirect address belong to the handle, so both are read, and the address copied,
  // before the cleanup below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string weiter;
  if (char* w = nullptr; koerper && (status == 307 || status == 308) &&
                         curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &w) == CURLE_OK && w)
    weiter = w;
  curl_multi_remove_handle(multi, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  curl_slist_free_all(kopf);

  // A capped body passes as a normal answer, so its status still counts: a refusal remains a
  // refusal, and a cut-off JSON object ends as `unlesbar`.
  if (ergebnis == CURLE_WRITE_ERROR && empfang.gekappt) ergebnis = CURLE_OK;
  // The loop stops the same way for a cancel and for an expired context; only an explicit cancel
  // gets the kind `Abgebrochen`.
  if (ergebnis == CURLE_ABORTED_BY_CALLBACK)
    return ctx.AusdruecklichAbgebrochen()
               ? unerreichbar("abgebrochen", basis::Fehlerart::Abgebrochen)
               : unerreichbar("Zeitlimit überschritten");
  if (ergebnis != CURLE_OK)
    return unerreichbar(fehlertext[0] ? std::string(fehlertext) : curl_easy_strerror(ergebnis));
  // A redirect that fails this test is not followed: its 307 or 308 goes back as the answer, and
  // `ablehnung` makes an error of it.
  if (!weiter.empty() && spruenge < kWeiterleitungenMax && ursprung(weiter) &&
      ursprung(weiter) == ursprung(adresse)) {
    // All hops share one time budget: if the first took 3 s of 20 s, the next gets 17 s.
    limit -= ctx.uhr().Jetzt() - start;
    if (limit <= basis::Dauer::zero()) return unerreichbar("Zeitlimit überschritten");
    return anfrage(ctx, limit, methode, weiter, koerper, spruenge + 1);
  }
  return Antwort{status, std::move(empfang.koerper)};
}

namespace {

// Status 300 or above: the service's own sentence, or ours with the status.
std::optional<Fehler> ablehnung(long status, const std::string& koerper) {
  if (status < 300) return std::nullopt;
  std::string text;
  if (auto j = basis::LiesJson(koerper); j && j->is_object()) basis::Leser(*j).Feld("error", text);
  if (text.empty())
    text = "Die Werkstatt hat die Anfrage abgelehnt (" + std::to_string(status) + ").";
  return basis::Fehler(
      text, endgueltig(status) ? basis::Fehlerart::Endgueltig : basis::Fehlerart::Dienst, status);
}

}  // namespace

// On success the body is not looked at, so these requests accept any content below status 300.
Ergebnis<void> LiesQuittung(long status, const std::string& koerper) {
  if (auto f = ablehnung(status, koerper)) return *f;
  return {};
}

Ergebnis<Stand> LiesStand(long status, const std::string& koerper) {
  if (auto f = ablehnung(status, koerper)) return *f;
  auto j = objekt(koerper);
  Stand s;
  if (!j || !basis::Leser(*j)
                 .Feld("werkstatt", s.werkstatt)
                 .Feld("techniker", s.techniker)
                 .Feld("zweck", s.zweck)
                 .Feld("bis", s.bis)
                 .Feld("zustand", s.zustand)
                 .ok())
    return unlesbar();
  return s;
}

Ergebnis<Anmeldung> LiesAnmeldung(long status, const std::string& koerper) {
  if (auto f = ablehnung(status, koerper)) return *f;
  auto j = objekt(koerper);
  if (!j) return unlesbar();
  Anmeldung an;
  Json sitzung, ice;
  basis::Leser l(*j);
  l.Feld("agentSchluessel", an.agentSchluessel).Feld("sitzung", sitzung).Feld("iceServers", ice);
  if (!l.ok()) return unlesbar();
  // Without a session object the three texts keep their defaults; that alone does not fail the
  // sign-in.
  if (!sitzung.is_null()) {
    basis::Leser ls(sitzung);
    ls.Feld("werkstatt", an.werkstatt).Feld("techniker", an.techniker).Feld("bis", an.bis);
    if (!ls.ok()) return unlesbar();
  }
  if (!ice.is_null()) {
    if (!ice.is_array()) return unlesbar();
    // One malformed entry rejects the whole answer instead of leaving a shorter server list.
    for (const auto& e : ice) {
      IceServer s;
      basis::Leser le(e);
      le.Feld("urls", s.urls).Feld("username", s.username).Feld("credential", s.credential);
      if (!le.ok()) return unlesbar();
      an.iceServers.push_back(std::move(s));
    }
  }
  // The key is the one required value, as the later agent requests depend on it.
  if (an.agentSchluessel.empty())
    return basis::Fehler("Die Werkstatt hat keine Sitzung bestätigt.");
  return an;
}

Ergebnis<Postfach> LiesPostfach(long status, const std::string& koerper) {
  if (auto f = ablehnung(status, koerper)) return *f;
  auto j = objekt(koerper);
  if (!j) return unlesbar();
  Postfach p;
  Json liste;
  if (!basis::Leser(*j).Feld("zustand", p.zustand).Feld("nachrichten", liste).ok() ||
      !(liste.is_null() || liste.is_array()))
    return unlesbar();
  // A null list means no messages and still gives a valid mailbox.
  if (liste.is_array())
    for (const auto& e : liste) {
      Nachricht n;
      Json daten;
      if (!basis::Leser(e).Feld("seq", n.seq).Feld("art", n.art).Feld("daten", daten).ok())
        return unlesbar();
      // Turned back into text because `daten` differs by `art`; `Sitzung::signal` likewise takes
      // its data as text and parses it itself.
      n.daten = basis::SchreibeJson(daten);
      p.nachrichten.push_back(std::move(n));
    }
  return p;
}

Ergebnis<void> Client::ohneAntwort(const basis::Kontext& ctx, const char* methode,
                                   const std::string& adresse, const Json& koerper) {
  auto r = anfrage(ctx, http, methode, adresse, koerper);
  if (auto* f = std::get_if<Fehler>(&r)) return *f;
  const auto& a = std::get<Antwort>(r);
  return LiesQuittung(a.status, a.koerper);
}

Ergebnis<Stand> Client::HoleStand(const basis::Kontext& ctx) {
  auto r = anfrage(ctx, http, "GET", ziel_.Einladung(), std::nullopt);
  if (auto* f = std::get_if<Fehler>(&r)) return *f;
  const auto& a = std::get<Antwort>(r);
  return LiesStand(a.status, a.koerper);
}

Ergebnis<Anmeldung> Client::MeldeAn(const basis::Kontext& ctx, const Programm& p) {
  Json programm;
  programm["version"] = p.version;
  programm["system"] = p.system;
  programm["systemVersion"] = p.systemVersion;
  programm["architektur"] = p.architektur;
  auto r =
      anfrage(ctx, http, "POST", ziel_.Einladung() + "/anmelden", Json{{"programm", programm}});
  if (auto* f = std::get_if<Fehler>(&r)) return *f;
  const auto& a = std::get<Antwort>(r);
  auto an = LiesAnmeldung(a.status, a.koerper);
  if (!an.ok()) return an;
  // Locked only now: `anfrage` takes `m_` itself to read the key, and the lock should not span a
  // network call. A failed sign-in has returned above, so an earlier key stays in place.
  std::lock_guard lk(m_);
  agent_ = an->agentSchluessel;
  return an;
}

Ergebnis<void> Client::Einwilligung(const basis::Kontext& ctx, bool erlaubt, bool steuern) {
  Json k{{"erlaubt", erlaubt}};
  // A refusal carries no `steuern` field at all, whatever the caller passed.
  if (erlaubt) k["steuern"] = steuern;
  return ohneAntwort(ctx, "POST", agentURL("einwilligung"), k);
}

Ergebnis<Postfach> Client::Hole(const basis::Kontext& ctx, std::int64_t nach) {
  // Uses the long-poll limit instead of `http`, as the service may hold the request open. With
  // `nach` 41 the address ends in "?nach=41".
  auto r = anfrage(ctx, langPoll, "GET", agentURL("signal") + "?nach=" + std::to_string(nach),
                   std::nullopt);
  if (auto* f = std::get_if<Fehler>(&r)) return *f;
  const auto& a = std::get<Antwort>(r);
  return LiesPostfach(a.status, a.koerper);
}

Ergebnis<void> Client::Sende(const basis::Kontext& ctx, const std::string& art, const Json& daten) {
  return ohneAntwort(ctx, "POST", agentURL("signal"), Json{{"art", art}, {"daten", daten}});
}

Ergebnis<void> Client::Ereignis(const basis::Kontext& ctx, const std::string& art,
                                const std::optional<Json>& details) {
  Json k{{"art", art}};
  if (details) k["details"] = *details;
  return ohneAntwort(ctx, "POST", agentURL("ereignis"), k);
}

Ergebnis<void> Client::Beende(const basis::Kontext& ctx, const std::string& grund) {
  // Without a key no sign-in has succeeded, so there is nothing to end: success without a request.
  if (AgentSchluessel().empty()) return {};
  return ohneAntwort(ctx, "POST", agentURL("beenden"), Json{{"grund", grund}});
}

Ergebnis<void> Client::Hardware(const basis::Kontext& ctx, const Json& bericht) {
  return ohneAntwort(ctx, "POST", agentURL("hardware"), Json{{"bericht", bericht}});
}

}  // namespace quenza::td
