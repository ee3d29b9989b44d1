#include "td/td.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenza::td {
namespace {

using namespace std::chrono_literals;
using basis::Json;

// Thirty-two characters is the shortest key the link pattern in ziel.cpp accepts. The tests build
// their targets directly and do not pass through that pattern.
const std::string kSchluessel(32, 'k');

// The base address has no trailing slash because Einladung() appends a path that begins with one.
ziel::Ziel zielAuf(int port) {
  return {"http://127.0.0.1:" + std::to_string(port), kSchluessel};
}

// A TCP socket bound to a free port of 127.0.0.1, and that port.
std::pair<int, int> loopbackSocket() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one in bind.
  // The address has to be read back afterwards to learn which port it was.
  sockaddr_in adr{};
  adr.sin_family = AF_INET;
  adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof adr;
  ::bind(s, reinterpret_cast<sockaddr*>(&adr), sizeof adr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&adr), &l);
  // The port arrives in network byte order. The socket is bound but not listening, and the caller
  // owns it and must close it.
  return {s, ntohs(adr.sin_port)};
}

// A scripted service: every request is recorded, the answer comes from `antwort`.
class Skript {
 public:
  // `pfad` takes the request target with its query, so a test can check "?nach=17". A header that
  // was not sent is stored as an empty string.
  struct Anfrage {
    std::string methode, pfad, body, auth, agent, typ;
  };
  // Binding happens before the thread starts, so `port` is valid as soon as the constructor
  // returns and ziel() can be used at once.
  Skript() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the recording alone, so an answer that sleeps does not block alle().
        // Recording comes before answering, so a request is in the list by the time the client has
        // its response.
        std::lock_guard l(m);
        anfragen.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                            req.get_header_value("User-Agent"),
                            req.get_header_value("Content-Type")});
      }
      antwort(req, res);
    };
    s.Get(".*", h);
    s.Post(".*", h);
    port = s.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { s.listen_after_bind(); });
  }
  ~Skript() {
    // stop() makes the listening call return so that join() can finish. Destroying the thread
    // while it is still joinable would terminate the process.
    s.stop();
    t.join();
  }
  // Returns a copy taken under the lock, so a test can index it while the server thread goes on
  // recording.
  std::vector<Anfrage> alle() {
    std::lock_guard l(m);
    return anfragen;
  }
  ziel::Ziel ziel() const { return zielAuf(port); }

  std::function<void(const httplib::Request&, httplib::Response&)> antwort =
      [](const httplib::Request&, httplib::Response& res) { res.status = 204; };
  httplib::Server s;
  int port = 0;
  std::thread t;
  std::mutex m;
  std::vector<Anfrage> anfragen;
};

// The root context shared by the tests. Cancelling it would also end the calls of later tests, so
// the cancellation test works on a child of it.
basis::Kontext ctx;

