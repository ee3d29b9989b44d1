// The wake lock against stand-ins for the portal, the screen saver service and logind on a
// private bus (the "system bus" of these tests is the same private bus).
#include "plattform/linux/desktop/wachsperre.h"
#include "plattform/linux/desktop/busfaden.h"
#include "plattform/linux/warte.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quenza::plattform {
namespace {

using ::testing::ElementsAre;

// biete and ruf pick interfaces by position: 0 portal Inhibit, 1 request, 2 screen saver, 3
// logind. GDBus checks a call's arguments against these signatures before ruf sees it, which is
// why ruf can unpack without checking types.
constexpr const char* kSchnittstellen = R"(<node>
  <interface name='org.freedesktop.portal.Inhibit'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>
    </method>
  </interface>
  <interface name='org.freedesktop.portal.Request'>
    <method name='Close'/>
  </interface>
  <interface name='org.freedesktop.ScreenSaver'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='UnInhibit'><arg type='u' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/>
    </method>
  </interface>
</node>)";

constexpr guint32 kKeks = 4711;

// Records what is asked of it. Like the real services it notices when a holder's connection
// goes ("weg …") and when the logind descriptor is closed everywhere ("logind frei").
class FalscheWachdienste {
 public:
  struct Dienste {
    bool portal = false;
    bool schoner = false;
    bool logind = false;
  };

  explicit FalscheWachdienste(Dienste d)
      : d_(d), faden_([this] { biete(); }, [this] { raeume(); }) {}

  std::vector<std::string> ereignisse() {
    std::lock_guard l(m_);
    return ereignisse_;
  }
  // What the program asked; "weg …" comes from the bus, in its own time.
  std::vector<std::string> rufe() {
    auto v = ereignisse();
    std::erase_if(v, [](const std::string& e) { return e.starts_with("weg "); });
    return v;
  }
  // Also true when e was recorded earlier, so it cannot wait for a second occurrence; the tests
  // count rufe() for that.
  bool warteAuf(const std::string& e) {
    return pruefung::Warte([&] {
      const auto v = ereignisse();
      return std::find(v.begin(), v.end(), e) != v.end();
    });
  }

 private:
  void merke(std::string e) {
    std::lock_guard l(m_);
    ereignisse_.push_back(std::move(e));
  }

  void biete() {
    c_ = pruefung::VerbindeMitBus();
    info_ = g_dbus_node_info_new_for_xml(kSchnittstellen, nullptr);
    static const GDBusInterfaceVTable kTabelle{&FalscheWachdienste::ruf, nullptr, nullptr, {}};
    const auto biete = [&](const char* pfad, int schnittstelle, const char* name) {
      objekte_.push_back(g_dbus_connection_register_object(
          c_, pfad, info_->interfaces[schnittstelle], &kTabelle, this, nullptr, nullptr));
      pruefung::BesitzeName(c_, name);
    };
    if (d_.portal) biete("/org/freedesktop/portal/desktop", 0, "org.freedesktop.portal.Desktop");
    if (d_.schoner) biete("/org/freedesktop/ScreenSaver", 2, "org.freedesktop.ScreenSaver");
    if (d_.logind) biete("/org/freedesktop/login1", 3, "org.freedesktop.login1");
  }
  void raeume() {
    for (const guint o : objekte_) g_dbus_connection_unregister_object(c_, o);
    for (const guint w : wachen_) g_bus_unwatch_name(w);
    // quellen_ holds a reference of its own to each source, so the pointer is still valid here
    // even when the callback has already ended the source.
    for (GSource* q : quellen_) {
      g_source_destroy(q);
      g_source_unref(q);
    }
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }

  // Tells the shared callback which service lost its holder; owned by the watch, which deletes it
  // through its destroy function.
  struct Wache {
    FalscheWachdienste* d;
    std::string dienst;
  };

