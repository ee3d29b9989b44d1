/*
 * Plays the offering side of a connection on a real libwebrtc stack. The public methods run on the
 * caller's thread, while the stack's callbacks store what they get in Impl under its lock `m` and
 * wake `cv`, where the waiting methods check their condition again. Angebot comes first, then
 * SetzeAntwort; remote candidates may arrive before the answer and are queued until then. The
 * peer's largest window takes a way of its own: nested SCTP factories carry a shared atomic down
 * to a packet observer, which needs no lock.
 */
#include "rtc/techniker.h"

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/sctp_transport_factory_interface.h>
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <net/dcsctp/public/packet_observer.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/clock.h>

#include <atomic>
#include <map>
#include <span>
#include <stdexcept>

#include "basis/sperre.h"
#include "rtc/sctp.h"

namespace quenza::rtc::test {
namespace {

const char* const kLabels[] = {"steuer", "eingabe", "bild", "datei"};

// Its fields are guarded by the technician's lock `m` points to (which the analysis cannot name).
struct kanalBeob : webrtc::DataChannelObserver {
  // Lock and condition belong to Impl and serve all channels, so a wait for one label also wakes
  // on events of the others and has to test its own condition again.
  basis::Sperre* m;
  basis::Bedingung* cv;
  // Points to Impl's total over all channels, so that a message can record what came before it on
  // any of them.
  std::uint64_t* alle = nullptr;  // *m
  // Holds no reference; the one in `kanaele` under the same label keeps the channel alive.
  webrtc::DataChannelInterface* dc = nullptr;
  // A copy of the channel's state, so that waiting callers can read it under the lock without a
  // hop to the signalling thread.
  webrtc::DataChannelInterface::DataState stand = webrtc::DataChannelInterface::kConnecting;
  std::vector<Empfangen> nachrichten;
  std::uint64_t bytes = 0;
  void OnStateChange() override {
    basis::Gesperrt l(*m);
    stand = dc->state();
    cv->WeckeAlle();
  }
  // The message stores the total before its own bytes are added: messages of 10 and 5 bytes get 0
  // and 10, and the total ends at 15. Both counters also grow for messages that are not kept, so
  // `vorher` may jump by more than the stored messages explain.
  void OnMessage(const webrtc::DataBuffer& b) override {
    basis::Gesperrt l(*m);
    bytes += b.data.size();
    // Large bulk transfers only count bytes; the tests read the small messages.
    if (b.data.size() <= 2 * 1024 * 1024 && nachrichten.size() < 100000)
      nachrichten.push_back(
          {std::string(reinterpret_cast<const char*>(b.data.data()), b.data.size()), b.binary,
           *alle});
    *alle += b.data.size();
    cv->WeckeAlle();
  }
};

// The largest receive window (a_rwnd) the peer advertises in its INIT, INIT ACK and SACK chunks,
// read from the SCTP packets as the stack receives them.
class fensterBeob final : public dcsctp::PacketObserver {
 public:
  explicit fensterBeob(std::shared_ptr<std::atomic<std::uint32_t>> groesstes)
      : groesstes_(std::move(groesstes)) {}
  void OnSentPacket(dcsctp::TimeMs, ::rtc::ArrayView<const uint8_t>) override {}
  void OnReceivedPacket(dcsctp::TimeMs, ::rtc::ArrayView<const uint8_t> p) override {
    const std::span<const std::uint8_t> paket(p.data(), p.size());
    for (const std::size_t i : SctpFensterStellen(paket)) {
      const std::uint32_t w = SctpWort(paket, i);
      // Raises the shared maximum without a lock. A failed exchange reloads `alt`, so the loop
      // ends when our value is in or a larger one is there: windows of 5000 and then 3000 leave
      // 5000.
      std::uint32_t alt = groesstes_->load();
      while (w > alt && !groesstes_->compare_exchange_weak(alt, w)) {
      }
    }
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> groesstes_;
};

// Puts a fensterBeob into each socket it creates, in place of the observer the transport passes,
// which is dropped. Options and callbacks go through unchanged.
class beobachteteSockel final : public dcsctp::DcSctpSocketFactory {
 public:
  explicit beobachteteSockel(std::shared_ptr<std::atomic<std::uint32_t>> g) : g_(std::move(g)) {}
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view name,
                                                        dcsctp::DcSctpSocketCallbacks& rueck,
                                                        std::unique_ptr<dcsctp::PacketObserver>,
                                                        const dcsctp::DcSctpOptions& o) override {
    return DcSctpSocketFactory::Create(name, rueck, std::make_unique<fensterBeob>(g_), o);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> g_;
};

// The hook by which the counter gets into the stack: the transport is the ordinary dcSCTP one,
// only its socket factory is ours. All transports made here share one counter, so the maximum
// spans them.
class sctpFabrik final : public webrtc::SctpTransportFactoryInterface {
 public:
  sctpFabrik(::rtc::Thread* netz, std::shared_ptr<std::atomic<std::uint32_t>> g)
      : netz_(netz), g_(std::move(g)) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      ::rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(netz_, transport,
                                                     webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<beobachteteSockel>(g_));
  }

