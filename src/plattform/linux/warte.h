#pragma once
// For the desktop tests: polls until a condition holds; the deadline only guards against a
// hanging test.
#include <chrono>
#include <functional>
#include <thread>

namespace quenza::plattform::pruefung {

inline bool Warte(const std::function<bool()>& bedingung,
                  std::chrono::steady_clock::duration frist = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  const auto ende = std::chrono::steady_clock::now() + frist;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace quenza::plattform::pruefung
