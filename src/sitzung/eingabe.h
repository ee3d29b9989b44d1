#pragma once
// The input gate: the technician's mouse and keyboard from the `eingabe` channel, carried out
// only while the session allows it, and taken away at once when it no longer does (input in
// flight stops at its next step, everything held is let go).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plattform/system.h"
#include "sitzung/bildstrom.h"
#include "sitzung/kanalnutzer.h"
#include "sitzung/umfeld.h"

namespace quenza::sitzung {

class Eingabe final : public Kanalnutzer {
 public:
  // `erlaubt` reads the session's permission (control allowed, connected, no question open).
  Eingabe(plattform::System& sys, Umfeld& umfeld, Bildstrom& strom, std::function<bool()> erlaubt);
  Eingabe(const Eingabe&) = delete;
  Eingabe& operator=(const Eingabe&) = delete;

  void offen(std::shared_ptr<rtc::Kanal>, std::uint64_t) override {}
  void nachricht(const std::string& daten, bool binaer) override;

  // Takes input away: input in flight stops at its next step, `ansicht` changes the session so
  // that its permission fails, and then everything held is let go. Nothing is injected after it
  // returns until the permission is given again.
  void sperre(const std::function<void()>& ansicht);

 private:
  bool gilt(std::uint64_t stand);

  plattform::System& sys;
  Umfeld& umfeld;
  Bildstrom& strom;
  const std::function<bool()> erlaubt;

  std::mutex m;
  // m: grows with every withdrawal; an input message is carried out only while it still has the
  // value seen before its permission check.
  std::uint64_t stand = 0;
  int sperren = 0;  // m: withdrawals under way; input arriving meanwhile is dropped
  // Held while input is injected, and by `sperre` while it waits for that; never taken under `m`
  // or the session's `mu`.
  std::mutex schritt;
};

}  // namespace quenza::sitzung
