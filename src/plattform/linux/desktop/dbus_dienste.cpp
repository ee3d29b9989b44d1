#include "plattform/linux/desktop/dbus_dienste.h"

#include <gio/gio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <filesystem>
#include <memory>

#include "basis/protokoll.h"
#include "plattform/linux/desktop/gzeiger.h"

namespace quenza::plattform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPfad = "/org/freedesktop/portal/desktop";
constexpr int kRufFristMs = 10000;

G<GDBusConnection> sitzungsbus() {
  GError* e = nullptr;
  G<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (e) g_error_free(e);
  return bus;
}

// A request object path is named after our connection and a token of ours, so the answer can
// be listened for before the request is made.
std::string anfragePfad(GDBusConnection* bus, const std::string& token) {
  std::string absender = g_dbus_connection_get_unique_name(bus);
  if (!absender.empty() && absender.front() == ':') absender.erase(0, 1);
  for (char& c : absender)
    if (c == '.') c = '_';
  return std::string(kPortalPfad) + "/request/" + absender + "/" + token;
}

struct Warten {
  GDBusConnection* bus = nullptr;
  bool fertig = false;
  std::optional<std::string> pfad;
};

void beiAntwort(GDBusConnection*, const gchar* absender, const gchar*, const gchar*, const gchar*,
                GVariant* werte, gpointer daten) {
  auto& w = *static_cast<Warten*>(daten);
  // Only the portal itself answers; anyone else on the bus could send this signal too.
  if (!absender || NamensBesitzer(w.bus, kPortal) != absender) return;
  guint32 code = 2;
  GVariant* ergebnis = nullptr;
  g_variant_get(werte, "(u@a{sv})", &code, &ergebnis);
  G<GVariant> e(ergebnis);
  w.fertig = true;
  if (code != 0 || !ergebnis) return;
  const gchar** uris = nullptr;
  if (!g_variant_lookup(ergebnis, "uris", "^a&s", &uris) || !uris) return;
  if (uris[0]) {
    G<gchar> pfad(g_filename_from_uri(uris[0], nullptr, nullptr));
    if (pfad) w.pfad = pfad.get();
  }
  g_free(uris);
}

void beiVerschwunden(GDBusConnection*, const gchar*, gpointer daten) {
  static_cast<Warten*>(daten)->fertig = true;
}

}  // namespace

bool Dateiwahl::zu() {
  std::lock_guard l(m_);
  return zu_;
}

void Dateiwahl::Schliesse() {
  std::lock_guard l(m_);
  if (!laeuft_) return;
  zu_ = true;
  if (ctx_) g_main_context_wakeup(ctx_);
  if (kind_ > 0) ::kill(kind_, SIGTERM);
}

basis::Ergebnis<std::optional<std::string>> Dateiwahl::Waehle() {
  {
    std::lock_guard l(m_);
    if (laeuft_) return std::optional<std::string>();
    laeuft_ = true;
    zu_ = false;
  }
  std::optional<std::string> wahl;
  bool gefragt = false;
  if (auto bus = sitzungsbus()) gefragt = perPortal(bus.get(), wahl) != Portal::Fehlt;
  bool fehlt = false;
  if (!gefragt && !zu()) {
    G<gchar> zenity(g_find_program_in_path("zenity"));
    fehlt = !zenity;
    if (zenity) wahl = perZenity(zenity.get());
  }
  std::lock_guard l(m_);
  laeuft_ = false;
  if (zu_) return std::optional<std::string>();
  if (fehlt) return basis::Fehler(kKeineWahl);
  return wahl;
}