  // Real services drop a holder's inhibitor when its bus name vanishes.
  void beobachte(const gchar* absender, const std::string& dienst) {
    // absender is the caller's unique name, which exists exactly as long as its connection. Its
    // vanishing therefore means the holder closed the connection or died.
    wachen_.push_back(g_bus_watch_name_on_connection(
        c_, absender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer p) {
          auto* w = static_cast<Wache*>(p);
          w->d->merke("weg " + w->dienst);
        },
        new Wache{this, dienst}, +[](gpointer p) { delete static_cast<Wache*>(p); }));
  }

  // Serves the four interfaces and chooses by interface name first, because Inhibit exists in
  // three of them. Each call is recorded before its reply is sent, so once the lock's call has
  // returned the event is in the list.
  static void ruf(GDBusConnection* c, const gchar* absender, const gchar* pfad,
                  const gchar* schnittstelle, const gchar* methode, GVariant* werte,
                  GDBusMethodInvocation* aufruf, gpointer selbst) {
    auto& d = *static_cast<FalscheWachdienste*>(selbst);
    const std::string s = schnittstelle;
    if (s == "org.freedesktop.portal.Inhibit") {
      const gchar* fenster = "";
      guint32 flags = 0;
      GVariant* optionen = nullptr;
      g_variant_get(werte, "(&su@a{sv})", &fenster, &flags, &optionen);
      const gchar* token = "";
      const gchar* grund = "";
      g_variant_lookup(optionen, "handle_token", "&s", &token);
      g_variant_lookup(optionen, "reason", "&s", &grund);
      const std::string handle = pruefung::PortalAnfrage(absender, token);
      d.merke(std::string("portal Inhibit ") + fenster + " " + std::to_string(flags) + " " + grund);
      g_variant_unref(optionen);
      static const GDBusInterfaceVTable kTabelle{&FalscheWachdienste::ruf, nullptr, nullptr, {}};
      // The request object is exported only now, before the reply, so that the later Close on this
      // handle finds it.
      g_dbus_connection_register_object(c, handle.c_str(), d.info_->interfaces[1], &kTabelle, &d,
                                        nullptr, nullptr);
      d.beobachte(absender, "portal");
      g_dbus_method_invocation_return_value(aufruf, g_variant_new("(o)", handle.c_str()));
    } else if (s == "org.freedesktop.portal.Request") {
      // Only the request the portal handed out exists, so a close reaches this path alone.
      d.merke(std::string("portal Close ") +
              (std::string(pfad).find("/quenza_wach") != std::string::npos ? "Anfrage" : pfad));
      g_dbus_method_invocation_return_value(aufruf, nullptr);
    } else if (s == "org.freedesktop.ScreenSaver" && g_str_equal(methode, "Inhibit")) {
      const gchar *programm = "", *grund = "";
      g_variant_get(werte, "(&s&s)", &programm, &grund);
      d.merke(std::string("schoner Inhibit ") + programm + " / " + grund);
      d.beobachte(absender, "schoner");
      g_dbus_method_invocation_return_value(aufruf, g_variant_new("(u)", kKeks));
    } else if (s == "org.freedesktop.ScreenSaver") {
      guint32 keks = 0;
      g_variant_get(werte, "(u)", &keks);
      d.merke("schoner UnInhibit " + std::to_string(keks));
      g_dbus_method_invocation_return_value(aufruf, nullptr);
    } else {
      const gchar *was = "", *wer = "", *warum = "", *art = "";
      g_variant_get(werte, "(&s&s&s&s)", &was, &wer, &warum, &art);
      d.merke(std::string("logind Inhibit ") + was + " / " + wer + " / " + warum + " / " + art);
      // As logind: the caller gets one end of a pipe, the service sees the other end close.
      int enden[2];
      // O_CLOEXEC keeps the ends out of started child processes; an inherited write end would hold
      // the pipe open after the holder is gone.
      ASSERT_EQ(::pipe2(enden, O_CLOEXEC), 0);
      GUnixFDList* liste = g_unix_fd_list_new_from_array(&enden[1], 1);  // takes the fd
      GSource* q = g_unix_fd_source_new(enden[0], GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(q, G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer p) -> gboolean {
                              char b;
                              // A read of 0 bytes is the end of the pipe: no write end is open any
                              // more.
                              if (::read(fd, &b, 1) > 0) return G_SOURCE_CONTINUE;
                              static_cast<FalscheWachdienste*>(p)->merke("logind frei");
                              ::close(fd);
                              return G_SOURCE_REMOVE;
                            }),
                            &d, nullptr);
      g_source_attach(q, d.faden_.Kontext());
      d.quellen_.push_back(q);
      g_dbus_method_invocation_return_value_with_unix_fd_list(aufruf, g_variant_new("(h)", 0),
                                                              liste);
      // The list owns the write end, and the message keeps its own reference until it is sent.
      // After that the caller's duplicate is the last one, and closing it yields "logind frei".
      g_object_unref(liste);
    }
  }

  const Dienste d_;
  GDBusConnection* c_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> objekte_;
  std::vector<guint> wachen_;
  std::vector<GSource*> quellen_;
  std::mutex m_;
  std::vector<std::string> ereignisse_;
  // Last: its thread serves with the members above, and it stops first.
  pruefung::Busfaden faden_;
};

