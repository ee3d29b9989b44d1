// The libwebrtc side of the facade. Every stack callback arrives on the signalling thread; it
// only copies what it got and posts it to one of our ordered tasks, so the session never runs
// on (and never blocks) a stack thread.
#include "rtc/webrtc.h"

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/stats/rtcstats_objects.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/packet/crc32c.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <pc/media_session.h>
#include <pc/sctp_transport.h>
#include <pc/session_description.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/clock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "basis/protokoll.h"
#include "basis/sperre.h"
#include "rtc/reihe.h"
#include "rtc/sctp.h"

namespace quenza::rtc {
namespace {

using basis::Fehler;

// How long we wait for the stack to answer one of our requests before calling it a failure.
constexpr auto kAntwortFrist = std::chrono::seconds(20);

// What one SCTP association's streams have sent, as its socket sees it: written on the network
// thread, read by the channels from any thread. The counters run from the association's start.
class sctpStand {
 public:
  struct strom {
    std::uint64_t uebergeben = 0;  // handed to the socket
    std::uint64_t bestaetigt = 0;  // acknowledged by the peer (cumulative ack past the message)
    std::uint64_t verworfen = 0;   // ended without an acknowledgement
    std::uint64_t puffer = 0;      // still in the socket's send queue
  };

  // Network thread: a message of `bytes` on `sid` is about to be handed over; its lifecycle id.
  ::dcsctp::LifecycleId vorSenden(std::uint16_t sid, std::uint64_t bytes) {
    std::lock_guard l(m_);
    const ::dcsctp::LifecycleId id(++naechste_);
    nachrichten_[id.value()] = {sid, bytes, false};
    stroeme_[sid].uebergeben += bytes;
    return id;
  }
  // The socket refused it (a refusal may also have ended its lifecycle already).
  void abgelehnt(::dcsctp::LifecycleId id) {
    std::lock_guard l(m_);
    auto it = nachrichten_.find(id.value());
    if (it == nachrichten_.end()) return;
    stroeme_[it->second.sid].uebergeben -= it->second.bytes;
    nachrichten_.erase(it);
  }
  void geliefert(::dcsctp::LifecycleId id) {
    std::lock_guard l(m_);
    auto it = nachrichten_.find(id.value());
    if (it == nachrichten_.end() || it->second.geliefert) return;
    it->second.geliefert = true;
    stroeme_[it->second.sid].bestaetigt += it->second.bytes;
  }
  void ende(::dcsctp::LifecycleId id) {
    std::lock_guard l(m_);
    auto it = nachrichten_.find(id.value());
    if (it == nachrichten_.end()) return;
    if (!it->second.geliefert) stroeme_[it->second.sid].verworfen += it->second.bytes;
    nachrichten_.erase(it);
  }

  // A new socket: what the one before still had open will never be acknowledged.
  void neuerSockel() {
    std::lock_guard l(m_);
    for (const auto& [id, n] : nachrichten_)
      if (!n.geliefert) stroeme_[n.sid].verworfen += n.bytes;
    nachrichten_.clear();
  }

  // Network thread, after every call into the socket: its send queues and round trip.
  void aktualisiere(const ::dcsctp::DcSctpSocketInterface& sockel) {
    std::vector<std::uint16_t> geaendert;
    {
      std::lock_guard l(m_);
      for (auto& [sid, st] : stroeme_) {
        const std::uint64_t n = sockel.buffered_amount(::dcsctp::StreamID(sid));
        if (n != st.puffer) geaendert.push_back(sid);
        st.puffer = n;
      }
    }
    const auto jetzt = std::chrono::steady_clock::now();
    if (jetzt - rttGelesen_ >= std::chrono::milliseconds(100)) {
      rttGelesen_ = jetzt;
      if (const auto m = sockel.GetMetrics(); m && m->srtt_ms > 0) rtt_ = m->srtt_ms;
    }
    if (geaendert.empty()) return;
    std::lock_guard l(bm_);
    for (const auto sid : geaendert)
      if (auto it = beobachter_.find(sid); it != beobachter_.end()) it->second();
  }

  strom lies(std::uint16_t sid) const {
    std::lock_guard l(m_);
    auto it = stroeme_.find(sid);
    return it == stroeme_.end() ? strom{} : it->second;
  }
  std::chrono::milliseconds rtt() const { return std::chrono::milliseconds(rtt_.load()); }

  // `f` runs on the network thread whenever the stream's send queue changed; after `vergiss`
  // returns it runs no more.
  void beobachte(std::uint16_t sid, std::function<void()> f) {
    std::lock_guard l(bm_);
    beobachter_[sid] = std::move(f);
  }
  void vergiss(std::uint16_t sid) {
    std::lock_guard l(bm_);
    beobachter_.erase(sid);
  }

 private:
  struct nachricht {
    std::uint16_t sid;
    std::uint64_t bytes;
    bool geliefert;
  };
  mutable std::mutex m_;
  std::uint64_t naechste_ = 0;
  std::map<std::uint64_t, nachricht> nachrichten_;
  std::map<std::uint16_t, strom> stroeme_;
  std::atomic<int> rtt_{0};
  std::chrono::steady_clock::time_point rttGelesen_{};  // network thread only
  std::mutex bm_;                                       // held while an observer runs
  std::map<std::uint16_t, std::function<void()>> beobachter_;
};

// Which association belongs to which SCTP transport: the connection finds its own through the
// transport the stack hands out.
class sctpVerzeichnis {
 public:
  void trage(const void* transport, std::shared_ptr<sctpStand> stand) {
    std::lock_guard l(m_);
    std::erase_if(eintraege_, [](const auto& e) { return e.second.expired(); });
    eintraege_[transport] = stand;
  }
  std::shared_ptr<sctpStand> finde(const void* transport) const {
    std::lock_guard l(m_);
    auto it = eintraege_.find(transport);
    return it == eintraege_.end() ? nullptr : it->second.lock();
  }

