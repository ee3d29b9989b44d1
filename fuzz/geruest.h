#pragma once
// An active session for the fuzz targets that play the technician on its channels: a local
// workshop service, the recording platform and the in-memory WebRTC stand-in. When a message
// ends the session, the next input gets a new one; every few thousand inputs everything is built
// afresh, so that what a session keeps (chat rows, connections, invitations) does not slow a long
// run down.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "basis/json.h"
#include "basis/uhr.h"
#include "plattform/falsches_system.h"
#include "rtc/fake.h"
#include "sitzung/sitzung.h"
#include "werkstatt/dienst/dienst.h"

// libFuzzer's check after each input would take what the session's own threads hold while an
// event report is still on its way for a leak; the check at the end of the run stays and finds
// what a session really loses, since every session is gone by then.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char ohne[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, ohne);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

namespace quenza::fuzz {

// Received files go into a folder of the fuzz run.
class Plattform final : public plattform::FalschesSystem {
 public:
  explicit Plattform(std::string ordner) : ordner_(std::move(ordner)) {}
  std::string Downloads() override { return ordner_; }

 private:
  std::string ordner_;
};

class Geruest {
 public:
  Geruest() {
    char vorlage[] = "/tmp/quenza-fuzz-XXXXXX";
    if (!mkdtemp(vorlage)) std::abort();
    ordner_ = vorlage;
    setenv("XDG_CONFIG_HOME", ordner_.c_str(), 1);  // the remembered invitation goes here
  }
  ~Geruest() {
    baueAb();
    dienst_.reset();
    std::error_code f;
    std::filesystem::remove_all(ordner_, f);
  }

  // One message from the technician on a channel of an active session; the customer then says
  // yes or no to whatever question it raised.
  void Empfange(const std::string& label, std::string daten, bool binaer, bool ja) {
    if (++eingaben_ % kFrischNach == 0) baueNeu();
    if (!aktiv()) verbinde();
    auto& k = label == "steuer" ? steuer_ : label == "eingabe" ? eingabe_ : datei_;
    k->Empfange(std::move(daten), binaer);
    k->WarteBisZugestellt();
    const sitzung::Ansicht a = sicht();
    const std::string antwort = ja ? "true" : "false";
    if (a.HardwareFrage) s_->Aktion(R"({"a":"hardware","erlaubt":)" + antwort + "}");
    if (a.Uebertragung && a.Uebertragung->Frage)
      s_->Aktion(R"({"a":"datei-antwort","erlaubt":)" + antwort + "}");
    for (auto* kanal : {&steuer_, &eingabe_, &datei_}) (*kanal)->NimmGesendet();
    // An ended session goes now, not with the next input: its last tasks (the service report)
    // must be done before libFuzzer looks for leaks.
    if (!aktiv()) baueAb();
  }

 private:
  sitzung::Ansicht sicht() {
    std::lock_guard l(m_);
    return letzte_;
  }
  bool aktiv() { return s_ && sicht().Zustand == sitzung::Zustand::Aktiv; }
  bool warteAufAnsicht(const std::function<bool(const sitzung::Ansicht&)>& f) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return f(letzte_); });
  }
  basis::Json technikerRuf(const std::string& methode, const std::string& pfad,
                           const std::string& body = "") {
    httplib::Client c("127.0.0.1", dienst_->Port());
    httplib::Headers h{{"Authorization", "Bearer " + einladung_.technikerSchluessel}};
    auto r = methode == "GET" ? c.Get(pfad, h) : c.Post(pfad, h, body, "application/json");
    if (!r || r->status >= 300 || r->body.empty()) return basis::Json::object();
    return basis::LiesJson(r->body).value_or(basis::Json::object());
  }

  static constexpr std::size_t kFrischNach = 4000;

  // The session goes first: it holds the platform and the factory by reference.
  void baueAb() {
    steuer_ = eingabe_ = datei_ = nullptr;
    pc_ = nullptr;
    s_.reset();
  }
  void baueNeu() {
    baueAb();
    dienst_.reset();
    fabrik_ = std::make_unique<rtc::FalscheFabrik>();
    verbindungen_ = 0;
    sys_ = std::make_unique<Plattform>(ordner_ + "/Downloads");
    werkstatt::Einstellungen e;
    // Short long polls: the service's threads, each held by the poll of a session that is gone
    // already, would otherwise make every new session's registration wait.
    e.halten = std::chrono::milliseconds(20);
    dienst_ = std::make_unique<werkstatt::Dienst>(e);
    if (dienst_->Starte() <= 0) std::abort();
  }

  // Invitation, consent with control, the technician's offer, the connection and the channels.
  void verbinde() {
    if (!dienst_) baueNeu();
    baueAb();
    {
      std::lock_guard l(m_);
      letzte_ = {};
    }
    std::filesystem::remove_all(ordner_ + "/Downloads");
    einladung_ = dienst_->Erzeuge("Werkstatt Tandrel", "Frau Berg", "Fuzz");
    sitzung::Umgebung u;
    u.uhr = &uhr_;
    u.fabrik = fabrik_.get();
    s_ = sitzung::Neu(
        *sys_, "1.0.0",
        [this](const sitzung::Ansicht& a) {
          std::lock_guard l(m_);
          letzte_ = a;
          cv_.notify_all();
        },
        std::move(u));
    s_->Link(einladung_.kundenLink);
    if (sicht().Zustand != sitzung::Zustand::Einladung) std::abort();
    s_->Aktion(R"({"a":"erlauben","steuern":true})");
    // Registered and consented: the workshop's technician is named in the view.
    if (!warteAufAnsicht([](const sitzung::Ansicht& a) {
          return a.Zustand == sitzung::Zustand::Warte && a.Techniker == "Frau Berg";
        }))
      std::abort();
    technikerRuf("POST", "/api/werkstatt/signal",
                 R"({"art":"offer","daten":{"type":"offer","sdp":"v=0\r\n"}})");
    pc_ = fabrik_->WarteAufVerbindung(verbindungen_++);
    if (!pc_) std::abort();
    pc_->SetzeZustand(rtc::Zustand::Verbunden);
    if (!warteAufAnsicht(
            [](const sitzung::Ansicht& a) { return a.Zustand == sitzung::Zustand::Aktiv; }))
      std::abort();
    steuer_ = pc_->OeffneKanal("steuer");
    eingabe_ = pc_->OeffneKanal("eingabe");
    datei_ = pc_->OeffneKanal("datei");
    pc_->WarteBisZugestellt();
    for (auto* k : {&steuer_, &eingabe_, &datei_}) {
      (*k)->Oeffne();
      (*k)->WarteBisZugestellt();
    }
  }

  std::string ordner_;
  std::unique_ptr<Plattform> sys_;
  std::unique_ptr<werkstatt::Dienst> dienst_;
  werkstatt::NeueEinladung einladung_;
  basis::FalscheUhr uhr_;
  std::unique_ptr<rtc::FalscheFabrik> fabrik_;
  std::size_t verbindungen_ = 0;
  std::size_t eingaben_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  sitzung::Ansicht letzte_;
  std::unique_ptr<sitzung::Sitzung> s_;
  std::shared_ptr<rtc::FalscheVerbindung> pc_;
  std::shared_ptr<rtc::FalscherKanal> steuer_, eingabe_, datei_;
};

}  // namespace quenza::fuzz