// What ruf records for window x11:1a00003, flags 4 | 8 = 12 and the reason, in that order.
const std::string kPortalInhibit = std::string("portal Inhibit x11:1a00003 12 ") + kWachGrund;
const std::string kSchonerInhibit =
    std::string("schoner Inhibit ") + kWachProgramm + " / " + kWachGrund;
const std::string kLogindInhibit =
    std::string("logind Inhibit sleep:idle / ") + kWachProgramm + " / " + kWachGrund + " / block";

class WachsperreTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_GLIB
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib ist nicht instrumentiert";
#endif
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus) GTEST_SKIP() << "Kein Sitzungsbus (dbus-run-session fehlt)";
    // logind's stand-in lives on the private bus too; set before GIO opens a system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
  }
  static std::string fenster() {
    return "x11:1a00003";
  }
};

TEST_F(WachsperreTest, DasPortalHaeltBeidesUndGibtDieAnfrageFrei) {
  // All three services are offered, yet the expected calls name the portal alone: once it grants
  // the request, the others must stay unasked.
  FalscheWachdienste d({.portal = true, .schoner = true, .logind = true});
  {
    Wachsperre w(fenster);
    w.Setze(true);
    w.Setze(true);
    ASSERT_TRUE(d.warteAuf(kPortalInhibit));
    w.Setze(false);
    ASSERT_TRUE(d.warteAuf("portal Close Anfrage"));
    w.Setze(true);  // on again, and the end of the program releases it
    // Waiting by count, since kPortalInhibit is already in the list from the first round: Inhibit,
    // Close, Inhibit make 3.
    ASSERT_TRUE(pruefung::Warte([&] { return d.rufe().size() == 3; }));
  }
  // Leaving the block released the second hold, the fourth call. The six events awaited next are
  // these four and one "weg portal" for each of the two connections.
  EXPECT_THAT(d.rufe(), ElementsAre(kPortalInhibit, "portal Close Anfrage", kPortalInhibit,
                                    "portal Close Anfrage"));
  // The lock's own connection goes with it.
  EXPECT_TRUE(pruefung::Warte([&] { return d.ereignisse().size() == 6; }));
}

