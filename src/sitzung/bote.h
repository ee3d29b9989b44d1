#pragma once
// Hands views to a slow sink (serialising, logging, the page) on a thread of its own, so the
// thread that changed the session (a channel's, say) never waits for it. Only the newest view
// not yet handed over is kept: each view is complete and the page redraws from it, so a view
// that a newer one has overtaken need not go out at all.
#include <optional>
#include <thread>

#include "basis/sperre.h"
#include "sitzung/sitzung.h"

namespace quenza::sitzung {

class Bote {
 public:
  explicit Bote(ZeigeFunktion senke);
  // Hands over the view still waiting, then ends the thread.
  ~Bote();
  Bote(const Bote&) = delete;
  Bote& operator=(const Bote&) = delete;

  // Returns at once; the sink gets this view or a newer one.
  void operator()(const Ansicht& a);

 private:
  void schleife();

  const ZeigeFunktion senke_;
  basis::Sperre m_;
  basis::Bedingung cv_;
  std::optional<Ansicht> naechste_ GUARDED_BY(m_);
  bool ende_ GUARDED_BY(m_) = false;
  std::thread faden_;
};

}  // namespace quenza::sitzung
