/*
 * Runs the Python test tools of the desktop fixture as child processes and supplies a base system
 * that answers with fixed values. `Werkzeug` starts a tool with a pipe on its standard input and
 * one on its output; a reader thread splits the output into lines, which the test queries under a
 * mutex. `ZeigerKnopfRadTaste` puts both ends together: it injects input through a `System` and
 * waits until the window's tool has printed the matching line. The destructor of `Werkzeug` ends
 * the child first and joins the reader after, because the reader stops only when the pipe closes.
 */
#pragma once
// For the Wayland desktop tests: the fixture's test tools as child processes, and the little
// the portal platform takes from its base.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plattform/linux/warte.h"
#include "plattform/system.h"

extern char** environ;

namespace quenza::plattform::pruefung {

// A test tool of the desktop fixture, its standard output read line by line; lines for its
// standard input go through `sage`.
class Werkzeug {
 public:
  explicit Werkzeug(std::vector<std::string> args) {
    int rohr[2], ein[2];
    // O_CLOEXEC keeps the raw pipe ends out of children; the two dup2 copies made below lose the
    // flag and stay open. A child holding the writing end of its own input would never see that
    // input end.
    if (pipe2(rohr, O_CLOEXEC) != 0) return;
    if (pipe2(ein, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, rohr[1], 1);
    posix_spawn_file_actions_adddup2(&a, ein[0], 0);
    // `argv` points into the strings of `args`, so the interpreter has to be inserted before the
    // pointers are taken.
    std::vector<char*> argv;
    args.insert(args.begin(), "/usr/bin/python3");
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &a, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&a);
    // With the child's ends closed here, the last writer goes away with the tool and `read` in the
    // reader thread returns 0.
    close(rohr[1]);
    close(ein[0]);
    fd_ = rohr[0];
    ein_ = ein[1];
    leser_ = std::thread([this] {
      // Holds the unfinished line between reads: "zei" and then "ger 320 200\n" become one entry.
      // Text without a closing newline is not stored.
      std::string rest;
      char b[512];
      for (;;) {
        const ssize_t n = read(fd_, b, sizeof b);
        if (n <= 0) break;
        rest.append(b, static_cast<std::size_t>(n));
        for (std::size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1)) {
          std::lock_guard g(mu_);
          zeilen_.push_back(rest.substr(0, p));
        }
      }
    });
  }
  void sage(const std::string& zeile) {
    const std::string z = zeile + "\n";
    if (ein_ >= 0 && write(ein_, z.data(), z.size()) != static_cast<ssize_t>(z.size())) return;
  }
  ~Werkzeug() {
    if (ein_ >= 0) close(ein_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ende();
    }
    if (leser_.joinable()) leser_.join();
    // Closed only after the join, since the reader thread still uses the descriptor until then.
    if (fd_ >= 0) close(fd_);
  }
  // The exit code, after waiting for the end.
  int ende() {
    // A second call finds no child and returns the stored code.
    if (pid_ <= 0) return code_;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Forgetting the reaped process keeps the destructor from signalling a number the system may
    // have given to another one.
    pid_ = -1;
    // A tool ended by a signal has no exit code and counts as -1.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  std::vector<std::string> zeilen() const {
    std::lock_guard g(mu_);
    return zeilen_;
  }
  bool hat(const std::string& zeile) const {
    std::lock_guard g(mu_);
    return std::find(zeilen_.begin(), zeilen_.end(), zeile) != zeilen_.end();
  }
  bool beginntMit(const std::string& anfang) const {
    std::lock_guard g(mu_);
    return std::any_of(zeilen_.begin(), zeilen_.end(),
                       [&](const std::string& z) { return z.starts_with(anfang); });
  }
  // Every "zeichen" line's text, in order.
  std::string getippt() const {
    std::lock_guard g(mu_);
    std::string t;
    for (const auto& z : zeilen_)
      if (z.starts_with("zeichen ")) t += z.substr(8);
    // "zeichen a" followed by "zeichen b" gives "ab"; the 8 is the length of the prefix with its
    // space.
    return t;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int ein_ = -1;
  int code_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> zeilen_;
  std::thread leser_;
};

// Only what the portal platform takes from its base.
class Grund final : public System {
 public:
  void Bewege(const std::string&, double, double) override {}
  basis::Ergebnis<std::vector<Bildschirm>> Bildschirme() override { return basis::Fehler("-"); }
  std::string Downloads() override { return "/tmp"; }
  void FrageBildschirm() override {}
  void FrageSteuern() override {}
  basis::Ergebnis<basis::JsonSortiert> Hardware() override { return basis::Fehler("-"); }
  basis::Ergebnis<void> Kombination(const std::string&) override { return basis::Fehler("-"); }
  void LasseAllesLos() override {}
  void Maus(const std::string&, int, bool, double, double) override {}
  std::string Name() override { return "linux"; }
  void OeffneEinstellungen(const std::string&) override {}
  void Rad(double, double) override {}
  std::string Rechnername() override { return "pruef"; }
  plattform::Rechte Rechte() override { return {true, true}; }
  basis::Ergebnis<void> SetzeZwischenablage(const std::string&) override { return {}; }
  basis::Ergebnis<std::unique_ptr<Aufnahme>> StarteAufnahme(const std::string&,
                                                            std::int64_t) override {
    return basis::Fehler("-");
  }
  void Taste(const std::string&, bool) override {}
  void Text(const std::string&, const std::function<bool()>&) override {}
  std::string Version() override { return "12"; }
  void WachHalten(bool) override {}
  bool Wach() override { return false; }
  basis::Ergebnis<std::optional<std::string>> WaehleDatei() override {
    // Success with an empty optional, which is distinct from a failed choice.
    return std::optional<std::string>();
  }
  void SchliesseWahl() override {}
  void ZeigeDatei(const std::string&) override {}
  Zeigerort Zeiger(const std::string&) override { return {}; }
  basis::Ergebnis<std::string> Zwischenablage() override { return std::string(); }
};

// The pointer, a click, a wheel step and a key reach the full-screen test window (fenster.py,
// 1280 x 800) on screen `id`; afterwards the window has typed "a".
inline void ZeigerKnopfRadTaste(System& sys, const std::string& id, Werkzeug& f) {
  // A quarter of 1280 x 800 is the 320 200 awaited below.
  sys.Bewege(id, 0.25, 0.25);
  EXPECT_TRUE(Warte([&] { return f.hat("zeiger 320 200"); }));
  sys.Maus(id, 0, true, 0.5, 0.5);
  sys.Maus(id, 0, false, 0.5, 0.5);
  EXPECT_TRUE(Warte([&] { return f.hat("knopf 1 hoch"); }));
  // Needs no wait of its own: the pointer is moved before the button, so this line is already
  // there once the release was read.
  EXPECT_TRUE(f.hat("zeiger 640 400"));
  sys.Rad(0, 50);
  EXPECT_TRUE(Warte([&] { return f.beginntMit("rad 0 1"); })) << "one step of the wheel";
  sys.Taste("KeyA", true);
  sys.Taste("KeyA", false);
  EXPECT_TRUE(Warte([&] { return f.hat("taste hoch 30 a"); }));
}

}  // namespace quenza::plattform::pruefung
