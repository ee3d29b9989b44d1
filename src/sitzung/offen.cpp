// Operations of the session whose flows are not wired in yet: each leaves this file for a file
// of its own (invitation, control channel, file transfer) when its flow arrives. Until then
// the actions that lead here are read and ignored.
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

void Sitzung::Link(const std::string&) {}
void Sitzung::Beende(const std::string&) {}
void Sitzung::pruefeRechte() {}
void Sitzung::lehneAb() {}
void Sitzung::chat(const std::string&) {}
void Sitzung::schalteSteuerung(bool) {}
void Sitzung::sendeZwischenablage() {}
void Sitzung::beantworteHardware(bool) {}
void Sitzung::sendeDatei() {}
void Sitzung::beantworteDatei(bool) {}
void Sitzung::brichDateiAb() {}
void Sitzung::zeigeDatei(std::int64_t) {}

}  // namespace quenza::sitzung