// A service that does not speak proper HTTP: every connection gets what `antwort` writes to the
// socket after the request's head has arrived; `geschrieben` counts the bytes it got out.
class Rohdienst {
 public:
  using Antwort = std::function<void(int fd, const std::atomic<bool>& stopp)>;
  // The callback runs on the service's own thread. It must not close the descriptor, because
  // lauf() does that after the callback returns.
  explicit Rohdienst(Antwort a) : antwort_(std::move(a)) {
    std::tie(lausch_, port_) = loopbackSocket();
    ::listen(lausch_, 8);
    t_ = std::thread([this] { lauf(); });
  }
  ~Rohdienst() {
    // The flag is set before joining because a callback that loops watches it, and join() would
    // otherwise wait forever. The listening socket is closed last since the thread still polls it
    // until then.
    stopp_ = true;
    t_.join();
    ::close(lausch_);
  }
  ziel::Ziel ziel() const { return zielAuf(port_); }
  // Writes all of `s` unless the client went away; counts what went out.
  bool schreibe(int fd, std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error return instead of a
      // SIGPIPE that would kill the test process. send may take only part of the data, hence the
      // loop.
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      geschrieben += static_cast<std::size_t>(n);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::atomic<std::size_t> geschrieben{0};

 private:
  // Serves one connection at a time: accept, read the head, answer, close. A second client waits
  // in the backlog until the current callback returns.
  void lauf() {
    while (!stopp_) {
      pollfd p{lausch_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice `stopp_` even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(lausch_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string kopf;
      char b[4096];
      // The head can arrive in pieces, so the search runs over everything collected so far and
      // finds a blank line split between two reads. If the peer closes early, the callback still
      // runs.
      while (kopf.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        kopf.append(b, static_cast<std::size_t>(n));
      }
      // Closing the descriptor right after the callback is also what ends a body sent without a
      // length.
      antwort_(fd, stopp_);
      ::close(fd);
    }
  }
  Antwort antwort_;
  int lausch_ = -1;
  int port_ = 0;
  std::atomic<bool> stopp_{false};
  std::thread t_;
};

TEST(Client, ServiceRefusalsAndWhichAreFinal) {
  Skript s;
  Client c(s.ziel(), "1.0.0");
  struct Fall {
    int status;
    std::string body, text;
    bool endgueltig;
  } faelle[] = {
      {404, R"({"error":"Diese Einladung gibt es nicht."})", "Diese Einladung gibt es nicht.",
       true},
      {500, "", "Die Werkstatt hat die Anfrage abgelehnt (500).", false},
      {410, "kaputt", "Die Werkstatt hat die Anfrage abgelehnt (410).", true},
      {429, R"({"error":""})", "Die Werkstatt hat die Anfrage abgelehnt (429).", false},
      {401, R"({"error":"Nein"})", "Nein", true},
  };
  for (const auto& f : faelle) {
    s.antwort = [&](const httplib::Request&, httplib::Response& res) {
      res.status = f.status;
      res.set_content(f.body, "application/json");
    };
    auto r = c.HoleStand(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fehlschlag().status, f.status);
    EXPECT_EQ(r.fehler(), f.text);
    EXPECT_EQ(Endgueltig(r.fehlschlag()), f.endgueltig) << f.status;
    EXPECT_EQ(r.art(), f.endgueltig ? basis::Fehlerart::Endgueltig : basis::Fehlerart::Dienst);
  }
}

TEST(Client, AnswersBodiesAndHeaders) {
  Skript s;
  Client c(s.ziel(), "1.0.0");
  // 204 has no body to read for the status, but is fine where no answer is used
  EXPECT_FALSE(c.HoleStand(ctx).ok());
  EXPECT_TRUE(c.Einwilligung(ctx, true, false)) << "before registration it still goes out";
  EXPECT_TRUE(c.Beende(ctx, "weg")) << "without an agent key nothing is sent";
  auto vorher = s.alle();
  ASSERT_EQ(vorher.size(), 2u);
  EXPECT_EQ(vorher[1].auth, "") << "no key yet, no Authorization";
  EXPECT_EQ(vorher[1].body, R"({"erlaubt":true,"steuern":false})");
  EXPECT_EQ(vorher[1].agent, "Tandrel-Quenza/1.0.0");
  EXPECT_EQ(vorher[1].typ, "application/json");
  EXPECT_EQ(vorher[0].typ, "");

  s.antwort = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/anmelden"))
      res.set_content(
          R"({"agentSchluessel":"A1","sitzung":{"werkstatt":"W","techniker":"T","bis":"x"},
                         "iceServers":[{"urls":["turn:t"],"username":"u","credential":"c"}],"neu":1})",
          "application/json");
    else if (req.path.ends_with("/signal") && req.method == "GET")
      res.set_content(
          R"({"zustand":"OFFEN","nachrichten":[{"seq":18,"art":"offer","daten":{"sdp":"<x>"}}]})",
          "application/json");
    else
      res.status = 204;
  };
  auto an = c.MeldeAn(ctx, {"1.0.0", "linux", "12", "amd64"});
  ASSERT_TRUE(an.ok()) << an.fehler();
  EXPECT_EQ(an->werkstatt, "W");
  EXPECT_EQ(an->iceServers.at(0).credential, "c");
  auto p = c.Hole(ctx, 17);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->nachrichten.at(0).seq, 18);
  EXPECT_EQ(p->nachrichten.at(0).daten, R"({"sdp":"\u003cx\u003e"})");
  EXPECT_TRUE(c.Ereignis(ctx, "verbunden", Json{{"weg", "direkt"}}));
  EXPECT_TRUE(c.Beende(ctx, "vom Kunden beendet"));
  auto a = s.alle();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[2].pfad, "/api/public/quenza/" + kSchluessel + "/anmelden");
  EXPECT_EQ(
      a[2].body,
      R"({"programm":{"version":"1.0.0","system":"linux","systemVersion":"12","architektur":"amd64"}})");
  EXPECT_EQ(a[2].auth, "") << "the invitation address never gets the key";
  EXPECT_EQ(a[3].pfad, "/api/public/quenza/agent/signal?nach=17");
  EXPECT_EQ(a[3].auth, "Bearer A1");
  EXPECT_EQ(a[4].body, R"({"art":"verbunden","details":{"weg":"direkt"}})");
  EXPECT_EQ(a[5].body, R"({"grund":"vom Kunden beendet"})");
}

