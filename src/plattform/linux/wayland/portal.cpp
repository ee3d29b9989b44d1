/*
 * Obtains screen sharing and, if wanted, remote control from the desktop portal over D-Bus, and
 * sends input through the granted session. Fordere leaves a wish for a single thread, lauf, which
 * serves it through erfuelle and versuche: create a session, select devices and sources, start it,
 * publish the result. stand_, sitzung_, bus_, wunsch_ and ende_ are shared with the callers'
 * threads under mu_. Portal signals arrive through the thread's own GMainContext, so waiting for
 * them means iterating that context. Input and OeffnePipewire run on the caller's thread and use
 * the published session.
 */
#include "plattform/linux/wayland/portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "basis/protokoll.h"
#include "plattform/linux/desktop/dbus_dienste.h"
#include "plattform/linux/desktop/gzeiger.h"

namespace quenza::plattform {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPfad = "/org/freedesktop/portal/desktop";
constexpr const char* kRD = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSC = "org.freedesktop.portal.ScreenCast";
// Bounds a single D-Bus call. The customer may take longer over a dialog, because its outcome
// comes as a separate signal that frage awaits without a deadline.
constexpr int kRufFristMs = 10000;
// An input call that takes longer is given up (the desktop hangs): the next one goes on.
constexpr int kEingabeFristMs = 2000;
// Portal values.
constexpr guint32 kTastatur = 1, kZeigegeraet = 2;
constexpr guint32 kMonitor = 1;
constexpr guint32 kZeigerVersteckt = 1, kZeigerEingebrannt = 2, kZeigerDaten = 4;
constexpr guint32 kBleibtBisWiderruf = 2;
constexpr guint32 kShiftL = 0xffe1;
// Mutter creates its virtual keyboard and pointer at their first event and the focused client
// binds them only afterwards: that first event is lost, so a harmless one goes first and is
// given this long.
constexpr guint kErsteTasteMs = 250;
// xdg-desktop-portal-gnome may crash and is started again by the bus at the next call; while it
// comes up, the portal answers "No such interface …ScreenCast". A failed request waits this long
// and is tried once more.
constexpr auto kNochmalNach = std::chrono::seconds(1);

// A property of the portal; nothing when the interface is not there.
std::optional<guint32> eigenschaft(GDBusConnection* bus, const char* schnittstelle,
                                   const char* name) {
  GError* e = nullptr;
  G<GVariant> r(g_dbus_connection_call_sync(
      bus, kPortal, kPortalPfad, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", schnittstelle, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kRufFristMs, nullptr, &e));
  // Takes ownership only after the call, since e is not filled before.
  G<GError> fehler(e);
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  // Get wraps the value in a variant; this unwraps it and hands us a reference, which wert
  // releases.
  g_variant_get(r.get(), "(v)", &v);
  G<GVariant> wert(v);
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v);
}

// The portal builds request paths from the caller's unique name without the colon and with
// underscores for dots: ":1.42" becomes "1_42".
std::string absenderTeil(GDBusConnection* bus) {
  std::string s = g_dbus_connection_get_unique_name(bus);
  if (!s.empty() && s.front() == ':') s.erase(0, 1);
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

// Gives a name that is unique on this connection and valid as part of an object path: art "r" in
// process 4711 gives "quenzar4711_1" first, then "_2" at the end. The counter is shared by all
// kinds and is atomic.
std::string neuesZeichen(const char* art) {
  static std::atomic<unsigned> zaehler{0};
  return std::string("quenza") + art + std::to_string(getpid()) + "_" + std::to_string(++zaehler);
}

// An empty result means no token: no path, no readable file, an empty first line, or a line that
// is too long or holds a space or a character outside printable ASCII. versuche then leaves
// restore_token out.
std::string liesToken(const std::string& datei) {
  if (datei.empty()) return {};
  std::ifstream f(datei, std::ios::binary);
  std::string t;
  std::getline(f, t);
  // A token is a short printable word (a UUID on GNOME); anything else is not ours.
  if (t.size() > 200) return {};
  for (char c : t)
    if (c <= ' ' || c > '~') return {};
  return t;
}

void schreibeToken(const std::string& datei, const std::string& token) {
  if (datei.empty()) return;
  std::error_code f;
  const auto ordner = std::filesystem::path(datei).parent_path();
  std::filesystem::create_directories(ordner, f);
  ::chmod(ordner.c_str(), 0700);
  // O_NOFOLLOW refuses a symbolic link in place of the file. The mode given here counts only when
  // the file is created, hence the fchmod after it for one that already exists.
  const int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const std::string zeile = token + "\n";
  const ssize_t n = ::write(fd, zeile.data(), zeile.size());
  (void)n;  // best effort: without it the customer sees the dialog once more
  ::close(fd);
}

// Waits for the Response of one request object; runs the thread's context meanwhile.
struct Antwort {
  std::string portal;  // the portal's unique name: nobody else may answer
  bool da = false;
  // 0 is success and 1 a refusal by the customer; starting at 2 makes an answer that never came
  // count as failed.
  guint32 code = 2;
  G<GVariant> werte;
};

// Runs on the portal thread while frage iterates the context. Signals from other senders, a second
// answer and a body of the wrong type are dropped; in the last case da stays false and the wait
// goes on.
void beiAntwort(GDBusConnection*, const gchar* absender, const gchar*, const gchar*, const gchar*,
                GVariant* parameter, gpointer daten) {
  auto& a = *static_cast<Antwort*>(daten);
  if (!absender || a.portal != absender || a.da) return;
  if (!g_variant_is_of_type(parameter, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* w = nullptr;
  // "@a{sv}" takes the dictionary as a whole with its own reference, so the values outlive the
  // signal.
  g_variant_get(parameter, "(u@a{sv})", &a.code, &w);
  a.werte.reset(w);
  a.da = true;
}

// The portal left the bus, perhaps by a crash, so no answer will come. Without this, frage would
// wait until the Portal object is destroyed. An answer already received is kept.
void beiVerschwunden(GDBusConnection*, const gchar*, gpointer daten) {
  auto& a = *static_cast<Antwort*>(daten);
  if (!a.da) {
    a.da = true;
    a.code = 2;
  }
}

// Accepts a string or an object path, because a handle may come as either. A missing key, another
// type or no dictionary at all gives an empty string.
std::string textWert(GVariant* werte, const char* schluessel) {
  if (!werte) return {};
  G<GVariant> v(g_variant_lookup_value(werte, schluessel, nullptr));
  if (!v) return {};
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v.get(), nullptr);
  return {};
}

}  // namespace

// Everything one request of the thread needs.
struct Portal::Sitzung {
  // Borrowed, like ctx: lauf holds the connection and the Portal holds the context for as long as
  // a Sitzung is in use.
  GDBusConnection* bus;
  GMainContext* ctx;
  // Asked between turns of the context; true breaks off the waits in frage and warte.
  std::function<bool()> ende;
  std::string portal;

  // Calls a method that answers through a Request object and waits for that answer. `rufe`
  // gets the finished options and makes the arguments. False when the thread is ending.
  bool frage(const char* schnittstelle, const char* methode, GVariantBuilder* optionen,
             const std::function<GVariant*(GVariant*)>& rufe, Antwort& a) {
    a.portal = portal;
    const std::string zeichen = neuesZeichen("r");
    // The path is worked out before the call, for instance
    // /org/freedesktop/portal/desktop/request/1_42/quenzar4711_1. Subscribing to it first means
    // that an answer sent right after the call returns is not missed.
    std::string pfad = std::string(kPortalPfad) + "/request/" + absenderTeil(bus) + "/" + zeichen;
    const auto abonniere = [&](const std::string& p) {
      return g_dbus_connection_signal_subscribe(
          bus, portal.c_str(), "org.freedesktop.portal.Request", "Response", p.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, beiAntwort, &a, nullptr);
    };
    guint abo = abonniere(pfad);
    g_variant_builder_add(optionen, "{sv}", "handle_token", g_variant_new_string(zeichen.c_str()));
    GError* e = nullptr;
    G<GVariant> r(g_dbus_connection_call_sync(
        bus, kPortal, kPortalPfad, schnittstelle, methode, rufe(g_variant_builder_end(optionen)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &e));
    G<GError> fehler(e);
    bool weiter = true;
    // The call itself failed, so no Response will follow. The answer is marked as failed, yet the
    // result stays true: false is kept for the thread ending.
    if (!r) {
      basis::Protokollf("Portal %s: %s", methode, e ? e->message : "?");
      a.da = true;
      a.code = 2;
    } else {
      const char* griff = nullptr;
      g_variant_get(r.get(), "(&o)", &griff);
      // Older portals ignore the token and name the request themselves.
      if (griff && pfad != griff) {
        g_dbus_connection_signal_unsubscribe(bus, abo);
        pfad = griff;
        abo = abonniere(pfad);
      }
      // Also reports a name that has no owner at the time of watching, so a portal that went away
      // between the call and this line ends the wait too.
      const guint wache = g_bus_watch_name_on_connection(
          bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, beiVerschwunden, &a, nullptr);
      while (!a.da && !ende()) g_main_context_iteration(ctx, TRUE);
      g_bus_unwatch_name(wache);
      if (!a.da) {
        // Ending while the dialog is open: the portal takes it down.
        G<GVariant> z(g_dbus_connection_call_sync(
            bus, kPortal, pfad.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, nullptr));
        weiter = false;
      }
    }
    // a usually lives on the caller's stack, so the subscription must not outlast this call.
    g_dbus_connection_signal_unsubscribe(bus, abo);
    return weiter;
  }

  // The result is ignored: the session may be gone already, and there is nothing left to do about
  // it. An empty path means there is none to close.
  void schliesse(const std::string& sitzung) const {
    if (sitzung.empty()) return;
    G<GVariant> z(g_dbus_connection_call_sync(
        bus, kPortal, sitzung.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, nullptr));
  }

  // Waits by iterating the context instead of sleeping, so signals are still handled and the
  // destructor can cut the wait short.
  void warte(guint ms) const {
    bool um = false;
    GSource* s = g_timeout_source_new(ms);
    g_source_set_callback(
        s,
        [](gpointer d) -> gboolean {
          *static_cast<bool*>(d) = true;
          // GLib drops its hold on the source here; destroying it again below is harmless and
          // covers the case where ende() came first.
          return G_SOURCE_REMOVE;
        },
        &um, nullptr);
    g_source_attach(s, ctx);
    while (!um && !ende()) g_main_context_iteration(ctx, TRUE);
    // After an early end the source is still attached and points to um on this stack, so it has to
    // go before returning.
    g_source_destroy(s);
    g_source_unref(s);
  }
};

Portal::Portal(std::function<std::string()> fenster, std::string tokenDatei, basis::Uhr& uhr)
    : fenster_(std::move(fenster)),
      tokenDatei_(std::move(tokenDatei)),
      uhr_(uhr),
      ctx_(g_main_context_new()) {}

// The flag comes first, then a wake-up for each kind of wait: wecker_ for the sleep in pause(),
// the context for the loops that iterate it. The context is released only after the join, because
// the thread uses it to its last line.
Portal::~Portal() {
  {
    std::lock_guard l(mu_);
    ende_ = true;
  }
  wecker_.Laeute();
  g_main_context_wakeup(ctx_);
  if (faden_.joinable()) faden_.join();
  g_main_context_unref(ctx_);
}

// Returns at once; the result shows in Stand() or after WarteFertig(). wunsch_ is 1 for control, 0
// for the screen alone and -1 for none, so a waiting wish for control also covers one for the
// screen, while a wish for control replaces a waiting 0.
void Portal::Fordere(bool steuern) {
  {
    std::lock_guard l(mu_);
    if (ende_) return;
    const bool gedeckt = steuern ? stand_.Steuern : stand_.Bildschirm;
    if (gedeckt || wunsch_ >= (steuern ? 1 : 0)) return;
    wunsch_ = steuern ? 1 : 0;
    // Set under the same lock as the wish, so a WarteFertig() right after this call does wait.
    stand_.Fragt = true;
    if (!faden_.joinable()) faden_ = std::thread([this] { lauf(); });
  }
  // Does its work even if the thread is not blocked yet: the next iteration then returns at once,
  // and the wish is seen.
  g_main_context_wakeup(ctx_);
}

Portalstand Portal::Stand() const {
  std::lock_guard l(mu_);
  return stand_;
}

// Also returns when the object is ending, so a true grant has to be read from Stand().
void Portal::WarteFertig() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !stand_.Fragt || ende_; });
}

void Portal::lauf() {
  // Must come before the connection is used: GDBus delivers signals to the context that is the
  // thread's default at the time of subscribing.
  g_main_context_push_thread_default(ctx_);
  G<GDBusConnection> bus = EigeneBusverbindung(G_BUS_TYPE_SESSION);
  {
    std::lock_guard l(mu_);
    bus_ = bus.get();
  }
  // The desktop may end the session (the customer stopped sharing in its menu).
  const auto beiGeschlossen = [](GDBusConnection*, const gchar*, const gchar* pfad, const gchar*,
                                 const gchar*, GVariant*, gpointer daten) {
    auto* p = static_cast<Portal*>(daten);
    std::lock_guard l(p->mu_);
    // Closing a session that has been replaced may be announced here as well; its path no longer
    // matches sitzung_, so the new grant stays.
    if (p->sitzung_.empty() || p->sitzung_ != pfad) return;
    basis::Protokoll("Der Desktop hat die Bildschirmfreigabe beendet.");
    p->sitzung_.clear();
    // Fragt belongs to the request and not to the session: clearing it here would let
    // WarteFertig() return while a dialog is still open.
    const bool fragt = p->stand_.Fragt;
    p->stand_ = Portalstand{};
    p->stand_.Fragt = fragt;
    p->stand_.Fehler = kPortalBeendet;
  };
  const guint abo =
      bus ? g_dbus_connection_signal_subscribe(bus.get(), nullptr, "org.freedesktop.portal.Session",
                                               "Closed", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               beiGeschlossen, this, nullptr)
          : 0;
  for (;;) {
    int wunsch = -1;
    {
      std::lock_guard l(mu_);
      if (ende_) break;
      wunsch = wunsch_;
      // Taken out before it is served, so a wish that arrives during the dialog is kept for the
      // next turn.
      wunsch_ = -1;
    }
    if (wunsch >= 0) {
      erfuelle(wunsch == 1);
      {
        std::lock_guard l(mu_);
        // With a further wish waiting, Fragt stays true and those in WarteFertig() go on waiting
        // until that one is served.
        if (wunsch_ < 0) stand_.Fragt = false;
      }
      cv_.notify_all();
      continue;
    }
    g_main_context_iteration(ctx_, TRUE);
  }
  std::string rest;
  {
    std::lock_guard l(mu_);
    // The session is taken out and bus_ cleared under the lock, so no new input call starts on
    // them. Calls already under way hold their own reference to the connection.
    rest.swap(sitzung_);
    stand_ = Portalstand{};
    bus_ = nullptr;
  }
  cv_.notify_all();
  if (bus) {
    // Closing needs neither the portal's name nor a wait, so both remaining fields are only filled
    // in.
    Sitzung{bus.get(), ctx_, [] { return true; }, {}}.schliesse(rest);
    g_dbus_connection_signal_unsubscribe(bus.get(), abo);
    // Sends what is still queued before the connection is given up.
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }
  bus.reset();
  // Runs callbacks that are still queued for this context, without blocking, while it is still the
  // thread's default.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx_);
}

// At most two tries, with a pause between them. A failure changes only Fehler, so a grant that
// already stands, such as the screen when control was asked for, remains in use.
void Portal::erfuelle(bool steuern) {
  std::string fehler;
  Ausgang a = versuche(steuern, fehler);
  if (a == Ausgang::Gescheitert) {
    // A refusal stands; anything else may be the desktop's backend coming back.
    basis::Protokoll("Portal: die Freigabe wird noch einmal versucht.");
    if (!pause()) return;
    fehler.clear();
    a = versuche(steuern, fehler);
  }
  if (a == Ausgang::Gescheitert || a == Ausgang::Abgelehnt) {
    std::lock_guard l(mu_);
    stand_.Fehler = fehler;
  }
}

// False means that the object is ending, and erfuelle gives up without a second try. The loop goes
// back to sleep if it was woken before the time is up.
bool Portal::pause() {
  const basis::Zeitpunkt bis = uhr_.Jetzt() + kNochmalNach;
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (ende_) return false;
    }
    if (!uhr_.Schlafe(wecker_, bis)) return true;
    if (uhr_.Jetzt() >= bis) return true;
  }
}

