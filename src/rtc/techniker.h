#pragma once
// Test only: the technician's side played with the raw WebRTC stack, as a browser would: it
// creates the four channels and the offer, takes our answer and trickled candidates.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace quenza::rtc::test {

struct Empfangen {
  std::string daten;
  bool binaer = false;
  std::uint64_t vorher = 0;  // bytes received on all channels before this message
};

class Techniker {
 public:
  Techniker();
  ~Techniker();

  // Creates steuer, eingabe, bild and datei (in this order), then the offer, set locally.
  Beschreibung Angebot();
  // One more channel, on the running connection.
  void OeffneKanal(const std::string& label);
  // Empty on success, else the stack's error.
  std::string SetzeAntwort(const Beschreibung& antwort);
  // Our candidates; held back until the answer is set, as a page would.
  void FuegeHinzu(const Kandidat& k);
  // Own candidates gathered since the last call.
  std::vector<Kandidat> NimmKandidaten();
  bool WarteAufOffen(const std::string& label, std::chrono::milliseconds frist);
  bool WarteAufZu(const std::string& label, std::chrono::milliseconds frist);
  bool Sende(const std::string& label, const std::string& daten, bool binaer);
  std::uint64_t Gepuffert(const std::string& label);
  std::vector<Empfangen> Nachrichten(const std::string& label);
  std::uint64_t Bytes(const std::string& label);  // received on that channel
  bool WarteAufBytes(const std::string& label, std::uint64_t n, std::chrono::milliseconds frist);
  // The largest SCTP receive window the peer has advertised so far, in bytes.
  std::uint32_t GroesstesFenster() const;
  // Stops and resumes the technician's network thread: no packet in or out meanwhile.
  void Friere();
  void Taue();
  void Schliesse();

 private:
  struct Impl;
  std::unique_ptr<Impl> i_;
};

}  // namespace quenza::rtc::test