 private:
  mutable std::mutex m_;
  std::map<const void*, std::weak_ptr<sctpStand>> eintraege_;
};

// The stack's threads and factory; every connection keeps it alive.
struct stapel {
  std::unique_ptr<::rtc::Thread> netz, arbeit, signal;
  std::shared_ptr<sctpVerzeichnis> verzeichnis = std::make_shared<sctpVerzeichnis>();
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> fabrik;

  ~stapel() {
    fabrik = nullptr;  // released on the signalling thread, which must still run
    if (signal) signal->Stop();
    if (arbeit) arbeit->Stop();
    if (netz) netz->Stop();
  }
};

// The handler set of one object: copied per event, since a handler may drop the last
// reference to the object that runs it.
template <class H>
class handlerPlatz {
 public:
  void setze(H h) {
    auto neu = std::make_shared<const H>(std::move(h));
    basis::Gesperrt l(m_);
    h_ = std::move(neu);
  }
  std::shared_ptr<const H> hole() const {
    basis::Gesperrt l(m_);
    return h_;
  }

 private:
  mutable basis::Sperre m_;
  std::shared_ptr<const H> h_ GUARDED_BY(m_);
};

// A value that one stack callback hands to the waiting caller.
template <class T>
class ergebnisFach {
 public:
  void lege(T wert) {
    basis::Gesperrt l(m_);
    if (wert_) return;
    wert_ = std::move(wert);
    cv_.WeckeAlle();
  }
  std::optional<T> warte() {
    const auto bis = std::chrono::steady_clock::now() + kAntwortFrist;
    basis::Gesperrt l(m_);
    while (!wert_)
      if (!cv_.WarteBis(l, bis)) break;
    return std::move(wert_);
  }

 private:
  basis::Sperre m_;
  basis::Bedingung cv_;
  std::optional<T> wert_ GUARDED_BY(m_);
};

std::string fehlerText(const webrtc::RTCError& e) {
  std::string t(webrtc::ToString(e.type()));
  if (e.message() && *e.message()) t += std::string(": ") + e.message();
  return t;
}

Zustand alsZustand(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return Zustand::Neu;
    case S::kConnecting:
      return Zustand::Verbindet;
    case S::kConnected:
      return Zustand::Verbunden;
    case S::kDisconnected:
      return Zustand::Getrennt;
    case S::kFailed:
      return Zustand::Gescheitert;
    case S::kClosed:
      return Zustand::Geschlossen;
  }
  return Zustand::Neu;
}

KanalZustand alsKanalZustand(webrtc::DataChannelInterface::DataState s) {
  using S = webrtc::DataChannelInterface::DataState;
  switch (s) {
    case S::kConnecting:
      return KanalZustand::Verbindet;
    case S::kOpen:
      return KanalZustand::Offen;
    case S::kClosing:
      return KanalZustand::Schliesst;
    case S::kClosed:
      return KanalZustand::Geschlossen;
  }
  return KanalZustand::Geschlossen;
}

// The send limit of a connection's channels, set from the applied offer.
using grenzeFach = std::shared_ptr<std::atomic<std::size_t>>;

class kanal final : public Kanal, public webrtc::DataChannelObserver {
 public:
  // Runs on the signalling thread (from OnDataChannel), so no event can slip past the observer.
  kanal(std::shared_ptr<stapel> s, ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc,
        grenzeFach grenze, std::shared_ptr<sctpStand> sctp)
      : s_(std::move(s)),
        dc_(std::move(dc)),
        label_(dc_->label()),
        grenze_(std::move(grenze)),
        sctp_(dc_->id() >= 0 ? std::move(sctp) : nullptr),
        sid_(static_cast<std::uint16_t>(std::max(dc_->id(), 0))) {
    stand_ = alsKanalZustand(dc_->state());
    dc_->RegisterObserver(this);
    // The transport's queue drains without a word to the channel: watch it where it drains.
    if (sctp_) sctp_->beobachte(sid_, [this] { pruefeUntergrenze(); });
    if (stand_ == KanalZustand::Offen) meldeOffen();
  }

  ~kanal() override {
    if (sctp_) sctp_->vergiss(sid_);
    reihe_.halte();
    s_->signal->BlockingCall([&] { dc_->UnregisterObserver(); });
    dc_ = nullptr;
  }

  const std::string& Label() const override { return label_; }

  void Beobachte(KanalHandler h) override {
    handler_.setze(std::move(h));
    if (!reihe_.starte()) Schliesse();  // no thread for its messages: refuse this channel only
  }

  Ergebnis<void> Sende(std::string_view daten, bool binaer) override {
    return SendeAlle(std::span<const std::string_view>(&daten, 1), binaer);
  }

