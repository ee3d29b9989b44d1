#include "plattform/linux/wayland/wl_ablage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "basis/protokoll.h"

extern char** environ;

namespace quenza::plattform {

namespace {

constexpr const char* kLesefehler = "Die Zwischenablage des Desktops ließ sich nicht lesen.";
constexpr const char* kSetzfehler = "Die Zwischenablage des Desktops ließ sich nicht setzen.";
// A program that takes longer is ended: the desktop hangs, the session must not.
constexpr auto kFrist = std::chrono::seconds(3);
// More than this of the clipboard is not read (the session sends far less).
constexpr std::size_t kHoechstens = 4u << 20;
constexpr const char* kTextArt = "text/plain;charset=utf-8";

std::string finde(const char* name) {
  const char* pfad = std::getenv("PATH");
  std::string rest = pfad && *pfad ? pfad : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t a = 0; a <= rest.size();) {
    const std::size_t e = std::min(rest.find(':', a), rest.size());
    const std::string ordner = rest.substr(a, e - a);
    a = e + 1;
    if (ordner.empty() || ordner.front() != '/') continue;  // never relative to where we are
    const std::string p = ordner + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A reader that went away must not end the program with SIGPIPE: blocked for this thread while
// writing, and a SIGPIPE the write raised taken back.
ssize_t schreibe(int fd, const char* d, std::size_t n) {
  sigset_t nur, alt, schon;
  sigemptyset(&nur);
  sigaddset(&nur, SIGPIPE);
  sigpending(&schon);
  const bool war = sigismember(&schon, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &nur, &alt);
  const ssize_t r = ::write(fd, d, n);
  const int fehler = errno;
  if (r < 0 && fehler == EPIPE && !war) {
    const timespec sofort{0, 0};
    sigtimedwait(&nur, nullptr, &sofort);
  }
  pthread_sigmask(SIG_SETMASK, &alt, nullptr);
  errno = fehler;
  return r;
}

struct Lauf {
  bool ok = false;  // started and ended by itself
  int code = -1;
  std::string aus;
};

// Runs `argv` with `ein` on its standard input, reading its standard output when `lesen` (else
// it goes nowhere: wl-copy's server, forked off, would hold it open); ended after kFrist.
Lauf fuehreAus(std::vector<std::string> argv, const std::string& ein, bool lesen) {
  Lauf l;
  int zu[2], von[2];
  if (::pipe2(zu, O_CLOEXEC) != 0) return l;
  if (::pipe2(von, O_CLOEXEC) != 0) {
    ::close(zu[0]);
    ::close(zu[1]);
    return l;
  }
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, zu[0], 0);
  if (lesen)
    posix_spawn_file_actions_adddup2(&a, von[1], 1);
  else
    posix_spawn_file_actions_addopen(&a, 1, "/dev/null", O_WRONLY, 0);
  // wl-copy stays behind to serve the text: it must not hold our pipe's write end open.
  posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, args[0], &a, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&a);
  ::close(zu[0]);
  ::close(von[1]);
  if (r != 0) {
    ::close(zu[1]);
    ::close(von[0]);
    return l;
  }
  const auto ende = std::chrono::steady_clock::now() + kFrist;
  std::size_t geschrieben = 0;
  // Our end only: the program's standard input stays blocking.
  ::fcntl(zu[1], F_SETFL, ::fcntl(zu[1], F_GETFL) | O_NONBLOCK);
  if (ein.empty()) {
    ::close(zu[1]);
    zu[1] = -1;
  }
  bool offen = lesen, ueberzeit = false;
  while (offen || zu[1] >= 0) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          ende - std::chrono::steady_clock::now())
                          .count();
    if (rest <= 0) {
      ueberzeit = true;
      break;
    }
    pollfd p[2] = {{offen ? von[0] : -1, POLLIN, 0}, {zu[1], POLLOUT, 0}};
    if (::poll(p, 2, static_cast<int>(rest)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (zu[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = schreibe(zu[1], ein.data() + geschrieben, ein.size() - geschrieben);
      if (n > 0) geschrieben += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || geschrieben == ein.size()) {
        ::close(zu[1]);
        zu[1] = -1;
      }
    }
    if (offen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char b[65536];
      const ssize_t n = ::read(von[0], b, sizeof b);
      if (n > 0 && l.aus.size() < kHoechstens)
        l.aus.append(
            b, std::min<std::size_t>(static_cast<std::size_t>(n), kHoechstens - l.aus.size()));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) offen = false;
    }
  }
  if (zu[1] >= 0) ::close(zu[1]);
  ::close(von[0]);
  if (ueberzeit) ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!ueberzeit && std::chrono::steady_clock::now() >= ende) {
      ueberzeit = true;
      ::kill(pid, SIGKILL);
    }
    ::usleep(2000);
  }
  l.ok = !ueberzeit && WIFEXITED(status);
  l.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return l;
}

}  // namespace

std::unique_ptr<WlAblage> WlAblage::Oeffne(bool angeboten) {
  if (!angeboten) return nullptr;
  std::string kopiere = finde("wl-copy"), hole = finde("wl-paste");
  if (kopiere.empty() || hole.empty()) {
    basis::Protokoll("Zwischenablage: wl-clipboard fehlt (wl-copy, wl-paste).");
    return nullptr;
  }
  return std::unique_ptr<WlAblage>(new WlAblage(std::move(kopiere), std::move(hole)));
}

basis::Ergebnis<std::string> WlAblage::Lies() {
  // Only text: another type (an image) is no text to send.
  Lauf l = fuehreAus({hole_, "--no-newline", "--type", "text"}, {}, true);
  if (l.ok && l.code == 0) return std::move(l.aus);
  // wl-paste ends with 1 when nothing (or nothing of that type) is copied.
  if (l.ok && l.code == 1) return std::string();
  basis::Protokollf("wl-paste: Code %d", l.code);
  return basis::Fehler(kLesefehler);
}

basis::Ergebnis<void> WlAblage::Setze(const std::string& text) {
  // The text goes through standard input, never as an argument.
  Lauf l = fuehreAus({kopiere_, "--type", kTextArt}, text, false);
  if (l.ok && l.code == 0) return {};
  basis::Protokollf("wl-copy: Code %d", l.code);
  return basis::Fehler(kSetzfehler);
}

}  // namespace quenza::plattform
