// Operations of the session whose flows are not wired in yet: each leaves this file for a file
// of its own (invitation, control channel, file transfer) when its flow arrives. Until then
// the actions that lead here are read and ignored.
#include <algorithm>

#include "sitzung/sitzung.h"

namespace quenza::sitzung {

void Sitzung::sendeDatei() {}
void Sitzung::beantworteDatei(bool) {}
void Sitzung::brichDateiAb() {}
void Sitzung::zeigeDatei(std::int64_t) {}

// The file transfer is not wired in yet: its control messages are dropped. The file channel is
// only remembered so that it closes with the connection.
void Sitzung::dateiSteuer(const std::string&) {}
void Sitzung::dateiKanalAuf(const std::shared_ptr<rtc::Verbindung>& p,
                            std::shared_ptr<rtc::Kanal> k) {
  std::lock_guard lk(mu);
  if (pc == p) dateiKanal = std::move(k);
}
void Sitzung::dateiVerbindungWeg() {}

}  // namespace quenza::sitzung