  Ergebnis<void> SendeAlle(std::span<const std::string_view> nachrichten, bool binaer) override {
    // The stack checks the peer's limit only deep down and closes the channel on a breach.
    std::vector<webrtc::DataBuffer> puffer;
    puffer.reserve(nachrichten.size());
    for (const auto d : nachrichten) {
      if (d.size() > Grenze()) return Fehler("Die Nachricht ist zu groß für den Kanal.");
      puffer.emplace_back(::rtc::CopyOnWriteBuffer(d.data(), d.size()), binaer);
    }
    const char* fehler = nullptr;
    // One hop to the signalling thread for all of them: under load each hop waits for a turn.
    s_->signal->BlockingCall([&] {
      for (const auto& p : puffer) {
        if (dc_->state() != webrtc::DataChannelInterface::kOpen) {
          fehler = "Der Kanal ist nicht offen.";
        } else if (dc_->buffered_amount() + sctpPuffer() + p.size() > kSendepufferGrenze) {
          // The stack would close the channel on an overfull queue; refuse instead.
          fehler = "Der Sendepuffer des Kanals ist voll.";
        } else if (!dc_->Send(p)) {
          fehler = "Die Nachricht ließ sich nicht senden.";
        }
        if (fehler) break;
      }
      pruefePuffer();
    });
    if (fehler) return Fehler(fehler);
    return {};
  }

  std::size_t Grenze() const override { return grenze_->load(); }
  std::uint64_t Gepuffert() const override { return gepuffert_.load() + sctpPuffer(); }
  Sendestand Stand() const override {
    if (!sctp_) return {};
    const auto st = sctp_->lies(sid_);
    const std::uint64_t offen =
        st.uebergeben - std::min(st.uebergeben, st.bestaetigt + st.verworfen);
    return {offen - std::min(offen, st.puffer), st.bestaetigt, sctp_->rtt()};
  }
  void SetzeUntergrenze(std::uint64_t bytes) override { untergrenze_.store(bytes); }
  std::uint64_t Untergrenze() const override { return untergrenze_.load(); }
  KanalZustand Bereitschaft() const override { return stand_.load(); }

  void Schliesse() override {
    reihe_.halte();
    s_->signal->BlockingCall([&] { dc_->Close(); });
  }

  // DataChannelObserver, on the signalling thread.
  void OnStateChange() override {
    stand_ = alsKanalZustand(dc_->state());
    if (stand_ == KanalZustand::Offen) meldeOffen();
    if (stand_ == KanalZustand::Geschlossen) meldeZu();
  }

  void OnMessage(const webrtc::DataBuffer& b) override {
    if (uebergelaufen_) return;
    const std::uint64_t last = b.data.size() + kEmpfangJeNachricht;
    if (wartend_.fetch_add(last) + last > kEmpfangGrenze) {
      uebergelaufen_ = true;
      basis::Protokollf(
          "Kanal %s: mehr als %llu Bytes warten auf Verarbeitung, der Kanal wird geschlossen.",
          label_.c_str(), static_cast<unsigned long long>(kEmpfangGrenze));
      dc_->Close();  // we are on the signalling thread: the stack closes at once
      // The channel is gone for the session now, whatever the closing handshake with the peer
      // still does (under the thread sanitizer it once did not finish in ten seconds).
      meldeZu();
      return;
    }
    std::string daten(reinterpret_cast<const char*>(b.data.data()), b.data.size());
    bool binaer = b.binary;
    lege([this, last, daten = std::move(daten), binaer](const KanalHandler& h) mutable {
      wartend_ -= last;
      if (uebergelaufen_) return;  // dropped: the channel is closing
      if (h.nachricht) h.nachricht(std::move(daten), binaer);
    });
  }

  void OnBufferedAmountChange(uint64_t) override { pruefePuffer(); }

 private:
  void meldeZu() {
    if (zuGemeldet_) return;
    zuGemeldet_ = true;
    lege([](const KanalHandler& h) {
      if (h.zu) h.zu();
    });
  }

  void meldeOffen() {
    if (offenGemeldet_) return;
    offenGemeldet_ = true;
    lege([](const KanalHandler& h) {
      if (h.offen) h.offen();
    });
  }

  std::uint64_t sctpPuffer() const { return sctp_ ? sctp_->lies(sid_).puffer : 0; }

  // The stack has no low-threshold event: watch every change of the queue (signalling thread).
  void pruefePuffer() {
    gepuffert_ = dc_->buffered_amount();
    pruefeUntergrenze();
  }

  // Any thread: the channel's queue or the transport's changed.
  void pruefeUntergrenze() {
    const std::uint64_t n = Gepuffert();
    std::lock_guard l(um_);
    if (n > untergrenze_.load()) {
      ueber_ = true;
    } else if (ueber_) {
      ueber_ = false;
      lege([](const KanalHandler& h) {
        if (h.wenig) h.wenig();
      });
    }
  }

  void lege(std::function<void(const KanalHandler&)> f) {
    reihe_.lege([this, f = std::move(f)] {
      auto h = handler_.hole();
      if (h) f(*h);
    });
  }

  std::shared_ptr<stapel> s_;
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  const std::string label_;
  const grenzeFach grenze_;
  const std::shared_ptr<sctpStand> sctp_;  // none when the stack's association is not known
  const std::uint16_t sid_;
  handlerPlatz<KanalHandler> handler_;
  std::atomic<KanalZustand> stand_{KanalZustand::Verbindet};
  std::atomic<std::uint64_t> gepuffert_{0};
  std::atomic<std::uint64_t> untergrenze_{0};
  std::atomic<std::uint64_t> wartend_{0};  // bytes of messages not yet handed on
  std::atomic<bool> uebergelaufen_{false};
  std::mutex um_;
  bool ueber_ = false;  // um_
  // Signalling thread only.
  bool offenGemeldet_ = false;
  bool zuGemeldet_ = false;
  reihe reihe_;  // last: it goes first, before anything its work could touch
};

class setzeBeschreibung : public webrtc::SetRemoteDescriptionObserverInterface,
                          public webrtc::SetLocalDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { fertig(e); }
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { fertig(e); }
  ergebnisFach<std::string> fach;  // empty text: success