 private:
  ::rtc::Thread* netz_;
  std::shared_ptr<std::atomic<std::uint32_t>> g_;
};

// Turns both outcomes of setting a description into one call of `f`: an empty string for success,
// else the error's message.
template <class F>
class sdpBeob : public webrtc::SetSessionDescriptionObserver {
 public:
  explicit sdpBeob(F f) : f_(std::move(f)) {}
  void OnSuccess() override { f_(std::string()); }
  void OnFailure(webrtc::RTCError e) override { f_(std::string(e.message())); }

 private:
  F f_;
};

}  // namespace

// Serves as observer of the connection and of the offer's creation. The stack gets it as a plain
// pointer, so it must live until `pc` is released.
struct Techniker::Impl : webrtc::PeerConnectionObserver, webrtc::CreateSessionDescriptionObserver {
  // Declared before the factory and the connection, hence destroyed after them. This order counts
  // when the constructor throws and ~Techniker does not run.
  std::unique_ptr<::rtc::Thread> netz, arbeit, signal;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> fabrik;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  basis::Sperre m;
  basis::Bedingung cv;
  // OeffneKanal fills this map and `beob` together under the same label; the lookups with `at`
  // throw for a label that was never opened.
  std::map<std::string, ::rtc::scoped_refptr<webrtc::DataChannelInterface>> kanaele GUARDED_BY(m);
  std::map<std::string, std::unique_ptr<kanalBeob>> beob GUARDED_BY(m);
  std::uint64_t alle GUARDED_BY(m) = 0;  // received on every channel
  std::vector<Kandidat> kandidaten GUARDED_BY(m);
  std::vector<Kandidat> zurueck GUARDED_BY(m);  // ours, before the answer
  bool antwortDa GUARDED_BY(m) = false;
  // Has no value until the stack has reported on the offer, which is what Angebot waits for.
  std::optional<std::string> sdp GUARDED_BY(m);  // created offer
  bool gefroren GUARDED_BY(m) = false;
  std::shared_ptr<std::atomic<std::uint32_t>> fenster =
      std::make_shared<std::atomic<std::uint32_t>>(0);