TEST_F(WachsperreTest, OhnePortalBildschirmschonerUndLogind) {
  FalscheWachdienste d({.schoner = true, .logind = true});
  {
    Wachsperre w;
    w.Setze(true);
    // logind is asked last, so once its call is recorded the screen saver's is too.
    ASSERT_TRUE(d.warteAuf(kLogindInhibit));
    EXPECT_THAT(d.rufe(), ElementsAre(kSchonerInhibit, kLogindInhibit));
    w.Setze(false);
    ASSERT_TRUE(d.warteAuf("logind frei"));
    // UnInhibit is answered before the descriptor is closed, which fixes this order.
    EXPECT_THAT(d.rufe(), ElementsAre(kSchonerInhibit, kLogindInhibit,
                                      "schoner UnInhibit " + std::to_string(kKeks), "logind frei"));
    w.Setze(true);
    // Four events from the first round plus two new Inhibits make 6; the end of the block adds
    // UnInhibit and "logind frei", 8 in all.
    ASSERT_TRUE(pruefung::Warte([&] { return d.rufe().size() == 6; }));
  }
  ASSERT_TRUE(pruefung::Warte([&] { return d.rufe().size() == 8; }));
  const auto e = d.rufe();
  EXPECT_EQ(e[6], "schoner UnInhibit " + std::to_string(kKeks));
  EXPECT_EQ(e[7], "logind frei");
}

// Without any service the switch still answers at once and the end does not hang.
TEST_F(WachsperreTest, OhneDiensteHarmlos) {
  Wachsperre w;
  // The last wish is "on", so the destructor runs with a wish set for which nothing could be
  // obtained.
  for (bool an : {true, false, true}) w.Setze(an);
}

// Run by the next test in a process of its own, which it kills.
TEST(WachsperreKind, HaeltBisErGetoetetWird) {
  // An ordinary run meets this test as well and would wait forever in it; only a process started
  // with the variable goes on.
  if (!std::getenv("QUENZA_WACH_KIND")) GTEST_SKIP() << "nur als Kindprozess";
  Wachsperre w(+[] { return std::string("x11:1a00003"); });
  w.Setze(true);
  // pause returns after a handled signal, hence the loop. w is never destroyed, so nothing is
  // released in the regular way.
  for (;;) ::pause();
}

TEST_F(WachsperreTest, NichtsBleibtWennDasProgrammGetoetetWird) {
  struct Fall {
    FalscheWachdienste::Dienste dienste;
    std::vector<std::string> gehalten, frei;
  };
  // Each case gives the services offered, the calls to await before the kill, and the events the
  // kill must bring about.
  const Fall faelle[] = {
      {{.portal = true, .schoner = true, .logind = true}, {kPortalInhibit}, {"weg portal"}},
      {{.schoner = true, .logind = true},
       {kSchonerInhibit, kLogindInhibit},
       {"weg schoner", "logind frei"}},
  };
  for (const auto& f : faelle) {
    FalscheWachdienste d(f.dienste);
    // Only the child's copy of the environment gets the variable, so this process goes on skipping
    // WachsperreKind. g_environ_setenv consumes the array it is given and returns the one to free.
    gchar** umgebung = g_environ_setenv(g_get_environ(), "QUENZA_WACH_KIND", "1", TRUE);
    gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"),
                     const_cast<gchar*>("--gtest_filter=WachsperreKind.*"), nullptr};
    GPid kind = 0;
    // Without DO_NOT_REAP_CHILD GLib would reap the child itself, and waitpid below would have
    // nothing to wait for.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, umgebung,
                              GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                              nullptr, nullptr, &kind, nullptr));
    g_strfreev(umgebung);
    // The kill must not come before the lock is held, or there would be nothing for the services
    // to notice.
    for (const auto& e : f.gehalten) EXPECT_TRUE(d.warteAuf(e)) << e;
    ::kill(kind, SIGKILL);
    int status = 0;
    ::waitpid(kind, &status, 0);
    for (const auto& e : f.frei) EXPECT_TRUE(d.warteAuf(e)) << e;
    // It was killed: no release of its own, the services noticed.
    for (const auto& e : d.ereignisse())
      EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr("UnInhibit")));
  }
}

}  // namespace
}  // namespace quenza::plattform