 private:
  void fertig(const webrtc::RTCError& e) { fach.lege(e.ok() ? std::string() : fehlerText(e)); }
};

class erzeugeBeschreibung : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> besitz(d);
    Beschreibung b{webrtc::SdpTypeToString(d->GetType()), ""};
    d->ToString(&b.sdp);
    fach.lege(Ergebnis<Beschreibung>(std::move(b)));
  }
  void OnFailure(webrtc::RTCError e) override {
    fach.lege(
        Ergebnis<Beschreibung>(Fehler("Die Antwort ließ sich nicht erzeugen: " + fehlerText(e))));
  }
  ergebnisFach<Ergebnis<Beschreibung>> fach;
};

class statistik : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override {
    fach.lege(r);
  }
  ergebnisFach<::rtc::scoped_refptr<const webrtc::RTCStatsReport>> fach;
};

std::optional<Beschreibung> alsBeschreibung(const webrtc::SessionDescriptionInterface* d) {
  if (!d) return std::nullopt;
  Beschreibung b{webrtc::SdpTypeToString(d->GetType()), ""};
  if (!d->ToString(&b.sdp)) return std::nullopt;
  return b;
}

class verbindung final : public Verbindung, public webrtc::PeerConnectionObserver {
 public:
  explicit verbindung(std::shared_ptr<stapel> s) : s_(std::move(s)) {}

  Ergebnis<void> erzeuge(const Konfiguration& k) {
    webrtc::PeerConnectionInterface::RTCConfiguration c;
    for (const auto& srv : k.server) {
      webrtc::PeerConnectionInterface::IceServer is;
      is.urls = srv.urls;
      is.username = srv.benutzer;
      is.password = srv.passwort;
      c.servers.push_back(std::move(is));
    }
    // The stack's three ICE time-outs, made from the two we are given: pings go out every
    // `keepalive`; a connection is unwritable (disconnected) after `getrennt`, dead (failed)
    // after `gescheitert`. On a settled connection the stack starts counting unanswered checks
    // only once the connection has stopped receiving, so the receiving time-out comes on top of
    // the other two: with 4.5 s it made "disconnected" 11.5 s instead of 8. It stays above the
    // keep-alive (the peer's checks keep an idle connection receiving). Never set
    // stun_candidate_keepalive_interval: it crashes this build.
    const int g = static_cast<int>(k.zeiten.getrennt.count());
    const int f = static_cast<int>(k.zeiten.gescheitert.count());
    const int ka = static_cast<int>(k.zeiten.keepalive.count());
    const int empfang = ka * 3 / 2;
    c.ice_check_interval_strong_connectivity = ka;
    c.stable_writable_connection_ping_interval_ms = ka;
    c.ice_connection_receiving_timeout = empfang;
    c.ice_unwritable_timeout = std::max(g - empfang, ka);
    c.ice_unwritable_min_checks = 3;
    c.ice_inactive_timeout = std::max(f - empfang, ka);
    auto pc = s_->fabrik->CreatePeerConnectionOrError(c, webrtc::PeerConnectionDependencies(this));
    if (!pc.ok())
      return Fehler("Die Verbindung ließ sich nicht anlegen: " + fehlerText(pc.error()));
    pc_ = pc.MoveValue();
    return {};
  }

  ~verbindung() override {
    Schliesse();
    std::vector<std::shared_ptr<kanal>> weg;
    {
      basis::Gesperrt l(m_);
      weg.swap(kanaele_);
      weg.insert(weg.end(), vergessen_.begin(), vergessen_.end());
      vergessen_.clear();
    }
    weg.clear();    // each channel's end calls the signalling thread: never under m_
    pc_ = nullptr;  // the stack object dies on the signalling thread; no callback after this
  }

  void Beobachte(VerbindungsHandler h) override {
    handler_.setze(std::move(h));
    if (!reihe_.starte()) Schliesse();
  }

  Ergebnis<void> SetzeEntfernt(const Beschreibung& angebot) override {
    auto typ = webrtc::SdpTypeFromString(angebot.typ);
    if (!typ) return Fehler("Unbekannte Art der Beschreibung: " + angebot.typ);
    webrtc::SdpParseError pe;
    auto d = webrtc::CreateSessionDescription(*typ, angebot.sdp, &pe);
    if (!d) return Fehler("Die Beschreibung ist kein gültiges SDP: " + pe.description);
    auto obs = ::rtc::make_ref_counted<setzeBeschreibung>();
    pc_->SetRemoteDescription(std::move(d), obs);
    auto r = warte(obs->fach, "Die entfernte Beschreibung ließ sich nicht setzen: ");
    if (r) grenze_->store(s_->signal->BlockingCall([&] { return grenzeDesAngebots(); }));
    return r;
  }

