#pragma once
// Keeps the desktop's screen from locking and the computer from sleeping, over D-Bus: the
// portal's Inhibit where the portal runs, else the screen saver service together with a logind
// inhibitor. Every one of them ends with our bus connection or our process, so nothing stays
// behind when the program is killed.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using GDBusConnection = struct _GDBusConnection;

namespace quenza::plattform {

inline constexpr const char* kWachProgramm = "Tandrel Quenza";
inline constexpr const char* kWachGrund = "Tandrel Quenza: Fernwartung aktiv";

class Wachsperre {
 public:
  // `fenster` names our window for the portal ("x11:1a00003"); empty when there is none.
  explicit Wachsperre(std::function<std::string()> fenster = {});
  // Releases what is held before it returns.
  ~Wachsperre();
  Wachsperre(const Wachsperre&) = delete;
  Wachsperre& operator=(const Wachsperre&) = delete;

  // Returns at once: a thread of its own follows the last wish, so a slow bus never holds up the
  // caller (the session switches this while it delivers a view).
  void Setze(bool an);

 private:
  void lauf();
  void halte();
  void lasse();

  const std::function<std::string()> fenster_;
  std::mutex m_;
  std::condition_variable cv_;
  bool soll_ = false;
  bool ende_ = false;
  std::thread faden_;  // started with the first wish

  // Used by the thread alone.
  // A connection of our own while the lock is on: what the services hold for us ends with it,
  // and the shared bus connection would end the whole program if the bus went away.
  GDBusConnection* bus_ = nullptr;
  std::string anfrage_;  // the portal's request handle
  unsigned schonerKeks_ = 0;
  bool schonerGehalten_ = false;
  int logindFd_ = -1;
};

}  // namespace quenza::plattform
