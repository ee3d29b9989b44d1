#pragma once
// What the session's parts (file transfer, input gate, screen stream) need from the session
// itself. Every call is made without holding a part's own lock: the session takes its `mu`.
#include <functional>
#include <optional>
#include <string>

#include "basis/aufgaben.h"
#include "basis/json.h"
#include "sitzung/ansicht.h"

namespace quenza::sitzung {

class Umfeld {
 public:
  // The one way to send on `steuer`; dropped when no channel is open.
  virtual void sendeSteuer(const basis::Json& nachricht) = 0;
  // A notice row for the customer.
  virtual void hinweis(const std::string& text) = 0;
  // Changes the view under the session's lock, then sends it.
  virtual void setze(const std::function<void(Ansicht&)>& f) = 0;
  // Shows a question to the customer; the technician's input pauses before it can be seen.
  virtual void stelleFrage(const std::function<void(Ansicht&)>& f) = 0;
  virtual bool istAktiv() = 0;
  // Brings the window to the front, at most once every few seconds.
  virtual void nachVornGedrosselt() = 0;
  // Runs f on a task the session's end cancels and waits for; false when it is ending.
  virtual bool starte(std::function<void(const basis::Kontext&)> f) = 0;
  // Reports an event to the workshop service on a task of its own (best effort).
  virtual void ereignis(const std::string& art, std::optional<basis::Json> details) = 0;

 protected:
  ~Umfeld() = default;
};

}  // namespace quenza::sitzung
