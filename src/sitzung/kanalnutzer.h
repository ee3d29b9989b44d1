#pragma once
// The part of the session that uses one data channel, chosen by the channel's label. The session
// numbers its peer connections: a part keeps a channel only while its connection is the current
// one, and lets go of it when that connection ends.
#include <cstdint>
#include <memory>
#include <string>

#include "rtc/rtc.h"

namespace quenza::sitzung {

class Kanalnutzer {
 public:
  // Before the channel is observed: settings of its own.
  virtual void vorbereite(rtc::Kanal&) {}
  // The channel of connection `nr` has opened while `nr` was the current connection.
  virtual void offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t nr) = 0;
  // Connection `nr` has ended: its channel is no longer used.
  virtual void zu(std::uint64_t /*nr*/) {}
  // One message, in the channel's order.
  virtual void nachricht(const std::string& /*daten*/, bool /*binaer*/) {}
  // The channel's send buffer fell to its low-water mark.
  virtual void wenig() {}

 protected:
  ~Kanalnutzer() = default;
};

// The channel of the current connection as a part keeps it (under the part's own lock).
struct Kanalplatz {
  std::shared_ptr<rtc::Kanal> kanal;
  std::uint64_t nr = 0;   // connection of `kanal`
  std::uint64_t weg = 0;  // newest connection that has ended

  // False when the channel's connection ended before the channel got here.
  bool offen(std::shared_ptr<rtc::Kanal> k, std::uint64_t n) {
    if (n <= weg) return false;
    kanal = std::move(k);
    nr = n;
    return true;
  }
  // False when the channel kept belongs to a newer connection than `n`.
  bool zu(std::uint64_t n) {
    if (n > weg) weg = n;
    if (kanal && nr > n) return false;
    kanal.reset();
    return true;
  }
};

}  // namespace quenza::sitzung
