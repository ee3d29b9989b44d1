#pragma once
// One task that runs posted work strictly in order: the facade's way of handing events to
// the session without ever blocking the stack's threads.
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "basis/sperre.h"

namespace quenza::rtc {

class reihe {
 public:
  // Work waits until `starte`, so that nothing is lost before the handlers are set. The task's
  // thread exists only from `starte` on: an object nobody observes costs no thread.
  reihe();
  // Drops what is still waiting and ends the task; joins it unless called on the task itself.
  ~reihe();
  reihe(const reihe&) = delete;
  reihe& operator=(const reihe&) = delete;

  void lege(std::function<void()> f);
  // After `halte` it starts nothing. False when no thread could be started (logged): then
  // nothing of it ever runs, as after `halte`.
  bool starte();
  // From now on nothing more runs; work already running finishes.
  void halte();
  bool aufEigenemFaden() const { return std::this_thread::get_id() == faden_.get_id(); }
  // Waits until nothing waits and nothing runs (tests).
  void warteBisLeer();

 private:
  struct zustand {
    basis::Sperre m;
    basis::Bedingung cv;
    std::deque<std::function<void()>> arbeit GUARDED_BY(m);
    bool gestartet GUARDED_BY(m) = false;
    bool ende GUARDED_BY(m) = false;
    bool laeuft GUARDED_BY(m) = false;
  };
  static void schleife(std::shared_ptr<zustand> z);
  std::shared_ptr<zustand> z_;
  std::thread faden_;
};

}  // namespace quenza::rtc