  Ergebnis<Beschreibung> ErzeugeAntwort() override {
    auto obs = ::rtc::make_ref_counted<erzeugeBeschreibung>();
    pc_->CreateAnswer(obs.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    auto e = obs->fach.warte();
    if (!e) return Fehler("Der WebRTC-Stapel hat nicht geantwortet.");
    return std::move(*e);
  }

  Ergebnis<void> SetzeLokal(const Beschreibung& antwort) override {
    auto typ = webrtc::SdpTypeFromString(antwort.typ);
    if (!typ) return Fehler("Unbekannte Art der Beschreibung: " + antwort.typ);
    webrtc::SdpParseError pe;
    auto d = webrtc::CreateSessionDescription(*typ, antwort.sdp, &pe);
    if (!d) return Fehler("Die Beschreibung ist kein gültiges SDP: " + pe.description);
    auto obs = ::rtc::make_ref_counted<setzeBeschreibung>();
    pc_->SetLocalDescription(std::move(d), obs);
    return warte(obs->fach, "Die lokale Beschreibung ließ sich nicht setzen: ");
  }

  std::optional<Beschreibung> Lokal() const override {
    return s_->signal->BlockingCall([&] { return alsBeschreibung(pc_->local_description()); });
  }
  std::optional<Beschreibung> Entfernt() const override {
    return s_->signal->BlockingCall([&] { return alsBeschreibung(pc_->remote_description()); });
  }

  Ergebnis<void> FuegeHinzu(const Kandidat& k) override {
    if (!k.sdpMid && !k.sdpMLineIndex)
      return Fehler("Der Kandidat nennt weder sdpMid noch sdpMLineIndex.");
    webrtc::SdpParseError pe;
    std::unique_ptr<webrtc::IceCandidateInterface> c(webrtc::CreateIceCandidate(
        k.sdpMid.value_or(""), k.sdpMLineIndex.value_or(0), k.candidate, &pe));
    if (!c) return Fehler("Der Kandidat ist ungültig: " + pe.description);
    if (k.usernameFragment && !k.usernameFragment->empty() && c->candidate().username().empty()) {
      cricket::Candidate mit = c->candidate();
      mit.set_username(*k.usernameFragment);
      c = webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), mit);
    }
    ergebnisFach<std::string> fach;
    pc_->AddIceCandidate(std::move(c), [&fach](webrtc::RTCError e) {
      fach.lege(e.ok() ? std::string() : fehlerText(e));
    });
    return warte(fach, "Der Kandidat ließ sich nicht hinzufügen: ");
  }

  Ergebnis<Paar> GewaehltesPaar() override {
    auto obs = ::rtc::make_ref_counted<statistik>();
    pc_->GetStats(obs.get());
    auto r = obs->fach.warte();
    if (!r || !*r) return Fehler("Die Statistik kam nicht.");
    const webrtc::RTCStatsReport& bericht = **r;
    for (const auto* t : bericht.GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!t->selected_candidate_pair_id.is_defined()) continue;
      const auto* p = bericht.Get(*t->selected_candidate_pair_id);
      if (!p || std::string_view(p->type()) != webrtc::RTCIceCandidatePairStats::kType) continue;
      const auto& paar = p->cast_to<webrtc::RTCIceCandidatePairStats>();
      auto typ = [&](const webrtc::RTCStatsMember<std::string>& id) -> std::string {
        if (!id.is_defined()) return "";
        const auto* c = bericht.Get(*id);
        if (!c || (std::string_view(c->type()) != webrtc::RTCLocalIceCandidateStats::kType &&
                   std::string_view(c->type()) != webrtc::RTCRemoteIceCandidateStats::kType))
          return "";
        const auto& k = static_cast<const webrtc::RTCIceCandidateStats&>(*c);
        return k.candidate_type.is_defined() ? *k.candidate_type : "";
      };
      Paar ergebnis{typ(paar.local_candidate_id), typ(paar.remote_candidate_id)};
      if (!ergebnis.lokal.empty() && !ergebnis.entfernt.empty()) return ergebnis;
    }
    return Fehler("Es ist kein Kandidatenpaar gewählt.");
  }

  Zustand Stand() const override { return stand_.load(); }

  void Schliesse() override {
    if (geschlossen_.exchange(true)) return;
    reihe_.halte();
    std::vector<std::shared_ptr<kanal>> kanaele;
    {
      basis::Gesperrt l(m_);
      kanaele = kanaele_;
    }
    for (auto& k : kanaele) k->Schliesse();
    pc_->Close();
    stand_ = Zustand::Geschlossen;
  }

  // PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}

  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    {
      basis::Gesperrt l(m_);
      // Closed channels are forgotten here; they end on the connection's task, never on this
      // thread (a channel's end waits for its handler, which may be calling this thread).
      const auto zu = std::stable_partition(kanaele_.begin(), kanaele_.end(), [](const auto& k) {
        return k->Bereitschaft() != KanalZustand::Geschlossen;
      });
      if (zu != kanaele_.end()) {
        vergessen_.insert(vergessen_.end(), std::make_move_iterator(zu),
                          std::make_move_iterator(kanaele_.end()));
        kanaele_.erase(zu, kanaele_.end());
        reihe_.lege([this] {
          std::vector<std::shared_ptr<kanal>> weg;
          {
            basis::Gesperrt l(m_);
            weg.swap(vergessen_);
          }
        });
      }
      const std::string label = dc->label();
      // Closing ones count only towards the hard bound: a peer that closes a channel and opens
      // the next at once (or a burst the session is still closing) must not find them in the way.
      const auto lebend = [&](const auto& k) {
        return k->Bereitschaft() != KanalZustand::Schliesst;
      };
      const auto gleiche = std::count_if(kanaele_.begin(), kanaele_.end(), [&](const auto& k) {
        return k->Label() == label && lebend(k);
      });
      const auto offen = std::count_if(kanaele_.begin(), kanaele_.end(), lebend);
      if (gleiche >= static_cast<std::ptrdiff_t>(kKanaeleJeLabel) ||
          offen >= static_cast<std::ptrdiff_t>(kKanaeleMax) ||
          kanaele_.size() + vergessen_.size() >= kKanaeleHoechstens) {
        // A peer may open channels without end; each would cost a thread and memory here.
        if (!abgewiesen_)
          basis::Protokollf("Kanal %s: zu viele Kanäle, abgewiesen.", label.c_str());
        abgewiesen_ = true;
        dc->Close();
        return;
      }
    }
    auto k = std::make_shared<kanal>(s_, std::move(dc), grenze_, sctpDerVerbindung());
    {
      basis::Gesperrt l(m_);
      kanaele_.push_back(k);
    }
    lege([k](const VerbindungsHandler& h) {
      if (h.kanal) h.kanal(k);
    });
  }

  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    lege([](const VerbindungsHandler& h) {
      if (h.kandidatenEnde) h.kandidatenEnde();
    });
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    Kandidat k;
    c->ToString(&k.candidate);
    k.sdpMid = c->sdp_mid();
    k.sdpMLineIndex = static_cast<std::uint16_t>(c->sdp_mline_index());
    if (!c->candidate().username().empty()) k.usernameFragment = c->candidate().username();
    lege([k = std::move(k)](const VerbindungsHandler& h) {
      if (h.kandidat) h.kandidat(k);
    });
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    Zustand z = alsZustand(s);
    if (!geschlossen_) stand_ = z;
    lege([z](const VerbindungsHandler& h) {
      if (h.zustand) h.zustand(z);
    });
  }

 private:
  // What the stack read from the applied offer, on the signalling thread. A limit of 0 means
  // "any size" (RFC 8841); the stack then keeps its own, as do we.
  std::size_t grenzeDesAngebots() const {
    const auto* d = pc_->remote_description();
    const auto* sctp = d ? cricket::GetFirstSctpDataContentDescription(d->description()) : nullptr;
    if (!sctp || sctp->max_message_size() <= 0) return kNachrichtGrenze;
    return std::min(static_cast<std::size_t>(sctp->max_message_size()), kNachrichtGrenze);
  }

  // Signalling thread. The stack hands out its transport object; ours sits inside it.
  std::shared_ptr<sctpStand> sctpDerVerbindung() {
    if (sctp_) return sctp_;
    const auto t = pc_->GetSctpTransport();
    if (!t) return nullptr;
    sctp_ = s_->netz->BlockingCall([&]() -> std::shared_ptr<sctpStand> {
      const auto* innen = static_cast<webrtc::SctpTransport*>(t.get())->internal();
      return innen ? s_->verzeichnis->finde(innen) : nullptr;
    });
    return sctp_;
  }

  Ergebnis<void> warte(ergebnisFach<std::string>& fach, const char* vorsatz) {
    auto e = fach.warte();
    if (!e) return Fehler(std::string(vorsatz) + "keine Antwort des WebRTC-Stapels.");
    if (!e->empty()) return Fehler(vorsatz + *e);
    return {};
  }

  void lege(std::function<void(const VerbindungsHandler&)> f) {
    reihe_.lege([this, f = std::move(f)] {
      auto h = handler_.hole();
      if (h) f(*h);
    });
  }

  std::shared_ptr<stapel> s_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  handlerPlatz<VerbindungsHandler> handler_;
  std::atomic<Zustand> stand_{Zustand::Neu};
  std::atomic<bool> geschlossen_{false};
  // RFC 8841's value until an offer says otherwise.
  grenzeFach grenze_ = std::make_shared<std::atomic<std::size_t>>(kNachrichtGrenzeOhneAngabe);
  basis::Sperre m_;
  std::vector<std::shared_ptr<kanal>> kanaele_ GUARDED_BY(m_);
  std::vector<std::shared_ptr<kanal>> vergessen_ GUARDED_BY(m_);  // closed, to end on the task
  bool abgewiesen_ = false;                                       // signalling thread only
  std::shared_ptr<sctpStand> sctp_;                               // signalling thread only
  reihe reihe_;
};

