#pragma once
// The door through which the WebRTC stack's handlers reach the session: calls come in until the
// teardown closes it, and the teardown waits for the calls inside, so no handler reaches a
// session that is gone.
#include <functional>

#include "basis/sperre.h"

namespace quenza::sitzung {

class Eintritt {
 public:
  // Runs f unless the door is closed.
  void betrete(const std::function<void()>& f) {
    {
      basis::Gesperrt l(m);
      if (zu) return;
      ++drinnen;
    }
    f();
    basis::Gesperrt l(m);
    if (--drinnen == 0) cv.WeckeAlle();
  }
  // Closes the door and waits until no call is inside any more.
  void schliesse() {
    basis::Gesperrt l(m);
    zu = true;
    while (drinnen != 0) cv.Warte(l);
  }

 private:
  basis::Sperre m;
  basis::Bedingung cv;
  int drinnen GUARDED_BY(m) = 0;
  bool zu GUARDED_BY(m) = false;
};

}  // namespace quenza::sitzung
