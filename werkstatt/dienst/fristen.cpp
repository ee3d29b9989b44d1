/*
 * Runs httplib's connection handling over a stream that knows absolute deadlines.
 * process_and_close_socket waits for a request's first byte, sets both deadlines with neueAnfrage,
 * and lets process_request read through FristStrom; once the header is in, kopfGelesen switches
 * from the header deadline to the one for the whole request. One stream serves the whole
 * connection, since its buffer may already hold the start of the next request.
 */
#include "werkstatt/dienst/fristen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quenza::werkstatt {

namespace {

using Uhr = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Returns 1 when the socket is ready and 0 on time-out or error. A negative duration becomes 0,
// because poll would take a negative one as waiting forever.
int warte(socket_t s, short was, milliseconds d) {
  pollfd p{s, was, 0};
  const int ms = static_cast<int>(std::max<milliseconds::rep>(0, d.count()));
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  // Hang-up and error count as ready, so the recv or send that follows reports them instead of the
  // wait running out.
  return r > 0 && (p.revents & (was | POLLHUP | POLLERR)) ? 1 : 0;
}

void adresse(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// A socket whose reads end at the request's deadline, however slowly the bytes come.
class FristStrom : public httplib::Stream {
 public:
  FristStrom(socket_t s, milliseconds lesen, milliseconds schreiben)
      : s_(s), lesen_(lesen), schreiben_(schreiben) {}

  void neueAnfrage(Uhr::time_point kopfBis, Uhr::time_point bis) {
    kopfBis_ = kopfBis;
    bis_ = bis;
    imKopf_ = true;
  }
  void kopfGelesen() { imKopf_ = false; }

  // Buffered bytes have already left the socket, so poll alone would miss them.
  bool is_readable() const override { return anfang_ < ende_ || warte(s_, POLLIN, frist()) > 0; }
  bool is_writable() const override { return warte(s_, POLLOUT, schreiben_) > 0; }

  ssize_t read(char* ziel, size_t n) override {
    if (anfang_ == ende_) {
      const auto f = frist();
      // The deadline is checked just when the buffer is empty; bytes already received are still
      // handed out after it.
      if (f <= milliseconds(0) || warte(s_, POLLIN, f) <= 0) {
        versaeumt_ = true;
        return -1;
      }
      ssize_t r;
      do {
        r = ::recv(s_, puffer_.data(), puffer_.size(), 0);
      } while (r < 0 && errno == EINTR);
      // 0 means the peer closed and is passed on as such, without marking a missed deadline.
      if (r <= 0) return r;
      anfang_ = 0;
      ende_ = static_cast<std::size_t>(r);
    }
    const std::size_t k = std::min(n, ende_ - anfang_);
    std::memcpy(ziel, puffer_.data() + anfang_, k);
    anfang_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* p, size_t n) override {
    if (!is_writable()) return -1;
    ssize_t r;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the process. The count may be smaller than n.
      r = ::send(s_, p, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (::getpeername(s_, reinterpret_cast<sockaddr*>(&a), &l) == 0) adresse(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &l) == 0) adresse(a, ip, port);
  }
  socket_t socket() const override { return s_; }

  bool gepuffert() const { return anfang_ < ende_; }
  // A read ran out of time: the rest of the connection cannot be trusted to be a request.
  bool versaeumt() const { return versaeumt_; }

 private:
  // Time left for the next wait, at most the single-read time-out. With a 5000 ms header deadline
  // and 4900 ms gone, it is 100 ms even if lesen_ is 5000, so trickling bytes cannot extend the
  // total.
  milliseconds frist() const {
    const auto rest =
        std::chrono::duration_cast<milliseconds>((imKopf_ ? kopfBis_ : bis_) - Uhr::now());
    return std::clamp(rest, milliseconds(0), lesen_);
  }

  socket_t s_;
  milliseconds lesen_, schreiben_;
  Uhr::time_point kopfBis_{}, bis_{};
  bool imKopf_ = true;
  bool versaeumt_ = false;
  std::array<char, 4096> puffer_{};
  std::size_t anfang_ = 0, ende_ = 0;
};

// Joins httplib's split time-outs: 5 s and 500000 µs give 5500 ms.
milliseconds ms(time_t s, time_t us) {
  return milliseconds(s * 1000 + us / 1000);
}

}  // namespace

void FristServer::LangeWarteschlange() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

// An idle connection waits in short steps, so that stopping the server ends it at once.
bool FristServer::wartetAufAnfrage(socket_t sock) const {
  const auto bis = Uhr::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    const auto rest = std::chrono::duration_cast<milliseconds>(bis - Uhr::now());
    if (rest <= milliseconds(0)) return false;
    if (warte(sock, POLLIN, std::min(rest, milliseconds(100))) > 0) return true;
  }
  return false;
}

// The same keep-alive loop as httplib's own, around a stream with deadlines.
bool FristServer::process_and_close_socket(socket_t sock) {
  FristStrom strom(sock, ms(read_timeout_sec_, read_timeout_usec_),
                   ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  for (std::size_t rest = keep_alive_max_count_; rest > 0 && svr_sock_ != INVALID_SOCKET; --rest) {
    // After pipelined requests the next one may sit in the buffer with the socket silent; waiting
    // on the socket then would stall until the keep-alive time-out.
    if (!strom.gepuffert() && !wartetAufAnfrage(sock)) break;
    // Taken after the wait, so idle time between requests does not use up the next request's
    // deadlines.
    const auto jetzt = Uhr::now();
    strom.neueAnfrage(jetzt + fristen_.kopf, jetzt + fristen_.anfrage);
    bool geschlossen = false;
    // On the last permitted request the second argument is true, which tells httplib to close the
    // connection. httplib runs the callback once the header lines are parsed.
    ok = process_request(strom, rest == 1, geschlossen,
                         [&strom](httplib::Request&) { strom.kopfGelesen(); });
    // After a missed deadline the remaining bytes could belong to the unfinished request, so none
    // of them may be parsed as a new one.
    if (!ok || geschlossen || strom.versaeumt()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace quenza::werkstatt
