#include "plattform/linux/desktop/wachsperre.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <unistd.h>

#include <atomic>
#include <chrono>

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

// The portal answers a failed Inhibit (KDE's without a power daemon) with a Response on the
// request; a granted one gets no answer. Listens on the thread's own context from before the
// call, so that a quick refusal is not missed.
class Ablehnung {
 public:
  Ablehnung(GDBusConnection* bus, const std::string& pfad)
      : bus_(bus), ctx_(g_main_context_new()), portal_(NamensBesitzer(bus, kPortal)) {
    g_main_context_push_thread_default(ctx_);
    abo_ = g_dbus_connection_signal_subscribe(
        bus_, portal_.empty() ? nullptr : portal_.c_str(), "org.freedesktop.portal.Request",
        "Response", pfad.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* werte, gpointer d) {
          auto& a = *static_cast<Ablehnung*>(d);
          if (g_variant_is_of_type(werte, G_VARIANT_TYPE("(ua{sv})")))
            g_variant_get(werte, "(u@a{sv})", &a.code_, nullptr);
          a.da_ = true;
        },
        this, nullptr);
  }
  ~Ablehnung() {
    g_dbus_connection_signal_unsubscribe(bus_, abo_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  Ablehnung(const Ablehnung&) = delete;
  Ablehnung& operator=(const Ablehnung&) = delete;

  // True when the portal refused within `frist`.
  bool kam(std::chrono::milliseconds frist) {
    bool um = false;
    GSource* q = g_timeout_source_new(static_cast<guint>(frist.count()));
    g_source_set_callback(
        q,
        +[](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          return G_SOURCE_REMOVE;
        },
        &um, nullptr);
    g_source_attach(q, ctx_);
    while (!da_ && !um) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(q);
    g_source_unref(q);
    return da_ && code_ != 0;
  }

 private:
  GDBusConnection* const bus_;
  GMainContext* const ctx_;
  const std::string portal_;
  guint abo_ = 0;
  bool da_ = false;
  guint32 code_ = 0;
};

void melde(const char* was, GError* e) {
  // A missing service is the normal case on many desktops, not worth a line.
  if (!e || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return;
  basis::Protokollf("Wachhalten über %s: %s", was, e->message);
}

}  // namespace

Wachsperre::Wachsperre(std::function<std::string()> fenster, std::chrono::milliseconds antwortFrist)
    : fenster_(std::move(fenster)), antwortFrist_(antwortFrist) {}

Wachsperre::~Wachsperre() {
  {
    basis::Gesperrt l(m_);
    ende_ = true;
  }
  cv_.WeckeAlle();
  if (faden_.joinable()) faden_.join();
}

void Wachsperre::Setze(bool an) {
  {
    basis::Gesperrt l(m_);
    if (soll_ == an) return;
    soll_ = an;
    if (!faden_.joinable()) faden_ = std::thread([this] { lauf(); });
  }
  cv_.WeckeAlle();
}

void Wachsperre::lauf() {
  bool ist = false;
  basis::Gesperrt l(m_);
  for (;;) {
    while (!ende_ && soll_ == ist) cv_.Warte(l);
    const bool ziel = soll_ && !ende_;
    const bool fertig = ende_;
    l.Loese();
    if (ziel != ist) {
      if (ziel) {
        halte();
      } else {
        lasse();
      }
      ist = ziel;
    }
    l.Nimm();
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
    std::string absender = g_dbus_connection_get_unique_name(sitzung.get());
    if (!absender.empty()) absender.erase(0, 1);
    for (char& c : absender)
      if (c == '.') c = '_';
    const std::string erwartet = std::string(kPortalPfad) + "/request/" + absender + "/" + token;
    Ablehnung ablehnung(sitzung.get(), erwartet);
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
      // The portal asks the desktop for both; nothing else is needed, unless the desktop
      // refuses (then the request is gone and the services below are asked).
      if (!anfrage_.empty() && !ablehnung.kam(antwortFrist_)) {
        bus_ = sitzung.release();
        basis::Gesperrt l(m_);
        haelt_ = true;
        return;
      }
      if (!anfrage_.empty()) basis::Protokoll("Wachhalten über das Portal: vom Desktop abgelehnt.");
      anfrage_.clear();
    }
    melde("das Portal", fehler.get());

    fehler.reset();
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
      basis::Gesperrt l(m_);
      haelt_ = true;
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
      gint32 index = -1;
      g_variant_get(r.get(), "(h)", &index);
      logindFd_ = g_unix_fd_list_get(liste.get(), index, nullptr);
      if (logindFd_ >= 0) {
        basis::Gesperrt l(m_);
        haelt_ = true;
      }
    } else {
      melde("logind", fehler.get());
    }
    g_dbus_connection_close_sync(system.get(), nullptr, nullptr);
  }
}

bool Wachsperre::Haelt() {
  basis::Gesperrt l(m_);
  return haelt_;
}

void Wachsperre::lasse() {
  {
    basis::Gesperrt l(m_);
    haelt_ = false;
  }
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
