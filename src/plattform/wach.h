#pragma once
// The on/off bookkeeping of keeping the screen awake, apart from the system call that does it.
#include <functional>

#include "basis/sperre.h"

namespace quenza::plattform {

// Calls `schalte` only when the state really changes: the system's suspension may be counted,
// so a second "on" must not take a second one that a single "off" would leave behind.
class Wachschalter {
 public:
  explicit Wachschalter(std::function<void(bool)> schalte) : schalte_(std::move(schalte)) {}
  void setze(bool an);
  bool an();

 private:
  basis::Sperre mu_;  // serialises switching, which may come from any task
  bool an_ GUARDED_BY(mu_) = false;
  const std::function<void(bool)> schalte_;
};

}  // namespace quenza::plattform