  // CreateSessionDescriptionObserver is ref-counted; we own it ourselves.
  void AddRef() const override {}
  ::rtc::RefCountReleaseStatus Release() const override {
    // Tells the stack that references remain, so that it never takes the object for released; the
    // unique_ptr in Techniker alone deletes it.
    return ::rtc::RefCountReleaseStatus::kOtherRefsRemained;
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // Channels the peer opens get no observer; only those from OeffneKanal are tracked.
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // The candidate is the stack's and valid only during the call, so its parts are copied out
  // before the lock is taken.
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    Kandidat k;
    c->ToString(&k.candidate);
    k.sdpMid = c->sdp_mid();
    k.sdpMLineIndex = static_cast<std::uint16_t>(c->sdp_mline_index());
    k.usernameFragment = c->candidate().username();
    basis::Gesperrt l(m);
    kandidaten.push_back(std::move(k));
  }
  // The text is taken first, because SetLocalDescription takes ownership of `d`. Angebot is woken
  // last, so the local description has been requested before the caller can come back with an
  // answer.
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
    std::string s;
    d->ToString(&s);
    pc->SetLocalDescription(
        new ::rtc::RefCountedObject<sdpBeob<std::function<void(std::string)>>>([](std::string) {}),
        d);
    basis::Gesperrt l(m);
    sdp = s;
    cv.WeckeAlle();
  }
  void OnFailure(webrtc::RTCError e) override {
    basis::Gesperrt l(m);
    // A value is set on failure too, since Angebot waits for one without a time limit.
    sdp = "";
    cv.WeckeAlle();
    (void)e;
  }

  // Needs `pc`. A missing line index counts as 0, and a candidate that does not parse is dropped
  // silently.
  void fuegeHinzu(const Kandidat& k) {
    std::unique_ptr<webrtc::IceCandidateInterface> c(webrtc::CreateIceCandidate(
        k.sdpMid.value_or(""), k.sdpMLineIndex.value_or(0), k.candidate, nullptr));
    if (c) pc->AddIceCandidate(c.get());
  }
};

Techniker::Techniker() : i_(std::make_unique<Impl>()) {
  // Only the network thread needs a socket server, as it does the socket I/O; the other two just
  // run tasks.
  i_->netz = ::rtc::Thread::CreateWithSocketServer();
  i_->arbeit = ::rtc::Thread::Create();
  i_->signal = ::rtc::Thread::Create();
  i_->netz->Start();
  i_->arbeit->Start();
  i_->signal->Start();
  webrtc::PeerConnectionFactoryDependencies d;
  // The factory gets plain pointers to the threads, so they must be running now and must outlive
  // it.
  d.network_thread = i_->netz.get();
  d.worker_thread = i_->arbeit.get();
  d.signaling_thread = i_->signal.get();
  d.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  d.call_factory = webrtc::CreateCallFactory();
  d.sctp_factory = std::make_unique<sctpFabrik>(i_->netz.get(), i_->fenster);
  i_->fabrik = webrtc::CreateModularPeerConnectionFactory(std::move(d));
  webrtc::PeerConnectionInterface::RTCConfiguration c;
  auto pc =
      i_->fabrik->CreatePeerConnectionOrError(c, webrtc::PeerConnectionDependencies(i_.get()));
  if (!pc.ok()) throw std::runtime_error("Techniker: keine Verbindung");
  i_->pc = pc.MoveValue();
}

Techniker::~Techniker() {
  // Must come first: closing the connection and stopping the threads both need the network thread,
  // which would otherwise stay parked in Friere's task.
  Taue();
  Schliesse();
  {
    basis::Gesperrt l(i_->m);
    for (auto& eintrag : i_->kanaele)
      i_->signal->BlockingCall([&] { eintrag.second->UnregisterObserver(); });
    i_->kanaele.clear();
  }
  // Connection and factory go while the threads still run, because their release is carried out on
  // the signalling thread. Afterwards no callback can reach Impl.
  i_->pc = nullptr;
  i_->fabrik = nullptr;
  i_->signal->Stop();
  i_->arbeit->Stop();
  i_->netz->Stop();
}