class fabrik final : public Fabrik {
 public:
  explicit fabrik(std::shared_ptr<stapel> s) : s_(std::move(s)) {}
  Ergebnis<std::shared_ptr<Verbindung>> Neu(const Konfiguration& k) override {
    auto v = std::make_shared<verbindung>(s_);
    if (auto e = v->erzeuge(k); !e) return Fehler(e.fehler());
    return std::shared_ptr<Verbindung>(std::move(v));
  }

 private:
  std::shared_ptr<stapel> s_;
};

// UDP sockets with a larger receive buffer. At file speed the peer's packets come in bursts; with
// the system's default buffer (about 200 KiB, some 90 packets) a network thread that waits a
// few milliseconds for a core makes the kernel drop them, and SCTP then waits for its
// retransmission timer, for seconds at a time. The kernel caps the value at net.core.rmem_max.
class grosserEmpfang final : public ::rtc::BasicPacketSocketFactory {
 public:
  using BasicPacketSocketFactory::BasicPacketSocketFactory;
  ::rtc::AsyncPacketSocket* CreateUdpSocket(const ::rtc::SocketAddress& adresse, uint16_t von,
                                            uint16_t bis) override {
    auto* s = BasicPacketSocketFactory::CreateUdpSocket(adresse, von, bis);
    if (s) s->SetOption(::rtc::Socket::OPT_RCVBUF, kUdpEmpfangsPuffer);
    return s;
  }
};

std::uint32_t crc32c(std::span<const std::uint8_t> p) {
  return ::dcsctp::GenerateCrc32C({p.data(), p.size()});
}

