#pragma once
// The door through which the WebRTC stack's handlers reach the session: calls come in until the
// teardown closes it, and the teardown waits for the calls inside, so no handler reaches a
// session that is gone.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quenza::sitzung {

class Eintritt {
 public:
  // Runs f unless the door is closed.
  void betrete(const std::function<void()>& f) {
    {
      std::lock_guard l(m);
      if (zu) return;
      ++drinnen;
    }
    f();
    std::lock_guard l(m);
    if (--drinnen == 0) cv.notify_all();
  }
  // Closes the door and waits until no call is inside any more.
  void schliesse() {
    std::unique_lock l(m);
    zu = true;
    cv.wait(l, [&] { return drinnen == 0; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  int drinnen = 0;  // m
  bool zu = false;  // m
};

}  // namespace quenza::sitzung