void Techniker::OeffneKanal(const std::string& label) {
  webrtc::DataChannelInit init;
  auto dc = i_->pc->CreateDataChannelOrError(label, &init);
  if (!dc.ok()) throw std::runtime_error("Techniker: kein Kanal");
  auto b = std::make_unique<kanalBeob>();
  b->m = &i_->m;
  b->cv = &i_->cv;
  b->alle = &i_->alle;
  b->dc = dc.value().get();
  // On an open connection the channel may have opened, or even closed, before the observer is
  // in place: take the state it has now, on the thread that reports its changes.
  i_->signal->BlockingCall([&] {
    dc.value()->RegisterObserver(b.get());
    basis::Gesperrt l(i_->m);
    b->stand = dc.value()->state();
  });
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> alt;
  {
    // `alt` holds its own reference, so the old channel lives until its observer is unregistered,
    // even though the lock is given back in between.
    basis::Gesperrt l(i_->m);
    if (auto e = i_->kanaele.find(label); e != i_->kanaele.end()) alt = e->second;
  }
  // A second channel of a label takes its place here; the first one's observer goes with it.
  if (alt) i_->signal->BlockingCall([&] { alt->UnregisterObserver(); });
  // Replacing the `beob` entry destroys the old observer, which is why it was unregistered before.
  // Events of the new channel since its registration are already in `b`, so entering it only now
  // loses none.
  basis::Gesperrt l(i_->m);
  i_->kanaele[label] = dc.MoveValue();
  i_->beob[label] = std::move(b);
}

void Techniker::SchliesseKanal(const std::string& label) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    basis::Gesperrt l(i_->m);
    dc = i_->kanaele.at(label);
  }
  // Called without the lock: closing reports through OnStateChange, which takes `m` on the
  // signalling thread while this thread waits for it.
  i_->signal->BlockingCall([&] { dc->Close(); });
}

Beschreibung Techniker::Angebot() {
  // The channels come before the offer, because the stack describes a data section only if a
  // channel exists.
  for (const char* label : kLabels) OeffneKanal(label);
  // The result arrives in Impl's OnSuccess or OnFailure on the signalling thread. `sdp` is not
  // cleared afterwards, so Angebot is meant for one call per object.
  i_->pc->CreateOffer(i_.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  basis::Gesperrt l(i_->m);
  while (!i_->sdp) i_->cv.Warte(l);
  return Beschreibung{"offer", *i_->sdp};
}

std::string Techniker::SetzeAntwort(const Beschreibung& antwort) {
  auto d = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, antwort.sdp);
  if (!d) return "kein SDP";
  // Lock, condition and result are locals that the callback `f` refers to. The function therefore
  // waits without a time limit: it must not return before the callback has run.
  basis::Sperre m;
  basis::Bedingung cv;
  std::optional<std::string> ergebnis;  // m
  auto f = [&](std::string e) {
    basis::Gesperrt l(m);
    ergebnis = std::move(e);
    cv.WeckeAlle();
  };
  ::rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> obs(
      new ::rtc::RefCountedObject<sdpBeob<decltype(f)>>(f));
  // Ownership of the description passes to the stack with this call.
  i_->pc->SetRemoteDescription(obs.get(), d.release());
  {
    basis::Gesperrt l(m);
    while (!ergebnis) cv.Warte(l);
  }
  std::vector<Kandidat> zurueck;
  {
    basis::Gesperrt l(i_->m);
    // Flag and swap share one lock with the test in FuegeHinzu: a candidate coming in at the same
    // time is either in the list taken here or sees the flag and goes straight to the stack. None
    // is left behind.
    i_->antwortDa = true;
    zurueck.swap(i_->zurueck);
  }
  // Done without the lock, as adding a candidate hops to the signalling thread, whose callbacks
  // take it.
  for (const auto& k : zurueck) i_->fuegeHinzu(k);
  return *ergebnis;
}

void Techniker::FuegeHinzu(const Kandidat& k) {
  {
    basis::Gesperrt l(i_->m);
    if (!i_->antwortDa) {
      i_->zurueck.push_back(k);
      return;
    }
  }
  i_->fuegeHinzu(k);
}

std::vector<Kandidat> Techniker::NimmKandidaten() {
  basis::Gesperrt l(i_->m);
  // Leaves an empty list behind, so each candidate is handed out once.
  return std::exchange(i_->kandidaten, {});
}