TEST(Client, MissingAgentKeyAndOversizedBody) {
  Skript s;
  Client c(s.ziel(), "1.0.0");
  s.antwort = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"sitzung":{}})", "application/json");
  };
  auto an = c.MeldeAn(ctx, {});
  ASSERT_FALSE(an.ok());
  EXPECT_EQ(an.fehler(), "Die Werkstatt hat keine Sitzung bestätigt.");
  EXPECT_EQ(c.AgentSchluessel(), "");

  std::string gross = R"({"zustand":")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
  s.antwort = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(gross, "application/json");
  };
  auto st = c.HoleStand(ctx);
  ASSERT_FALSE(st.ok()) << "cut at 4 MiB, the rest is not JSON";
  EXPECT_EQ(st.fehlschlag().status, 0);
}

// Whatever a broken or hostile service sends, every call ends with an error of its own within
// the request's time limit, and no answer is read past the 4 MiB cap.
TEST(Client, GarbageEndlessAndStalledAnswersEndInAnError) {
  constexpr char kKopf[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const auto bisStopp = [](const std::atomic<bool>& stopp, const std::function<bool()>& schritt) {
    while (!stopp && schritt()) {
    }
  };
  struct Fall {
    const char* name;
    std::function<void(Rohdienst&, int, const std::atomic<bool>&)> antwort;
    const char* textAnfang;
    bool stockt = false;  // ends only by the time limit, which the test shortens
  };
  const std::vector<Fall> faelle = {
      {"no HTTP at all",
       [](Rohdienst& d, int fd, const std::atomic<bool>&) {
         d.schreibe(fd, std::string("\x16\x03\x01 kein HTTP\r\n\r\n") + std::string(1000, '\0'));
       },
       "Die Werkstatt ist gerade nicht erreichbar."},
      {"HTML instead of JSON",
       [&](Rohdienst& d, int fd, const std::atomic<bool>&) {
         d.schreibe(fd, std::string(kKopf) + "<html>Wartungsarbeiten</html>");
       },
       "Die Antwort der Werkstatt ist unlesbar."},
      {"5 MB body",
       [&](Rohdienst& d, int fd, const std::atomic<bool>&) {
         d.schreibe(fd, std::string(kKopf) + R"({"zustand":")" + std::string(5000000, 'x') +
                            R"(","nachrichten":[]})");
       },
       "Die Antwort der Werkstatt ist unlesbar."},
      {"a body that never ends",
       [&](Rohdienst& d, int fd, const std::atomic<bool>& stopp) {
         const std::string stueck(65536, ' ');
         if (d.schreibe(fd, std::string(kKopf) + "{\"zustand\":\""))
           bisStopp(stopp, [&] { return d.schreibe(fd, stueck); });
       },
       "Die Antwort der Werkstatt ist unlesbar."},
      {"a body that trickles forever",
       [&](Rohdienst& d, int fd, const std::atomic<bool>& stopp) {
         if (d.schreibe(fd, std::string(kKopf) + "["))
           bisStopp(stopp, [&] {
             std::this_thread::sleep_for(10ms);
             return d.schreibe(fd, " ");
           });
       },
       "Die Werkstatt ist gerade nicht erreichbar.", true},
      {"a head and no body",
       [&](Rohdienst& d, int fd, const std::atomic<bool>& stopp) {
         if (d.schreibe(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"))
           bisStopp(stopp, [&] {
             std::this_thread::sleep_for(10ms);
             return true;
           });
       },
       "Die Werkstatt ist gerade nicht erreichbar.", true},
      {"no answer at all",
       [&](Rohdienst&, int, const std::atomic<bool>& stopp) {
         bisStopp(stopp, [&] {
           std::this_thread::sleep_for(10ms);
           return true;
         });
       },
       "Die Werkstatt ist gerade nicht erreichbar.", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::unique_ptr<Rohdienst> d;
    d = std::make_unique<Rohdienst>(
        [&](int fd, const std::atomic<bool>& stopp) { f.antwort(*d, fd, stopp); });
    Client c(d->ziel(), "1.0.0");
    // Answers that end by the 4 MiB cap keep the real limits (a sanitizer build reads slowly).
    if (f.stockt) {
      c.http = 300ms;
      c.langPoll = 300ms;
    }
    const auto start = std::chrono::steady_clock::now();
    auto st = c.HoleStand(ctx);
    std::cout << "Messung: " << f.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms, " << (st.ok() ? std::string("ok") : st.fehler()) << "\n";
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.fehlschlag().status, 0);
    EXPECT_EQ(st.fehler().substr(0, std::strlen(f.textAnfang)), f.textAnfang) << st.fehler();
    EXPECT_FALSE(Endgueltig(st.fehlschlag())) << "the mailbox loop tries again";
    auto p = c.Hole(ctx, 0);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.fehler().substr(0, std::strlen(f.textAnfang)), f.textAnfang);
    // the client hung up: what got out is the cap plus what the sockets hold, twice
    std::cout << "Messung: " << f.name << ": " << d->geschrieben.load() << " Bytes gesendet\n";
    EXPECT_LT(d->geschrieben.load(), 2 * (4u << 20) + (16u << 20));
  }
}

