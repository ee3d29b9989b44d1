#include "app/konsole.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace quenza::app {

namespace {
// Written by the signal handler and by `BeendeKonsole`; the shell waits on the other end.
int wecker[2] = {-1, -1};

bool bereit() {
  static const bool ok = ::pipe2(wecker, O_CLOEXEC | O_NONBLOCK) == 0;
  return ok;
}

void beimSignal(int) {
  const char c = 1;
  const ssize_t n = ::write(wecker[1], &c, 1);
  (void)n;
}
}  // namespace

void StarteKonsole(std::string_view, Rueckrufe r) {
  if (!bereit()) return;
  struct sigaction sa {};
  sa.sa_handler = beimSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  pollfd p{wecker[0], POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  if (r.zu) r.zu();
}

void KonsolenJS(const std::string&) {}

void BeendeKonsole() {
  if (bereit()) beimSignal(0);
}

}  // namespace quenza::app