Dateiwahl::Portal Dateiwahl::perPortal(GDBusConnection* bus, std::optional<std::string>& wahl) {
  static std::atomic<unsigned> zaehler{0};
  const std::string token = "quenza" + std::to_string(getpid()) + "_" + std::to_string(++zaehler);
  std::string pfad = anfragePfad(bus, token);

  // Signals are delivered in the thread-default context of the subscriber: a context of our
  // own, so that waiting here runs nobody else's sources.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  Warten w;
  w.bus = bus;
  const auto abonniere = [&](const std::string& p) {
    return g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request",
                                              "Response", p.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, beiAntwort, &w, nullptr);
  };
  guint abo = abonniere(pfad);
  {
    std::lock_guard l(m_);
    ctx_ = ctx;
  }

  GVariantBuilder optionen;
  g_variant_builder_init(&optionen, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&optionen, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&optionen, "{sv}", "accept_label", g_variant_new_string(kWahlKnopf));
  g_variant_builder_add(&optionen, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&optionen, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  const std::string fenster = fenster_ ? fenster_() : std::string();
  GError* e = nullptr;
  G<GVariant> r;
  if (zu())
    g_variant_builder_clear(&optionen);
  else
    r.reset(g_dbus_connection_call_sync(
        bus, kPortal, kPortalPfad, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", fenster.c_str(), kWahlText, &optionen), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &e));
  G<GError> fehler(e);

  Portal aus = Portal::Fehlt;
  if (r) {
    const char* handle = nullptr;
    g_variant_get(r.get(), "(&o)", &handle);
    // Older portals ignore the token and name the request themselves.
    if (handle && pfad != handle) {
      g_dbus_connection_signal_unsubscribe(bus, abo);
      pfad = handle;
      abo = abonniere(pfad);
    }
    const guint wache = g_bus_watch_name_on_connection(bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       nullptr, beiVerschwunden, &w, nullptr);
    while (!w.fertig && !zu()) g_main_context_iteration(ctx, TRUE);
    g_bus_unwatch_name(wache);
    if (!w.fertig) {
      // Closed from our side: the portal takes its dialog down.
      GError* ze = nullptr;
      G<GVariant> z(g_dbus_connection_call_sync(
          bus, kPortal, pfad.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
          G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &ze));
      G<GError> zfehler(ze);
    }
    wahl = w.pfad;
    aus = wahl ? Portal::Gewaehlt : Portal::Nichts;
  } else if (fehler) {
    basis::Protokollf("Dateiauswahl über das Portal: %s", fehler->message);
  }
  {
    std::lock_guard l(m_);
    ctx_ = nullptr;
  }
  g_dbus_connection_signal_unsubscribe(bus, abo);
  // Pending unsubscribe notifications are dispatched to this context: let them run.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return aus;
}

std::optional<std::string> Dateiwahl::perZenity(gchar* programm) {
  const std::string titel = std::string("--title=") + kWahlText;
  gchar* argv[] = {programm, const_cast<gchar*>("--file-selection"),
                   const_cast<gchar*>(titel.c_str()), nullptr};
  GPid kind = 0;
  gint ausFd = -1;
  GError* e = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &kind, nullptr, &ausFd, nullptr, &e)) {
    G<GError> fehler(e);
    return std::nullopt;
  }
  {
    std::lock_guard l(m_);
    kind_ = kind;
    if (zu_) ::kill(kind, SIGTERM);
  }
  std::string pfad;
  char puffer[4096];
  for (;;) {
    const ssize_t n = ::read(ausFd, puffer, sizeof puffer);
    if (n > 0) {
      if (pfad.size() < 65536) pfad.append(puffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(ausFd);
  {
    // Forgotten before it is reaped, so that no kill can reach a reused process id.
    std::lock_guard l(m_);
    kind_ = 0;
  }
  int status = 0;
  while (::waitpid(kind, &status, 0) < 0 && errno == EINTR) {
  }
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  while (!pfad.empty() && (pfad.back() == '\n' || pfad.back() == '\r')) pfad.pop_back();
  std::error_code fc;
  if (pfad.empty() || !std::filesystem::is_regular_file(pfad, fc)) return std::nullopt;
  return pfad;
}

void ZeigeDateiAmDesktop(const std::string& pfad) {
  G<gchar> uri(g_filename_to_uri(pfad.c_str(), nullptr, nullptr));
  if (!uri) return;
  if (auto bus = sitzungsbus()) {
    const gchar* uris[] = {uri.get(), nullptr};
    GError* e = nullptr;
    G<GVariant> r(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &e));
    G<GError> fehler(e);
    if (r) return;
  }
  // Without a file manager service the folder alone; an absolute path cannot pass as an option.
  const std::string ordner = std::filesystem::path(pfad).parent_path().string();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(ordner.c_str()), nullptr};
  GError* e = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &e)) {
    basis::Protokollf("Ordner lässt sich nicht zeigen: %s", e ? e->message : "");
    if (e) g_error_free(e);
  }
}

G<GDBusConnection> EigeneBusverbindung(GBusType art) {
  G<gchar> adresse(g_dbus_address_get_for_bus_sync(art, nullptr, nullptr));
  if (!adresse) return nullptr;
  GError* e = nullptr;
  G<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
      adresse.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e));
  G<GError> fehler(e);
  if (c) g_dbus_connection_set_exit_on_close(c.get(), FALSE);
  return c;
}

std::string NamensBesitzer(GDBusConnection* bus, const char* name) {
  GError* e = nullptr;
  G<GVariant> r(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &e));
  G<GError> fehler(e);
  if (!r) return {};
  const char* s = nullptr;
  g_variant_get(r.get(), "(&s)", &s);
  return s ? s : "";
}

}  // namespace quenza::plattform