// The transport's callbacks, passed on unchanged; the lifecycle of each message also goes to the
// association's counters (the transport asks for no lifecycle of its own).
class rueckruf final : public ::dcsctp::DcSctpSocketCallbacks {
 public:
  rueckruf(::dcsctp::DcSctpSocketCallbacks& r, std::shared_ptr<sctpStand> stand)
      : r_(r), stand_(std::move(stand)) {}

  ::dcsctp::SendPacketStatus SendPacketWithStatus(::rtc::ArrayView<const uint8_t> d) override {
    return r_.SendPacketWithStatus(d);
  }
  std::unique_ptr<::dcsctp::Timeout> CreateTimeout(
      webrtc::TaskQueueBase::DelayPrecision p) override {
    return r_.CreateTimeout(p);
  }
  ::dcsctp::TimeMs TimeMillis() override { return r_.TimeMillis(); }
  uint32_t GetRandomInt(uint32_t von, uint32_t bis) override { return r_.GetRandomInt(von, bis); }
  void OnMessageReceived(::dcsctp::DcSctpMessage m) override { r_.OnMessageReceived(std::move(m)); }
  void OnError(::dcsctp::ErrorKind e, absl::string_view t) override { r_.OnError(e, t); }
  void OnAborted(::dcsctp::ErrorKind e, absl::string_view t) override { r_.OnAborted(e, t); }
  void OnConnected() override { r_.OnConnected(); }
  void OnClosed() override { r_.OnClosed(); }
  void OnConnectionRestarted() override { r_.OnConnectionRestarted(); }
  void OnStreamsResetFailed(::rtc::ArrayView<const ::dcsctp::StreamID> s,
                            absl::string_view t) override {
    r_.OnStreamsResetFailed(s, t);
  }
  void OnStreamsResetPerformed(::rtc::ArrayView<const ::dcsctp::StreamID> s) override {
    r_.OnStreamsResetPerformed(s);
  }
  void OnIncomingStreamsReset(::rtc::ArrayView<const ::dcsctp::StreamID> s) override {
    r_.OnIncomingStreamsReset(s);
  }
  void OnBufferedAmountLow(::dcsctp::StreamID s) override { r_.OnBufferedAmountLow(s); }
  void OnTotalBufferedAmountLow() override { r_.OnTotalBufferedAmountLow(); }
  void OnLifecycleMessageFullySent(::dcsctp::LifecycleId id) override {
    r_.OnLifecycleMessageFullySent(id);
  }
  void OnLifecycleMessageExpired(::dcsctp::LifecycleId id, bool vielleicht) override {
    r_.OnLifecycleMessageExpired(id, vielleicht);
  }
  void OnLifecycleMessageDelivered(::dcsctp::LifecycleId id) override {
    stand_->geliefert(id);
    r_.OnLifecycleMessageDelivered(id);
  }
  void OnLifecycleEnd(::dcsctp::LifecycleId id) override {
    stand_->ende(id);
    r_.OnLifecycleEnd(id);
  }

 private:
  ::dcsctp::DcSctpSocketCallbacks& r_;
  const std::shared_ptr<sctpStand> stand_;
};

// The stack's SCTP socket with both windows bounded (see kSctpFenster): ours by its options, the
// peer's by lowering what the peer advertises before the stack reads it (a sender may always
// send less than the receiver allows). Every message carries a lifecycle of ours, so that the
// channels learn what the peer acknowledged.
class begrenzterSockel final : public ::dcsctp::DcSctpSocketInterface {
 public:
  begrenzterSockel(std::unique_ptr<rueckruf> r, std::unique_ptr<::dcsctp::DcSctpSocketInterface> s,
                   std::shared_ptr<sctpStand> stand)
      : r_(std::move(r)), s_(std::move(s)), stand_(std::move(stand)) {}

  void ReceivePacket(::rtc::ArrayView<const uint8_t> daten) override {
    const auto p =
        MitBegrenztemFenster({daten.data(), daten.size()}, kSctpFenster, kopie_, &crc32c);
    s_->ReceivePacket({p.data(), p.size()});
    stand_->aktualisiere(*s_);
  }
  void HandleTimeout(::dcsctp::TimeoutID t) override {
    s_->HandleTimeout(t);
    stand_->aktualisiere(*s_);
  }
  void Connect() override { s_->Connect(); }
  void RestoreFromState(const ::dcsctp::DcSctpSocketHandoverState& z) override {
    s_->RestoreFromState(z);
  }
  void Shutdown() override { s_->Shutdown(); }
  void Close() override { s_->Close(); }
  ::dcsctp::SocketState state() const override { return s_->state(); }
  const ::dcsctp::DcSctpOptions& options() const override { return s_->options(); }
  void SetMaxMessageSize(size_t n) override { s_->SetMaxMessageSize(n); }
  void SetStreamPriority(::dcsctp::StreamID id, ::dcsctp::StreamPriority p) override {
    s_->SetStreamPriority(id, p);
  }
  ::dcsctp::StreamPriority GetStreamPriority(::dcsctp::StreamID id) const override {
    return s_->GetStreamPriority(id);
  }
  ::dcsctp::SendStatus Send(::dcsctp::DcSctpMessage m, const ::dcsctp::SendOptions& o) override {
    auto mit = o;
    std::optional<::dcsctp::LifecycleId> id;
    if (!mit.lifecycle_id.IsSet()) {
      id = stand_->vorSenden(*m.stream_id(), m.payload().size());
      mit.lifecycle_id = *id;
    }
    const auto r = s_->Send(std::move(m), mit);
    if (r != ::dcsctp::SendStatus::kSuccess && id) stand_->abgelehnt(*id);
    stand_->aktualisiere(*s_);
    return r;
  }
  ::dcsctp::ResetStreamsStatus ResetStreams(
      ::rtc::ArrayView<const ::dcsctp::StreamID> ids) override {
    const auto r = s_->ResetStreams(ids);
    stand_->aktualisiere(*s_);
    return r;
  }
  size_t buffered_amount(::dcsctp::StreamID id) const override { return s_->buffered_amount(id); }
  size_t buffered_amount_low_threshold(::dcsctp::StreamID id) const override {
    return s_->buffered_amount_low_threshold(id);
  }
  void SetBufferedAmountLowThreshold(::dcsctp::StreamID id, size_t n) override {
    s_->SetBufferedAmountLowThreshold(id, n);
  }
  absl::optional<::dcsctp::Metrics> GetMetrics() const override { return s_->GetMetrics(); }
  ::dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override {
    return s_->GetHandoverReadiness();
  }
  absl::optional<::dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
    return s_->GetHandoverStateAndClose();
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Deprecated, but the transport may still ask.
  ::dcsctp::SctpImplementation peer_implementation() const override {
    return s_->peer_implementation();
  }
#pragma GCC diagnostic pop

