#include "plattform/linux/desktop/busfaden.h"

#include <algorithm>
#include <future>

#include "plattform/linux/desktop/dbus_dienste.h"

namespace quenza::plattform::pruefung {

Busfaden::Busfaden(std::function<void()> auf, std::function<void()> ab) {
  std::promise<void> bereit;
  faden_ = std::thread([this, &bereit, auf = std::move(auf), ab = std::move(ab)] {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    schleife_ = g_main_loop_new(ctx_, FALSE);
    auf();
    bereit.set_value();
    g_main_loop_run(schleife_);
    ab();
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_loop_unref(schleife_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  });
  bereit.get_future().get();
}

Busfaden::~Busfaden() {
  g_main_context_invoke(
      ctx_,
      +[](gpointer s) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(s));
        return G_SOURCE_REMOVE;
      },
      schleife_);
  faden_.join();
}

GDBusConnection* VerbindeMitBus() {
  return EigeneBusverbindung(G_BUS_TYPE_SESSION).release();
}

std::string PortalAnfrage(const char* absender, const char* token) {
  std::string name = absender + 1;
  std::replace(name.begin(), name.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

void BesitzeName(GDBusConnection* c, const char* name) {
  // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

}  // namespace quenza::plattform::pruefung