// Runs the portal's steps in their fixed order on the portal thread. stand_ and sitzung_ change
// only at the end, once everything has succeeded; until then an earlier session keeps working.
// Gescheitert may be tried again by erfuelle, Abgelehnt is final for this wish, and Ende means
// that the thread is stopping.
Portal::Ausgang Portal::versuche(bool steuern, std::string& fehler) {
  const auto scheitere = [&](const char* text) {
    fehler = text;
    return Ausgang::Gescheitert;
  };
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard l(mu_);
    bus = bus_;
  }
  if (!bus) return scheitere(kPortalFehlt);
  // The bus starts the portal at the first call; only then has it an owner to trust.
  const auto quellen = eigenschaft(bus, kSC, "AvailableSourceTypes");
  // The owner's unique name is read once and holds for all steps of this try; if the portal
  // restarts in between, answers from its new name do not count.
  Sitzung s{bus, ctx_,
            [this] {
              std::lock_guard l(mu_);
              return ende_;
            },
            NamensBesitzer(bus, kPortal)};
  const auto geraete = steuern ? eigenschaft(bus, kRD, "AvailableDeviceTypes") : std::nullopt;
  if (s.portal.empty() || !quellen || !(*quellen & kMonitor) || (steuern && !geraete)) {
    basis::Protokoll(steuern ? "Portal: keine Fernsteuerung (RemoteDesktop) verfügbar."
                             : "Portal: keine Bildschirmfreigabe (ScreenCast) verfügbar.");
    return scheitere(kPortalFehlt);
  }
  // The pointer travels as metadata, so that it is not burned into the picture.
  const guint32 zeigerArten = eigenschaft(bus, kSC, "AvailableCursorModes").value_or(0);
  // Best choice first: offered modes 7 (1, 2 and 4) give 4, modes 3 give 2. With nothing known the
  // pointer is hidden.
  const guint32 zeiger = (zeigerArten & kZeigerDaten)         ? kZeigerDaten
                         : (zeigerArten & kZeigerEingebrannt) ? kZeigerEingebrannt
                                                              : kZeigerVersteckt;
  // Control needs a RemoteDesktop session, which is created and started through that interface,
  // while SelectSources goes to ScreenCast in both cases.
  const char* haupt = steuern ? kRD : kSC;

  GVariantBuilder o;
  Antwort a;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  const std::string sZeichen = neuesZeichen("s");
  g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(sZeichen.c_str()));
  if (!s.frage(
          haupt, "CreateSession", &o, [](GVariant* v) { return g_variant_new("(@a{sv})", v); }, a))
    return Ausgang::Ende;
  // This handle names the session in every later call and is the path at which it is closed.
  const std::string sitzung = textWert(a.werte.get(), "session_handle");
  if (a.code != 0 || sitzung.empty()) {
    basis::Protokollf("Portal CreateSession: Antwort %u", a.code);
    return scheitere(kPortalGescheitert);
  }
  const auto rufeMitSitzung = [&](GVariant* v) {
    return g_variant_new("(o@a{sv})", sitzung.c_str(), v);
  };
  // From here on an unfinished session is closed again.
  const auto gib = [&](const char* text) {
    s.schliesse(sitzung);
    return scheitere(text);
  };
  const auto ende = [&] {
    s.schliesse(sitzung);
    return Ausgang::Ende;
  };

  if (steuern) {
    Antwort d;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "types",
                          g_variant_new_uint32(*geraete & (kTastatur | kZeigegeraet)));
    if (!s.frage(kRD, "SelectDevices", &o, rufeMitSitzung, d)) return ende();
    if (d.code != 0) return gib(kPortalGescheitert);
  }

  const std::string alterToken = steuern ? std::string() : liesToken(tokenDatei_);
  {
    Antwort q;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kMonitor));
    // Lets the customer share several monitors at once; each comes back as a stream of its own.
    g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(zeiger));
    // RemoteDesktop sessions cannot persist before RemoteDesktop version 2 (the portal refuses
    // the whole request); a ScreenCast session keeps the customer's choice.
    if (!steuern && eigenschaft(bus, kSC, "version").value_or(0) >= 4) {
      g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(kBleibtBisWiderruf));
      if (!alterToken.empty())
        g_variant_builder_add(&o, "{sv}", "restore_token",
                              g_variant_new_string(alterToken.c_str()));
    }
    if (!s.frage(kSC, "SelectSources", &o, rufeMitSitzung, q)) return ende();
    if (q.code != 0) return gib(kPortalGescheitert);
  }

  Antwort st;
  g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
  // Asked for just before the dialog opens, so it is the window of this moment. Without a callback
  // the parent is empty.
  const std::string eltern = fenster_ ? fenster_() : std::string();
  if (!s.frage(
          haupt, "Start", &o,
          [&](GVariant* v) {
            return g_variant_new("(os@a{sv})", sitzung.c_str(), eltern.c_str(), v);
          },
          st))
    return ende();
  // The customer said no. This must stay apart from other failures, or erfuelle would open the
  // dialog a second time.
  if (st.code == 1) {
    s.schliesse(sitzung);
    fehler = kPortalAbgelehnt;
    return Ausgang::Abgelehnt;
  }
  if (st.code != 0) {
    basis::Protokollf("Portal Start: Antwort %u", st.code);
    return gib(kPortalGescheitert);
  }

  Portalstand neu;
  if (G<GVariant> liste{
          g_variant_lookup_value(st.werte.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"))}) {
    GVariantIter it;
    g_variant_iter_init(&it, liste.get());
    guint32 knoten = 0;
    GVariant* eig = nullptr;
    // Each turn hands over a new reference to the properties, which e releases at the end of the
    // turn.
    while (g_variant_iter_next(&it, "(u@a{sv})", &knoten, &eig)) {
      G<GVariant> e(eig);
      Portalstrom p;
      p.Knoten = knoten;
      gint32 x = 0, y = 0, b = 0, h = 0;
      if (g_variant_lookup(eig, "position", "(ii)", &x, &y)) {
        p.X = x;
        p.Y = y;
      }
      if (g_variant_lookup(eig, "size", "(ii)", &b, &h)) {
        p.Breite = b;
        p.Hoehe = h;
      }
      neu.Stroeme.push_back(p);
    }
  }
  // A grant without a stream shows nothing, so it counts as failed and the session is closed.
  if (neu.Stroeme.empty()) return gib(kPortalGescheitert);
  guint32 erhalten = 0;
  g_variant_lookup(st.werte.get(), "devices", "u", &erhalten);
  if (!steuern) {
    const std::string token = textWert(st.werte.get(), "restore_token");
    // Written each time: the file is ours alone again even if someone loosened it.
    if (!token.empty()) schreibeToken(tokenDatei_, token);
  }
  neu.Bildschirm = true;
  // Both kinds are needed: devices 3 (1 and 2) gives control, devices 1, the keyboard alone, does
  // not. The screen is still granted then, with Fehler saying why control is missing.
  neu.Steuern = steuern && (erhalten & (kTastatur | kZeigegeraet)) == (kTastatur | kZeigegeraet);
  if (steuern && !neu.Steuern) neu.Fehler = kPortalOhneSteuern;
  if (neu.Steuern) {
    // Press, then release, so that Shift does not stay held down. The calls are made directly
    // because eingabe() refuses until the session is published below.
    for (guint32 unten : {1u, 0u}) {
      G<GVariant> r(g_dbus_connection_call_sync(
          bus, kPortal, kPortalPfad, kRD, "NotifyKeyboardKeysym",
          g_variant_new("(oa{sv}iu)", sitzung.c_str(), nullptr, gint32(kShiftL), unten), nullptr,
          G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, nullptr));
    }
    // The same for the pointer: a move by nothing makes it exist.
    G<GVariant> r(g_dbus_connection_call_sync(
        bus, kPortal, kPortalPfad, kRD, "NotifyPointerMotion",
        g_variant_new("(oa{sv}dd)", sitzung.c_str(), nullptr, 0.0, 0.0), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, nullptr));
    // The grant becomes visible only after this wait, so a caller's first real event comes after
    // the devices had time to appear.
    s.warte(kErsteTasteMs);
  }
  std::string alt;
  {
    std::lock_guard l(mu_);
    neu.Nr = stand_.Nr + 1;
    // lauf clears this once the wish is done; clearing it here would report completion while
    // another wish may be waiting.
    neu.Fragt = true;
    stand_ = std::move(neu);
    // State and session change under one lock, so no other thread sees the new streams with the
    // old session.
    alt = std::exchange(sitzung_, sitzung);
  }
  basis::Protokollf("Portal: Freigabe erteilt (%zu Bildschirm(e), Steuern %s).",
                    Stand().Stroeme.size(), Stand().Steuern ? "ja" : "nein");
  // The old session is closed only now, after the new one has taken its place, and outside the
  // lock, since the call may take up to kRufFristMs.
  s.schliesse(alt);
  return Ausgang::Erteilt;
}

// Returns a descriptor that the caller must close, or -1 when there is no session or the portal
// gives none. It may be called from any thread: only the copying of the path and the reference
// happen under the lock, the call itself runs outside.
int Portal::OeffnePipewire() {
  std::string sitzung;
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard l(mu_);
    if (sitzung_.empty() || !bus_) return -1;
    sitzung = sitzung_;
    // The extra reference keeps the connection alive through the call even if lauf ends meanwhile.
    bus = G_DBUS_CONNECTION(g_object_ref(bus_));
  }
  G<GDBusConnection> halter(bus);
  GUnixFDList* fds = nullptr;
  GError* e = nullptr;
  G<GVariant> r(g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortal, kPortalPfad, kSC, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", sitzung.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kRufFristMs, nullptr, &fds, nullptr, &e));
  G<GError> fehler(e);
  G<GUnixFDList> liste(fds);
  if (!r || !fds) {
    basis::Protokollf("Portal OpenPipeWireRemote: %s", e ? e->message : "kein Dateideskriptor");
    return -1;
  }
  gint32 index = -1;
  // "h" is a position in the descriptor list that came along, not a descriptor itself.
  g_variant_get(r.get(), "(h)", &index);
  // The list keeps its own descriptor and closes it when liste goes; this call returns a
  // duplicate.
  return g_unix_fd_list_get(fds, index, nullptr);
}

// Common path of all input. Without a session that grants control the event is dropped silently.
// argumente gets the session path and builds the full argument tuple; it is called only once that
// check has passed.
void Portal::eingabe(const char* methode,
                     const std::function<GVariant*(const char* sitzung)>& argumente) {
  std::string sitzung;
  G<GDBusConnection> bus;
  {
    std::lock_guard l(mu_);
    if (sitzung_.empty() || !bus_ || !stand_.Steuern) return;
    sitzung = sitzung_;
    bus.reset(G_DBUS_CONNECTION(g_object_ref(bus_)));
  }
  // Each call waits for its answer: xdg-desktop-portal handles every call on a thread of its
  // own, so calls sent without waiting reach the compositor out of order (a Ctrl+Shift+U
  // sequence would come apart).
  GError* e = nullptr;
  G<GVariant> r(g_dbus_connection_call_sync(bus.get(), kPortal, kPortalPfad, kRD, methode,
                                            argumente(sitzung.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kEingabeFristMs, nullptr, &e));
  G<GError> fehler(e);
  // Only the first failure in the life of this object is logged, since every further event would
  // likely repeat it.
  if (e && !eingabeFehler_.exchange(true)) basis::Protokollf("Portal %s: %s", methode, e->message);
}

// knoten is the Knoten of one of the streams in Stand(), and x and y count within that stream, not
// across the whole desktop.
void Portal::Zeiger(std::uint32_t knoten, double x, double y) {
  eingabe("NotifyPointerMotionAbsolute", [&](const char* s) {
    return g_variant_new("(oa{sv}udd)", s, nullptr, guint32(knoten), x, y);
  });
}

void Portal::Knopf(int evdev, bool unten) {
  eingabe("NotifyPointerButton", [&](const char* s) {
    return g_variant_new("(oa{sv}iu)", s, nullptr, gint32(evdev), guint32(unten ? 1 : 0));
  });
}

void Portal::Rad(unsigned achse, int schritte) {
  eingabe("NotifyPointerAxisDiscrete", [&](const char* s) {
    return g_variant_new("(oa{sv}ui)", s, nullptr, guint32(achse), gint32(schritte));
  });
}

void Portal::Tastencode(int evdev, bool unten) {
  eingabe("NotifyKeyboardKeycode", [&](const char* s) {
    return g_variant_new("(oa{sv}iu)", s, nullptr, gint32(evdev), guint32(unten ? 1 : 0));
  });
}

// The portal's signature has a signed integer here, hence the conversion; the bits of the keysym
// stay the same.
void Portal::Keysym(std::uint32_t keysym, bool unten) {
  eingabe("NotifyKeyboardKeysym", [&](const char* s) {
    return g_variant_new("(oa{sv}iu)", s, nullptr, gint32(keysym), guint32(unten ? 1 : 0));
  });
}

}  // namespace quenza::plattform
