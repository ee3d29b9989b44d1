/*
 * Waits on a wake-up pipe and standard input until the pipe has a byte. Signals and BeendeKonsole
 * both end the loop by writing that byte, so the close callback runs on the loop's own thread and
 * not inside a signal handler. Input is cut into lines for the message callback.
 */
#include "app/konsole.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace quenza::app {

namespace {
// Written by the signal handler and by `BeendeKonsole`; the shell waits on the other end.
int wecker[2] = {-1, -1};

bool bereit() {
  // Made once, by whichever side comes first: a byte written before the loop starts stays in the
  // pipe and ends it at its first poll.
  static const bool ok = ::pipe2(wecker, O_CLOEXEC | O_NONBLOCK) == 0;
  return ok;
}

void beimSignal(int) {
  const char c = 1;
  const ssize_t n = ::write(wecker[1], &c, 1);
  (void)n;
}
}  // namespace

bool Zeilenleser::Lies(int fd) {
  char puffer[65536];
  const ssize_t n = ::read(fd, puffer, sizeof puffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) {
    if (!zeile_.empty()) gib();
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const char c = puffer[i];
    if (c == '\n') {
      gib();
    } else if (zeile_.size() < kGrenze) {
      zeile_.push_back(c);
    } else {
      zuLang_ = true;
    }
  }
  return true;
}

void Zeilenleser::gib() {
  if (!zeile_.empty() && zeile_.back() == '\r') zeile_.pop_back();
  // Kept aside because the line state is reset before this callback runs.
  const bool zuLang = zuLang_;
  if (!zuLang_ && !zeile_.empty() && nachricht_) nachricht_(std::move(zeile_));
  zeile_.clear();
  zuLang_ = false;
  if (zuLang && zuLangMelden_) zuLangMelden_();
}

void StarteKonsole(Rueckrufe r) {
  if (!bereit()) return;
  struct sigaction sa {};
  sa.sa_handler = beimSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  Zeilenleser zeilen(r.nachricht);
  pollfd p[2] = {{wecker[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    // A signal interrupts poll with EINTR; the next round finds its byte.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) break;
    // A closed or unreadable input leaves the shell running until it is asked to end.
    if (p[1].revents && !zeilen.Lies(p[1].fd)) p[1].fd = -1;
  }
  if (r.zu) r.zu();
}

void KonsolenJS(const std::string&) {}

void BeendeKonsole() {
  if (bereit()) beimSignal(0);
}

}  // namespace quenza::app
