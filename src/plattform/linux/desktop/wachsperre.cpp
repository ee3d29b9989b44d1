/*
 * Keeps the computer awake while asked to, on a thread of its own: Setze records a wish under m_,
 * and lauf brings the D-Bus side in line with it by calling halte or lasse outside the lock. halte
 * tries the portal first and stops there when it grants a request; otherwise it asks the screen
 * saver service and, whatever that answers, logind. What was obtained is kept in members that the
 * thread alone touches, and lasse uses them to give it back. The destructor sets ende_, which lauf
 * treats as a last wish to release.
 */
#include "plattform/linux/desktop/wachsperre.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

#include <atomic>

#include "basis/protokoll.h"
#include "plattform/linux/desktop/dbus_dienste.h"
#include "plattform/linux/desktop/gzeiger.h"

namespace quenza::plattform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPfad = "/org/freedesktop/portal/desktop";
constexpr const char* kSchoner = "org.freedesktop.ScreenSaver";
constexpr const char* kSchonerPfad = "/org/freedesktop/ScreenSaver";
// The portal's flags: suspend 4, idle 8.
constexpr guint32 kPortalSchlafUndLeerlauf = 4 | 8;
// The thread waits this long at most per call; the end of the program waits for the thread.
constexpr int kRufFristMs = 5000;

// e may be null, meaning the call succeeded; then there is nothing to report. The error stays the
// caller's to free.
void melde(const char* was, GError* e) {
  // A missing service is the normal case on many desktops, not worth a line.
  if (!e || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return;
  basis::Protokollf("Wachhalten über %s: %s", was, e->message);
}

}  // namespace

Wachsperre::Wachsperre(std::function<std::string()> fenster) : fenster_(std::move(fenster)) {}

// ende_ is set under m_, so lauf cannot miss it between checking its condition and going to sleep.
// The join then lasts until lauf has released what is held.
Wachsperre::~Wachsperre() {
  {
    std::lock_guard l(m_);
    ende_ = true;
  }
  cv_.notify_all();
  if (faden_.joinable()) faden_.join();
}

void Wachsperre::Setze(bool an) {
  {
    std::lock_guard l(m_);
    // soll_ starts out false, so a first wish of "off" starts no thread.
    if (soll_ == an) return;
    soll_ = an;
    if (!faden_.joinable()) faden_ = std::thread([this] { lauf(); });
  }
  cv_.notify_all();
}

void Wachsperre::lauf() {
  // ist is what the thread has carried out, soll_ the latest wish. Switching off and on again
  // during a slow halte leaves both true, and nothing more is sent.
  bool ist = false;
  std::unique_lock l(m_);
  for (;;) {
    cv_.wait(l, [&] { return ende_ || soll_ != ist; });
    const bool ziel = soll_ && !ende_;
    // Copied together with ziel: if ende_ is set while halte runs, this round still counts as
    // unfinished, and the next one releases the lock before returning.
    const bool fertig = ende_;
    l.unlock();
    if (ziel != ist) {
      if (ziel) {
        halte();
      } else {
        lasse();
      }
      ist = ziel;
    }
    l.lock();
    if (fertig) return;
  }
}

void Wachsperre::halte() {
  auto sitzung = EigeneBusverbindung(G_BUS_TYPE_SESSION);
  if (sitzung) {
    static std::atomic<unsigned> zaehler{0};
    const std::string token =
        "quenza_wach" + std::to_string(getpid()) + "_" + std::to_string(++zaehler);
    const std::string fenster = fenster_ ? fenster_() : std::string();
    GVariantBuilder optionen;
    g_variant_builder_init(&optionen, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&optionen, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&optionen, "{sv}", "reason", g_variant_new_string(kWachGrund));
    GError* e = nullptr;
    G<GVariant> r(g_dbus_connection_call_sync(
        sitzung.get(), kPortal, kPortalPfad, "org.freedesktop.portal.Inhibit", "Inhibit",
        g_variant_new("(sua{sv})", fenster.c_str(), kPortalSchlafUndLeerlauf, &optionen),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &e));
    G<GError> fehler(e);
    if (r) {
      const char* handle = nullptr;
      g_variant_get(r.get(), "(&o)", &handle);
      anfrage_ = handle ? handle : "";
      // The portal asks the desktop for both; nothing else is needed.
      if (!anfrage_.empty()) {
        bus_ = sitzung.release();
        return;
      }
    }
    melde("das Portal", fehler.get());

    fehler.reset();
    // GLib requires the error pointer to be null before the next call.
    e = nullptr;
    r.reset(g_dbus_connection_call_sync(sitzung.get(), kSchoner, kSchonerPfad, kSchoner, "Inhibit",
                                        g_variant_new("(ss)", kWachProgramm, kWachGrund),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kRufFristMs,
                                        nullptr, &e));
    fehler.reset(e);
    if (r) {
      g_variant_get(r.get(), "(u)", &schonerKeks_);
      schonerGehalten_ = true;
      bus_ = sitzung.release();
    } else {
      melde("den Bildschirmschoner", fehler.get());
    }
  }

  // Sleep and idle action of the system, as long as the descriptor stays open; it outlives the
  // connection.
  if (auto system = EigeneBusverbindung(G_BUS_TYPE_SYSTEM)) {
    GError* e = nullptr;
    GUnixFDList* aus = nullptr;
    G<GVariant> r(g_dbus_connection_call_with_unix_fd_list_sync(
        system.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", kWachProgramm, kWachGrund, "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &aus, nullptr, &e));
    G<GUnixFDList> liste(aus);
    G<GError> fehler(e);
    if (r && liste) {
      // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
      // returns a duplicate that lasse has to close, or -1 on failure, which is also the value for
      // nothing held.
      gint32 index = -1;
      g_variant_get(r.get(), "(h)", &index);
      logindFd_ = g_unix_fd_list_get(liste.get(), index, nullptr);
    } else {
      melde("logind", fehler.get());
    }
    g_dbus_connection_close_sync(system.get(), nullptr, nullptr);
  }
}

// Both releases need the connection, so it is closed last. NO_AUTO_START keeps a service that is
// gone from being started merely to release something it no longer holds.
void Wachsperre::lasse() {
  G<GDBusConnection> sitzung(bus_);
  bus_ = nullptr;
  if (!anfrage_.empty() && sitzung) {
    GError* e = nullptr;
    G<GVariant> r(g_dbus_connection_call_sync(
        sitzung.get(), kPortal, anfrage_.c_str(), "org.freedesktop.portal.Request", "Close",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRufFristMs, nullptr, &e));
    G<GError> fehler(e);
    melde("das Portal", e);
  }
  anfrage_.clear();
  if (schonerGehalten_ && sitzung) {
    GError* e = nullptr;
    G<GVariant> r(g_dbus_connection_call_sync(sitzung.get(), kSchoner, kSchonerPfad, kSchoner,
                                              "UnInhibit", g_variant_new("(u)", schonerKeks_),
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRufFristMs,
                                              nullptr, &e));
    G<GError> fehler(e);
    melde("den Bildschirmschoner", e);
  }
  schonerGehalten_ = false;
  if (logindFd_ >= 0) ::close(logindFd_);
  logindFd_ = -1;
  if (sitzung) g_dbus_connection_close_sync(sitzung.get(), nullptr, nullptr);
}

}  // namespace quenza::plattform