TEST(Client, DeeplyNestedAnswersAreUnreadable) {
  Skript s;
  Client c(s.ziel(), "1.0.0");
  const std::string tief = std::string(60000, '[') + std::string(60000, ']');
  s.antwort = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"nachrichten":[{"seq":1,"art":"offer","daten":)" + tief + "}]}",
                    "application/json");
  };
  auto h = c.Hole(ctx, 0);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.fehler(), "Die Antwort der Werkstatt ist unlesbar.");
  s.antwort = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":)" + tief + "}", "application/json");
  };
  auto st = c.HoleStand(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.fehler(), "Die Werkstatt hat die Anfrage abgelehnt (500).");
}

TEST(Client, UnreachableAndCancelled) {
  // a port that was free a moment ago: nobody listens there
  const auto [belegt, frei] = loopbackSocket();
  ::close(belegt);
  Client weg(zielAuf(frei), "1.0.0");
  auto r = weg.HoleStand(ctx);
  ASSERT_FALSE(r.ok());
  const std::string anfang =
      "Die Werkstatt ist gerade nicht erreichbar. Bitte prüfen Sie Ihre Internetverbindung. (";
  EXPECT_EQ(r.fehler().substr(0, anfang.size()), anfang);
  EXPECT_GT(r.fehler().size(), anfang.size() + 2) << "carries the transport's own text";
  EXPECT_FALSE(Endgueltig(r.fehlschlag()));

  Skript s;
  s.antwort = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1s);
    res.status = 204;
  };
  Client c(s.ziel(), "1.0.0");
  basis::Kontext k = ctx.Kind();
  std::thread ab([&] {
    std::this_thread::sleep_for(100ms);
    k.Abbrechen();
  });
  const auto start = std::chrono::steady_clock::now();
  auto h = c.Hole(k, 0);
  const auto dauer = std::chrono::steady_clock::now() - start;
  ab.join();
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.fehler().find("(abgebrochen)"), std::string::npos);
  EXPECT_EQ(h.art(), basis::Fehlerart::Abgebrochen);
  EXPECT_LT(dauer, 2s) << "a waiting long poll ends with its context, not with the server";
}

