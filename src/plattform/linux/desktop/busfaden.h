#pragma once
// For the desktop tests: stand-ins for desktop services on the private session bus, served by a
// GLib main loop on a thread of their own.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace quenza::plattform::pruefung {

class Busfaden {
 public:
  // `auf` runs on the thread before its loop (the constructor returns once it has), `ab` after the
  // loop has stopped; both with the thread's own context as its default.
  Busfaden(std::function<void()> auf, std::function<void()> ab);
  // Stops the loop, runs `ab`, finishes what `ab` left pending and joins the thread.
  ~Busfaden();
  Busfaden(const Busfaden&) = delete;
  Busfaden& operator=(const Busfaden&) = delete;

  GMainContext* Kontext() const { return ctx_; }

 private:
  void lauf(const std::function<void()>& auf, const std::function<void()>& ab);

  GMainContext* ctx_ = nullptr;
  GMainLoop* schleife_ = nullptr;
  std::thread faden_;
};

// A connection of its own to the session bus: each one is a peer with a name of its own.
GDBusConnection* VerbindeMitBus();
// The object path of the request a portal hands out for the caller `absender` (":1.42") and its
// `token`, as the portal documents it.
std::string PortalAnfrage(const char* absender, const char* token);
// Asks for `name` on `c`, without waiting in line where another peer holds it.
void BesitzeName(GDBusConnection* c, const char* name);

}  // namespace quenza::plattform::pruefung