 private:
  const std::unique_ptr<rueckruf> r_;  // outlives the socket that calls it
  const std::unique_ptr<::dcsctp::DcSctpSocketInterface> s_;
  const std::shared_ptr<sctpStand> stand_;
  std::vector<std::uint8_t> kopie_;  // the network thread's only
};

class begrenzteSockel final : public ::dcsctp::DcSctpSocketFactory {
 public:
  explicit begrenzteSockel(std::shared_ptr<sctpStand> stand) : stand_(std::move(stand)) {}
  std::unique_ptr<::dcsctp::DcSctpSocketInterface> Create(
      absl::string_view name, ::dcsctp::DcSctpSocketCallbacks& rueck,
      std::unique_ptr<::dcsctp::PacketObserver> beobachter,
      const ::dcsctp::DcSctpOptions& vorgabe) override {
    auto o = vorgabe;
    o.max_receiver_window_buffer_size = kSctpFenster;
    o.max_send_buffer_size = kSctpSendepuffer;
    // After a cut of the line the next retransmission comes within a second, not at a doubled
    // time-out seconds later. Without a limit of retransmissions: a cut of ten seconds would
    // otherwise end the association, while the connection's own time-outs judge the line.
    o.max_timer_backoff_duration = ::dcsctp::DurationMs(kSctpWiederholungMax);
    o.max_retransmissions = absl::nullopt;
    o.total_buffered_amount_low_threshold = kSctpSendepuffer - kSendepufferGrenze / 8;
    stand_->neuerSockel();
    auto r = std::make_unique<rueckruf>(rueck, stand_);
    auto s = DcSctpSocketFactory::Create(name, *r, std::move(beobachter), o);
    return std::make_unique<begrenzterSockel>(std::move(r), std::move(s), stand_);
  }

 private:
  const std::shared_ptr<sctpStand> stand_;
};

class sctpFabrik final : public ::webrtc::SctpTransportFactoryInterface {
 public:
  sctpFabrik(::rtc::Thread* netz, std::shared_ptr<sctpVerzeichnis> verzeichnis)
      : netz_(netz), verzeichnis_(std::move(verzeichnis)) {}
  std::unique_ptr<::cricket::SctpTransportInternal> CreateSctpTransport(
      ::rtc::PacketTransportInternal* transport) override {
    auto stand = std::make_shared<sctpStand>();
    std::unique_ptr<::cricket::SctpTransportInternal> t =
        std::make_unique<::webrtc::DcSctpTransport>(netz_, transport,
                                                    ::webrtc::Clock::GetRealTimeClock(),
                                                    std::make_unique<begrenzteSockel>(stand));
    verzeichnis_->trage(t.get(), std::move(stand));
    return t;
  }

 private:
  ::rtc::Thread* netz_;
  const std::shared_ptr<sctpVerzeichnis> verzeichnis_;
};

}  // namespace

Ergebnis<std::unique_ptr<Fabrik>> WebrtcFabrik() {
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_ERROR);
    ::rtc::InitializeSSL();
  });
  auto s = std::make_shared<stapel>();
  s->netz = ::rtc::Thread::CreateWithSocketServer();
  s->arbeit = ::rtc::Thread::Create();
  s->signal = ::rtc::Thread::Create();
  s->netz->SetName("qz-rtc-netz", nullptr);
  s->arbeit->SetName("qz-rtc-arbeit", nullptr);
  s->signal->SetName("qz-rtc-signal", nullptr);
  if (!s->netz->Start() || !s->arbeit->Start() || !s->signal->Start())
    return Fehler("Die WebRTC-Threads ließen sich nicht starten.");
  webrtc::PeerConnectionFactoryDependencies d;
  d.network_thread = s->netz.get();
  d.worker_thread = s->arbeit.get();
  d.signaling_thread = s->signal.get();
  d.packet_socket_factory = std::make_unique<grosserEmpfang>(s->netz->socketserver());
  d.sctp_factory = std::make_unique<sctpFabrik>(s->netz.get(), s->verzeichnis);
  d.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  d.call_factory = webrtc::CreateCallFactory();
  d.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(d.task_queue_factory.get());
  s->fabrik = webrtc::CreateModularPeerConnectionFactory(std::move(d));
  if (!s->fabrik) return Fehler("Die WebRTC-Fabrik ließ sich nicht anlegen.");
  return std::unique_ptr<Fabrik>(std::make_unique<fabrik>(std::move(s)));
}

}  // namespace quenza::rtc