// The deadline is fixed once, so wake-ups for other channels do not prolong it. At the time-out
// the state is read once more, since the change may have come together with the deadline. The
// observer is looked up each time because OeffneKanal may replace it during the wait.
bool Techniker::WarteAufOffen(const std::string& label, std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(i_->m);
  while (i_->beob.at(label)->stand != webrtc::DataChannelInterface::kOpen)
    if (!i_->cv.WarteBis(l, bis))
      return i_->beob.at(label)->stand == webrtc::DataChannelInterface::kOpen;
  return true;
}

bool Techniker::WarteAufZu(const std::string& label, std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(i_->m);
  // A channel in its closing handshake (kClosing) does not count yet.
  while (i_->beob.at(label)->stand != webrtc::DataChannelInterface::kClosed)
    if (!i_->cv.WarteBis(l, bis))
      return i_->beob.at(label)->stand == webrtc::DataChannelInterface::kClosed;
  return true;
}

bool Techniker::Sende(const std::string& label, const std::string& daten, bool binaer) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    basis::Gesperrt l(i_->m);
    // Takes a reference under the lock and sends without it, so the channel survives a replacement
    // meanwhile and callbacks are not held up.
    dc = i_->kanaele.at(label);
  }
  return dc->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(daten.data(), daten.size()), binaer));
}

std::uint64_t Techniker::Gepuffert(const std::string& label) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    basis::Gesperrt l(i_->m);
    dc = i_->kanaele.at(label);
  }
  // Counts the channel's own queue only; bytes already handed to the SCTP socket are no longer in
  // it.
  return dc->buffered_amount();
}

std::vector<Empfangen> Techniker::Nachrichten(const std::string& label) {
  basis::Gesperrt l(i_->m);
  // Returns a copy, since OnMessage may append to the list as soon as the lock is free.
  return i_->beob.at(label)->nachrichten;
}

std::uint64_t Techniker::Bytes(const std::string& label) {
  basis::Gesperrt l(i_->m);
  // Counts since the label's latest OeffneKanal, as a new channel brings a new observer.
  return i_->beob.at(label)->bytes;
}

bool Techniker::WarteAufBytes(const std::string& label, std::uint64_t n,
                              std::chrono::milliseconds frist) {
  const auto bis = std::chrono::steady_clock::now() + frist;
  basis::Gesperrt l(i_->m);
  // `n` is a minimum, not an exact count: with 1000 wanted, messages of 600 and 700 bytes end the
  // wait at 1300.
  while (i_->beob.at(label)->bytes < n)
    if (!i_->cv.WarteBis(l, bis)) return i_->beob.at(label)->bytes >= n;
  return true;
}

void Techniker::Friere() {
  {
    basis::Gesperrt l(i_->m);
    // One parked task is enough to hold the thread.
    if (i_->gefroren) return;
    i_->gefroren = true;
  }
  // The task blocks the network thread from within. Waiting on `cv` gives the lock back, so Taue
  // and the callbacks can still take it. The freeze begins only when the thread reaches this task;
  // work queued earlier still runs.
  i_->netz->PostTask([i = i_.get()] {
    basis::Gesperrt l(i->m);
    while (i->gefroren) i->cv.Warte(l);
  });
}

void Techniker::Taue() {
  basis::Gesperrt l(i_->m);
  // Without a freeze this changes nothing, so the destructor can call it in any case.
  i_->gefroren = false;
  i_->cv.WeckeAlle();
}

void Techniker::Schliesse() {
  // May run twice, as the destructor calls it again; closing a closed connection has no effect.
  if (i_->pc) i_->pc->Close();
}

std::uint32_t Techniker::GroesstesFenster() const {
  // Needs no lock, as the network thread writes the atomic; 0 until a window has been seen.
  return i_->fenster->load();
}

}  // namespace quenza::rtc::test
