#include "plattform/linux/dbus_dienste.h"

#include <gio/gio.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "basis/protokoll.h"

namespace quenza::plattform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPfad = "/org/freedesktop/portal/desktop";
// Limits single bus calls to ten seconds; the wait for the user's choice has no limit.
constexpr int kRufFristMs = 10000;

struct GFrei {
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(gchar* s) const { g_free(s); }
};
template <class T>
using G = std::unique_ptr<T, GFrei>;

G<GDBusConnection> sitzungsbus() {
  GError* e = nullptr;
  G<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (e) g_error_free(e);
  return bus;
}

std::string besitzer(GDBusConnection* bus, const char* name) {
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

// A request object path is named after our connection and a token of ours, so the answer can
// be listened for before the request is made.
std::string anfragePfad(GDBusConnection* bus, const std::string& token) {
  std::string absender = g_dbus_connection_get_unique_name(bus);
  // A unique name such as ":1.42" turns into "1_42", since colons and dots are not allowed in an
  // object path.
  if (!absender.empty() && absender.front() == ':') absender.erase(0, 1);
  for (char& c : absender)
    if (c == '.') c = '_';
  return std::string(kPortalPfad) + "/request/" + absender + "/" + token;
}

// Shared by the waiting loop in `perPortal` and its signal callbacks. It needs no lock, because
// the callbacks run only while that loop iterates its own context.
struct Warten {
  GDBusConnection* bus = nullptr;
  bool fertig = false;
  std::optional<std::string> pfad;
};

void beiAntwort(GDBusConnection*, const gchar* absender, const gchar*, const gchar*, const gchar*,
                GVariant* werte, gpointer daten) {
  auto& w = *static_cast<Warten*>(daten);
  // Only the portal itself answers; anyone else on the bus could send this signal too.
  if (!absender || besitzer(w.bus, kPortal) != absender) return;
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

// When the portal leaves the bus no answer can come any more, so the wait ends without a choice.
void beiVerschwunden(GDBusConnection*, const gchar*, gpointer daten) {
  static_cast<Warten*>(daten)->fertig = true;
}

enum class Portal { Gewaehlt, Nichts, Fehlt };

Portal perPortal(GDBusConnection* bus, std::optional<std::string>& wahl) {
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

  GVariantBuilder optionen;
  g_variant_builder_init(&optionen, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&optionen, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&optionen, "{sv}", "accept_label", g_variant_new_string(kWahlKnopf));
  g_variant_builder_add(&optionen, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&optionen, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  GError* e = nullptr;
  G<GVariant> r(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPfad, "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ssa{sv})", "", kWahlText, &optionen), G_VARIANT_TYPE("(o)"),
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
    while (!w.fertig) g_main_context_iteration(ctx, TRUE);
    g_bus_unwatch_name(wache);
    wahl = w.pfad;
    aus = wahl ? Portal::Gewaehlt : Portal::Nichts;
  } else if (fehler) {
    basis::Protokollf("Dateiauswahl über das Portal: %s", fehler->message);
  }
  g_dbus_connection_signal_unsubscribe(bus, abo);
  // Pending unsubscribe notifications are dispatched to this context: let them run.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return aus;
}

std::optional<std::string> perZenity() {
  G<gchar> programm(g_find_program_in_path("zenity"));
  if (!programm) return std::nullopt;
  const std::string titel = std::string("--title=") + kWahlText;
  gchar* argv[] = {programm.get(), const_cast<gchar*>("--file-selection"),
                   const_cast<gchar*>(titel.c_str()), nullptr};
  gchar* aus = nullptr;
  gint status = 0;
  GError* e = nullptr;
  const bool lief = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                 nullptr, &aus, nullptr, &status, &e);
  G<gchar> text(aus);
  G<GError> fehler(e);
  if (!lief || !g_spawn_check_wait_status(status, nullptr) || !text) return std::nullopt;
  std::string pfad = text.get();
  while (!pfad.empty() && (pfad.back() == '\n' || pfad.back() == '\r')) pfad.pop_back();
  std::error_code fc;
  if (pfad.empty() || !std::filesystem::is_regular_file(pfad, fc)) return std::nullopt;
  return pfad;
}

}  // namespace

std::optional<std::string> WaehleDateiAmDesktop() {
  if (auto bus = sitzungsbus()) {
    std::optional<std::string> wahl;
    if (perPortal(bus.get(), wahl) != Portal::Fehlt) return wahl;
  }
  return perZenity();
}

void ZeigeDateiAmDesktop(const std::string& pfad) {
  // Needs an absolute path; for a relative one the conversion gives null and nothing is shown.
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
  // No child handle is asked for, so GLib takes care of reaping the process and nobody here waits
  // for it.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &e)) {
    basis::Protokollf("Ordner lässt sich nicht zeigen: %s", e ? e->message : "");
    if (e) g_error_free(e);
  }
}

}  // namespace quenza::plattform
