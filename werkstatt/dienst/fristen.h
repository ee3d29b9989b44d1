#pragma once
// An HTTP server whose requests must arrive within a bound: httplib's own read time-out holds
// for each single read, so a client that sends a header byte every few seconds kept a worker
// for as long as it liked (and 32 of them stopped the service).
#include <httplib.h>

#include <chrono>

namespace quenza::werkstatt {

struct Fristen {
  // From the first byte of a request to the end of its header lines.
  std::chrono::milliseconds kopf{5000};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds anfrage{60000};
};

class FristServer : public httplib::Server {
 public:
  explicit FristServer(Fristen f) : fristen_(f) {}
  // httplib listens with a backlog of 5: a burst of connections then waits for the clients'
  // SYN retries (1 s, 3 s) before the service even sees it. Call after binding.
  void LangeWarteschlange();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool wartetAufAnfrage(socket_t sock) const;
  Fristen fristen_;
};

}  // namespace quenza::werkstatt
