#pragma once
// A session as the channel tests drive it: it registers with a local workshop service, the test
// posts the technician's offer there and then plays the technician's side of the in-memory
// channels. Test-only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basis/json.h"
#include "basis/uhr.h"
#include "rtc/fake.h"
#include "sitzung/sitzung.h"
#include "werkstatt/dienst/dienst.h"

namespace quenza::sitzung {

// The data section of an offer from a peer that names no message limit (so 64 KiB holds).
inline constexpr char kDatenteil[] = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// `System` is the test's platform fake; it must be default-constructible.
template <class System>
class PruefSitzung : public ::testing::Test {
 protected:
  // One service for all: stopping it waits for its idle keep-alive connections.
  static void SetUpTestSuite() {
    werkstatt::Einstellungen e;
    e.halten = std::chrono::seconds(2);
    dienst_ = new werkstatt::Dienst(e);
    ASSERT_GT(dienst_->Starte(), 0);
  }
  static void TearDownTestSuite() {
    delete dienst_;
    dienst_ = nullptr;
  }

  void SetUp() override {
    char vorlage[] = "/tmp/quenza-sitzung-XXXXXX";
    ASSERT_NE(mkdtemp(vorlage), nullptr);
    ordner_ = vorlage;
    setenv("XDG_CONFIG_HOME", ordner_.c_str(), 1);  // the remembered invitation goes here
    einladung_ = dienst_->Erzeuge("Werkstatt Tandrel", "Frau Berg", "Drucker");

    Umgebung u;
    u.uhr = &uhr_;
    u.fabrik = &fabrik_;
    u.fenster.NachVorn = [this] { ++vorn_; };
    s_ = Neu(
        sys_, "1.0.0", [this](const Ansicht& a) { sieh(a); }, std::move(u));
  }

  void TearDown() override {
    s_.reset();
    std::filesystem::remove_all(ordner_);
  }

  // Invitation, consent ("Sehen und bedienen" or "Nur sehen"), registration, the technician's
  // offer, the connection, and `steuer` with the named channel; the greeting is kept in `hallo_`.
  // `sdp` is the offer's text.
  void verbindeMit(const std::string& name, std::shared_ptr<rtc::FalscherKanal>& kanal,
                   bool steuern = true, const std::string& sdp = "v=0\r\n") {
    s_->Link(einladung_.kundenLink);
    ASSERT_EQ(ZustandText(Sicht().Zustand), "einladung");
    s_->Aktion(std::string(R"({"a":"erlauben","steuern":)") + (steuern ? "true" : "false") + "}");
    ASSERT_TRUE(warteBis([&] {
      return technikerRuf("GET", "/api/werkstatt/sitzung").value("zustand", "") == "ANGEMELDET";
    }));
    technikerRuf(
        "POST", "/api/werkstatt/signal",
        basis::Json{{"art", "offer"}, {"daten", {{"type", "offer"}, {"sdp", sdp}}}}.dump());
    pc_ = fabrik_.WarteAufVerbindung();
    ASSERT_NE(pc_, nullptr);
    // As a real technician: channels come after the answer, so the offer's limits apply to them.
    ASSERT_TRUE(warteBis([&] { return pc_->Lokal().has_value(); }));
    pc_->SetzeZustand(rtc::Zustand::Verbunden);
    ASSERT_TRUE(
        warteAufAnsicht([](const Ansicht& a) { return ZustandText(a.Zustand) == "aktiv"; }));
    steuer_ = pc_->OeffneKanal("steuer");
    kanal = pc_->OeffneKanal(name);
    pc_->WarteBisZugestellt();  // the session observes both channels
    steuer_->Oeffne();
    kanal->Oeffne();
    steuer_->WarteBisZugestellt();
    kanal->WarteBisZugestellt();
    hallo_ = gesendet();
    vorn_ = 0;
  }

  // A control message from the technician; returns what the session sent back meanwhile.
  std::vector<std::string> steuere(const std::string& json) {
    steuer_->Empfange(json);
    steuer_->WarteBisZugestellt();
    return gesendet();
  }
  std::vector<std::string> steuere(const char* json) { return steuere(std::string(json)); }
  std::vector<std::string> steuere(const basis::Json& j) { return steuere(j.dump()); }
  std::vector<std::string> gesendet() {
    std::vector<std::string> r;
    for (auto& n : steuer_->NimmGesendet()) r.push_back(n.daten);
    return r;
  }

  void sieh(const Ansicht& a) {
    std::lock_guard l(m_);
    if (hatAnsicht_) gesehen(letzte_, a);
    letzte_ = a;
    hatAnsicht_ = true;
    cv_.notify_all();
  }
  // Called with `m_` held for every view after the first.
  virtual void gesehen(const Ansicht& /*vorher*/, const Ansicht& /*jetzt*/) {}
  Ansicht Sicht() {
    std::lock_guard l(m_);
    return letzte_;
  }
  std::vector<std::string> Zeilen(const std::string& von) {
    std::vector<std::string> r;
    for (const auto& z : Sicht().Chat)
      if (z.Von == von) r.push_back(z.Text);
    return r;
  }
  bool warteAufAnsicht(const std::function<bool(const Ansicht&)>& f) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return hatAnsicht_ && f(letzte_); });
  }
  static bool warteBis(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The technician's side of the service.
  basis::Json technikerRuf(const std::string& methode, const std::string& pfad,
                           const std::string& body = "") {
    httplib::Client c("127.0.0.1", dienst_->Port());
    httplib::Headers h{{"Authorization", "Bearer " + einladung_.technikerSchluessel}};
    auto r = methode == "GET" ? c.Get(pfad, h) : c.Post(pfad, h, body, "application/json");
    if (!r || r->status >= 300 || r->body.empty()) return basis::Json::object();
    return basis::Json::parse(r->body, nullptr, false);
  }
  std::vector<basis::Json> ereignisse(const std::string& art) {
    std::vector<basis::Json> r;
    for (const auto& e :
         technikerRuf("GET", "/api/werkstatt/sitzung").value("ereignisse", basis::Json()))
      if (e.value("art", "") == art) r.push_back(e.value("details", basis::Json()));
    return r;
  }

  std::filesystem::path ordner_;
  std::mutex m_;
  std::condition_variable cv_;
  Ansicht letzte_;
  bool hatAnsicht_ = false;
  std::atomic<int> vorn_{0};
  System sys_;
  basis::FalscheUhr uhr_;
  rtc::FalscheFabrik fabrik_;
  static inline werkstatt::Dienst* dienst_ = nullptr;
  werkstatt::NeueEinladung einladung_;
  std::unique_ptr<Sitzung> s_;
  std::shared_ptr<rtc::FalscheVerbindung> pc_;
  std::shared_ptr<rtc::FalscherKanal> steuer_;
  std::vector<std::string> hallo_;  // what the first `steuer` channel received on opening
};

}  // namespace quenza::sitzung