TEST(Client, RedirectsKeepBodiesAndTheKeyOnTheirOrigin) {
  Skript fremd;
  fremd.antwort = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"zustand":"OFFEN"})", "application/json");
  };
  const std::string woanders = "http://localhost:" + std::to_string(fremd.port) + "/woanders";
  Skript s;
  s.antwort = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/anmelden"))
      res.set_content(R"({"agentSchluessel":"GEHEIM"})", "application/json");
    else if (req.path.ends_with("/einwilligung"))
      res.set_redirect("/api/public/quenza/agent/neu", 308);
    else if (req.path.ends_with("/neu"))
      res.status = 204;
    else
      res.set_redirect(woanders, 307);
  };
  Client c(s.ziel(), "1.0.0");
  ASSERT_TRUE(c.MeldeAn(ctx, {}).ok());

  // A body goes again only to the same origin, with its key.
  EXPECT_TRUE(c.Einwilligung(ctx, true, false));
  auto a = s.alle();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].methode, "POST");
  EXPECT_EQ(a[2].pfad, "/api/public/quenza/agent/neu");
  EXPECT_EQ(a[2].body, R"({"erlaubt":true,"steuern":false})");
  EXPECT_EQ(a[2].auth, "Bearer GEHEIM");

  // Never to another host: the redirect is the answer.
  auto e = c.Ereignis(ctx, "getrennt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.fehlschlag().status, 307);
  EXPECT_TRUE(fremd.alle().empty());

  // A read follows, without the key.
  auto h = c.Hole(ctx, 0);
  ASSERT_TRUE(h.ok()) << h.fehler();
  EXPECT_EQ(h->zustand, "OFFEN");
  auto f = fremd.alle();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].methode, "GET");
  EXPECT_EQ(f[0].pfad, "/woanders");
  EXPECT_EQ(f[0].auth, "");
}

// A self-signed certificate for 127.0.0.1, written as PEM files into `ordner`.
void zertifikat(const std::string& ordner) {
  EVP_PKEY* schluessel = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past keeps the certificate valid when it is used within the same
  // second, and one hour is enough for a test run.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, schluessel);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer makes the certificate its own parent, so the file can serve as the
  // trusted certificate as well.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // A client connecting to an IP address checks the alternative names for it, hence the "IP:"
  // entry. CA:TRUE marks the certificate as one that may sign, here itself.
  for (auto [nid, wert] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                           std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, wert);
    // X509_add_ext stores a copy, so the extension is still owned here and is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, schluessel, EVP_sha256());
  FILE* f = std::fopen((ordner + "/zert.pem").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((ordner + "/schluessel.pem").c_str(), "w");
  // Without a cipher the key is written unencrypted, so the server can load it with no passphrase.
  PEM_write_PrivateKey(f, schluessel, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(schluessel);
}

TEST(Client, RedirectsNeverLeaveHttps) {
  std::string ordner = "/tmp/quenza-td-XXXXXX";
  ASSERT_NE(::mkdtemp(ordner.data()), nullptr);
  zertifikat(ordner);
  Skript klar;
  httplib::SSLServer s((ordner + "/zert.pem").c_str(), (ordner + "/schluessel.pem").c_str());
  ASSERT_TRUE(s.is_valid());
  s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stand")
      res.set_content(R"({"zustand":"WARTET"})", "application/json");
    else if (req.has_param("klar"))
      res.set_redirect("http://127.0.0.1:" + std::to_string(klar.port) + "/stand", 302);
    else
      res.set_redirect("/stand", 302);
  });
  const int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });

  {  // the clients close their connections before the server stops
    Client c({"https://127.0.0.1:" + std::to_string(port), kSchluessel}, "1.0.0");
    c.zertifikate = ordner + "/zert.pem";
    auto st = c.HoleStand(ctx);
    EXPECT_TRUE(st.ok()) << st.fehler();  // https to https is followed

    Client weg({"https://127.0.0.1:" + std::to_string(port), kSchluessel + "?klar=1"}, "1.0.0");
    weg.zertifikate = c.zertifikate;
    st = weg.HoleStand(ctx);
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(klar.alle().empty());
  }
  s.stop();
  t.join();
  std::filesystem::remove_all(ordner);
}

}  // namespace
}  // namespace quenza::td
