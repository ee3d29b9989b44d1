#pragma once
// The session's reports to the workshop service, one after another on a single task with a
// bounded queue: a service that holds its requests open must not collect a thread and a
// connection for every event the technician can cause.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "basis/aufgaben.h"

namespace quenza::sitzung {

class Ereignisreihe {
 public:
  using Sende = std::function<void(const basis::Kontext&)>;
  // Starts the sending task; false when none can run (the session is ending).
  using Starter = std::function<bool(std::function<void(const basis::Kontext&)>)>;

  // At most this many events of one kind wait; past it the oldest of that kind goes.
  static constexpr std::size_t kJeArt = 16;

  explicit Ereignisreihe(Starter starte) : starte_(std::move(starte)) {}

  // Queues one report of kind `art`; `sende` makes the request on the task.
  void lege(const std::string& art, Sende sende);
  // Events dropped so far because their kind had too many waiting.
  std::uint64_t Verworfen();

 private:
  struct eintrag {
    std::string art;
    Sende sende;
  };
  void lauf(const basis::Kontext& k);

  const Starter starte_;
  std::mutex m_;
  std::deque<eintrag> warte_;    // m_
  bool laeuft_ = false;          // m_: the task is running or about to
  bool gemeldet_ = false;        // m_: the dropping has been logged since the queue was empty
  std::uint64_t verworfen_ = 0;  // m_
};

}  // namespace quenza::sitzung
