/*
 * Starts a program with its output on a pipe, collects that output and returns it only after an
 * exit with status 0. FuehreAus reads until the pipe closes and then waits for the process,
 * looking at the context in both loops. If the context ends or the output grows too large, beende
 * kills and reaps the child before the error is returned.
 */
#include "hardware/programm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace quenza::hardware {

namespace {

// Slices in which a running program is checked against the context.
constexpr int kTaktMs = 20;

std::string name(const std::string& programm) {
  return "„" + programm + "“";
}

// SIGKILL cannot be caught, so the blocking wait is short. Waiting also reaps the child, which
// would otherwise remain a zombie.
void beende(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Call this only once the context has ended: anything but an explicit cancel is reported as a
// timeout.
basis::Fehlschlag abgebrochen(const basis::Kontext& ktx, const std::string& programm) {
  if (ktx.AusdruecklichAbgebrochen()) return basis::Fehler(name(programm) + " wurde abgebrochen.");
  return basis::Fehler(name(programm) + " brauchte zu lange und wurde beendet.");
}

}  // namespace

basis::Ergebnis<std::string> FuehreAus(const basis::Kontext& ktx, const std::string& programm,
                                       const std::vector<std::string>& argumente) {
  if (ktx.Abgebrochen()) return abgebrochen(ktx, programm);
  int rohr[2];
  // O_CLOEXEC keeps both ends out of programs started elsewhere at the same time. The copy made on
  // descriptor 1 does not inherit the flag and stays open in the child.
  if (::pipe2(rohr, O_CLOEXEC) != 0)
    return basis::Fehler(name(programm) + " ließ sich nicht starten: " + std::strerror(errno) +
                         ".");

  // The pointers borrow the callers' strings, and the list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programm.c_str()));
  for (const auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
  posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(e) below.
  const int e = ::posix_spawn(&pid, programm.c_str(), &aktionen, nullptr, argv.data(), environ);
  // The parent's write end has to be closed next, or read would never report the end of the
  // output.
  posix_spawn_file_actions_destroy(&aktionen);
  ::close(rohr[1]);
  if (e != 0) {
    ::close(rohr[0]);
    return basis::Fehler(name(programm) + " ließ sich nicht starten: " + std::strerror(e) + ".");
  }

  std::string ausgabe;
  char puffer[65536];
  bool offen = true;
  while (offen) {
    if (ktx.Abgebrochen()) {
      ::close(rohr[0]);
      beende(pid);
      return abgebrochen(ktx, programm);
    }
    pollfd p{rohr[0], POLLIN, 0};
    // The short timeout lets a silent program be cancelled too.
    const int r = ::poll(&p, 1, kTaktMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(rohr[0], puffer, sizeof puffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      offen = false;
      break;
    }
    ausgabe.append(puffer, static_cast<std::size_t>(n));
    if (ausgabe.size() > kHoechstAusgabe) {
      ::close(rohr[0]);
      beende(pid);
      return basis::Fehler(name(programm) + " lieferte mehr Daten als erwartet.");
    }
  }
  ::close(rohr[0]);

  // The output is complete; the program may still take a moment to end.
  int status = 0;
  // A program can close its output and keep running, so this wait must not block either.
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR)
      return basis::Fehler(name(programm) + " ließ sich nicht überwachen.");
    if (ktx.Abgebrochen()) {
      beende(pid);
      return abgebrochen(ktx, programm);
    }
    ::poll(nullptr, 0, kTaktMs);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ausgabe;
  if (WIFEXITED(status))
    return basis::Fehler(name(programm) + " endete mit dem Status " +
                         std::to_string(WEXITSTATUS(status)) + ".");
  return basis::Fehler(name(programm) + " wurde durch das Signal " +
                       std::to_string(WTERMSIG(status)) + " beendet.");
}

}  // namespace quenza::hardware
