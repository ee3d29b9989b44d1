// The file chooser and file manager calls against stand-ins for the desktop portal and the file
// manager on a private session bus (dbus-run-session).
#include "plattform/linux/desktop/dbus_dienste.h"
#include "plattform/linux/desktop/busfaden.h"
#include "plattform/linux/warte.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quenza::plattform {
namespace {

// biete picks these interfaces out by position: 0 is the file chooser, 1 the request, 2 the file
// manager. A new interface belongs at the end, or the indexes there must move with it.
constexpr const char* kSchnittstellen = R"(<node>
  <interface name='org.freedesktop.portal.FileChooser'>
    <method name='OpenFile'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>
    </method>
  </interface>
  <interface name='org.freedesktop.portal.Request'>
    <method name='Close'/>
  </interface>
  <interface name='org.freedesktop.FileManager1'>
    <method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>
  </interface>
</node>)";

// Owns the portal's and the file manager's names on connections of its own, served by a thread
// of its own.
class FalscherDesktop {
 public:
  struct Einstellung {
    // Sent as the first value of the Response signal; the cases below expect a file for 0 alone,
    // and only when a uri comes with it.
    guint32 code = 0;
    std::string uri;
    bool fremdeAntwortZuerst = false;  // another peer answers the request first
    bool offenHalten = false;          // no answer: the dialog stays until the request is closed
  };

  explicit FalscherDesktop(Einstellung e)
      : e_(std::move(e)), faden_([this] { biete(); }, [this] { raeume(); }) {}

  std::string titel() {
    std::lock_guard l(m_);
    return titel_;
  }
  std::string knopf() {
    std::lock_guard l(m_);
    return knopf_;
  }
  std::string fenster() {
    std::lock_guard l(m_);
    return fenster_;
  }
  std::vector<std::string> gezeigt() {
    std::lock_guard l(m_);
    return gezeigt_;
  }
  std::vector<std::string> geschlossen() {
    std::lock_guard l(m_);
    return geschlossen_;
  }

 private:
  // Objects are registered before the names are claimed, so whoever finds a name on the bus also
  // finds the object behind it. fremd_ exists to have a second unique name: a signal sent through
  // it carries a sender that is not the portal's.
  void biete() {
    dienst_ = pruefung::VerbindeMitBus();
    fremd_ = pruefung::VerbindeMitBus();
    info_ = g_dbus_node_info_new_for_xml(kSchnittstellen, nullptr);
    // Borrowed from info_, so it is valid until raeume drops info_; ruf needs it later to export a
    // request object.
    anfrage_ = info_->interfaces[1];
    static const GDBusInterfaceVTable kTabelle{&FalscherDesktop::ruf, nullptr, nullptr, {}};
    objekte_.push_back(g_dbus_connection_register_object(dienst_, "/org/freedesktop/portal/desktop",
                                                         info_->interfaces[0], &kTabelle, this,
                                                         nullptr, nullptr));
    objekte_.push_back(g_dbus_connection_register_object(dienst_, "/org/freedesktop/FileManager1",
                                                         info_->interfaces[2], &kTabelle, this,
                                                         nullptr, nullptr));
    pruefung::BesitzeName(dienst_, "org.freedesktop.portal.Desktop");
    pruefung::BesitzeName(dienst_, "org.freedesktop.FileManager1");
  }
  void raeume() {
    for (const guint o : objekte_) g_dbus_connection_unregister_object(dienst_, o);
    for (const guint r : anfragen_) g_dbus_connection_unregister_object(dienst_, r);
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(dienst_, nullptr, nullptr);
    g_dbus_connection_close_sync(fremd_, nullptr, nullptr);
    g_object_unref(dienst_);
    g_object_unref(fremd_);
  }

  // One handler for the three interfaces. The method names differ, so the name alone decides, and
  // whatever is neither Close nor ShowItems is treated as OpenFile. For that call it notes the
  // arguments, replies with the request path and then sends the Response signal, unless the dialog
  // is to stay open.
  static void ruf(GDBusConnection* c, const gchar* absender, const gchar*, const gchar*,
                  const gchar* methode, GVariant* werte, GDBusMethodInvocation* aufruf,
                  gpointer selbst) {
    auto& d = *static_cast<FalscherDesktop*>(selbst);
    if (g_str_equal(methode, "Close")) {
      {
        std::lock_guard l(d.m_);
        d.geschlossen_.emplace_back(g_dbus_method_invocation_get_object_path(aufruf));
      }
      g_dbus_method_invocation_return_value(aufruf, nullptr);
      return;
    }
    if (g_str_equal(methode, "ShowItems")) {
      const gchar** uris = nullptr;
      const gchar* start = nullptr;
      g_variant_get(werte, "(^a&s&s)", &uris, &start);
      {
        // Noted before the reply goes out, because the test reads gezeigt() as soon as the
        // blocking call returns.
        std::lock_guard l(d.m_);
        for (auto* u = uris; u && *u; ++u) d.gezeigt_.emplace_back(*u);
      }
      g_free(uris);
      g_dbus_method_invocation_return_value(aufruf, nullptr);
      return;
    }
    const gchar* fenster = nullptr;
    const gchar* titel = nullptr;
    GVariant* optionen = nullptr;
    g_variant_get(werte, "(&s&s@a{sv})", &fenster, &titel, &optionen);
    // g_variant_lookup leaves these untouched when an option is missing, so the strings below are
    // built from "" and not from a null pointer. Both point into optionen and must be copied
    // before it is released.
    const gchar* token = "";
    const gchar* knopf = "";
    g_variant_lookup(optionen, "handle_token", "&s", &token);
    g_variant_lookup(optionen, "accept_label", "&s", &knopf);
    const std::string pfad = pruefung::PortalAnfrage(absender, token);
    {
      std::lock_guard l(d.m_);
      d.titel_ = titel;
      d.knopf_ = knopf;
      d.fenster_ = fenster;
    }
    g_variant_unref(optionen);
    if (d.e_.offenHalten) {
      static const GDBusInterfaceVTable kTabelle{&FalscherDesktop::ruf, nullptr, nullptr, {}};
      // Exported before the reply, so that a Close sent after the reply finds an object. Its calls
      // come back into ruf.
      d.anfragen_.push_back(g_dbus_connection_register_object(c, pfad.c_str(), d.anfrage_,
                                                              &kTabelle, &d, nullptr, nullptr));
    }
    g_dbus_method_invocation_return_value(aufruf, g_variant_new("(o)", pfad.c_str()));
    if (d.e_.offenHalten) return;

    // The connection passed as von determines the sender the receiver sees; path, interface and
    // signal name are the same for both senders.
    const auto antwort = [&](GDBusConnection* von, guint32 code, const std::string& uri) {
      GVariantBuilder erg;
      g_variant_builder_init(&erg, G_VARIANT_TYPE_VARDICT);
      if (!uri.empty()) {
        const gchar* liste[] = {uri.c_str(), nullptr};
        g_variant_builder_add(&erg, "{sv}", "uris", g_variant_new_strv(liste, -1));
      }
      // Addressed to the caller alone. g_variant_new takes over the builder's contents, so erg
      // needs no clearing.
      g_dbus_connection_emit_signal(von, absender, pfad.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(ua{sv})", code, &erg), nullptr);
    };
    // If the chooser took the first signal on the path without looking at its sender, the test
    // would get /etc/passwd instead of /tmp/a.txt.
    if (d.e_.fremdeAntwortZuerst) antwort(d.fremd_, 0, "file:///etc/passwd");
    antwort(c, d.e_.code, d.e_.uri);
  }

  const Einstellung e_;
  GDBusConnection* dienst_ = nullptr;
  GDBusConnection* fremd_ = nullptr;
  std::mutex m_;
  std::string titel_, knopf_, fenster_;
  std::vector<std::string> gezeigt_, geschlossen_;
  GDBusNodeInfo* info_ = nullptr;
  GDBusInterfaceInfo* anfrage_ = nullptr;
  std::vector<guint> objekte_, anfragen_;
  // Last: its thread serves with the members above, and it stops first.
  pruefung::Busfaden faden_;
};

// The choice, where the desktop has a chooser.
std::optional<std::string> gewaehlt(Dateiwahl& w) {
  auto r = w.Waehle();
  EXPECT_TRUE(r.ok()) << r.fehler();
  return r.ok() ? *r : std::nullopt;
}
std::optional<std::string> gewaehlt(Dateiwahl&& w) {
  return gewaehlt(w);
}

class DbusDienste : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_GLIB
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib ist nicht instrumentiert";
#endif
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Kein Sitzungsbus (dbus-run-session fehlt)";
  }
};

TEST_F(DbusDienste, DateiauswahlUeberDasPortal) {
  struct Fall {
    FalscherDesktop::Einstellung e;
    std::optional<std::string> soll;
  };
  // The first uri checks the decoding: %20 becomes a space, %C3%BC the two UTF-8 bytes of ü and
  // %C3%9F those of ß, which gives "Grüße.txt".
  const Fall faelle[] = {
      {{0, "file:///tmp/mein%20Ordner/Gr%C3%BC%C3%9Fe.txt", false}, "/tmp/mein Ordner/Grüße.txt"},
      {{1, "", false}, std::nullopt},  // cancelled
      {{2, "", false}, std::nullopt},  // failed otherwise
      {{0, "file:///tmp/a.txt", true}, "/tmp/a.txt"},
      {{0, "", false}, std::nullopt},  // confirmed without a file
  };
  for (const auto& f : faelle) {
    FalscherDesktop d(f.e);
    Dateiwahl w([] { return std::string("x11:2c00007"); });
    EXPECT_EQ(gewaehlt(w), f.soll) << f.e.uri;
    EXPECT_EQ(d.titel(), kWahlText);
    EXPECT_EQ(d.knopf(), kWahlKnopf);
    EXPECT_EQ(d.fenster(), "x11:2c00007");  // the dialog belongs to our window
  }
}

TEST_F(DbusDienste, DateimanagerZeigtDieDatei) {
  FalscherDesktop d({});
  // The path must be escaped on its way to a uri: "Bericht 2 #1" becomes "Bericht%202%20%231",
  // where %202 is a space followed by the digit 2. An unescaped # would start a fragment and cut
  // the name short.
  ZeigeDateiAmDesktop("/tmp/Downloads/Bericht 2 #1.pdf");
  EXPECT_EQ(d.gezeigt(), std::vector<std::string>{"file:///tmp/Downloads/Bericht%202%20%231.pdf"});
}

// Neither portal nor zenity: the customer is told instead of nothing happening.
TEST_F(DbusDienste, OhnePortalUndOhneZenityEinHinweis) {
  const std::filesystem::path leer =
      std::filesystem::temp_directory_path() / ("quenza-ohne-zenity-" + std::to_string(getpid()));
  std::filesystem::create_directories(leer);
  const std::string pfadVorher = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", leer.c_str(), 1);
  const auto r = Dateiwahl().Waehle();
  // Restored before the first assertion, since a failing ASSERT_FALSE leaves the function and
  // would carry the empty PATH into the next test.
  setenv("PATH", pfadVorher.c_str(), 1);
  std::filesystem::remove_all(leer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.fehler(), kKeineWahl);
}

TEST_F(DbusDienste, OffenePortalwahlWirdGeschlossen) {
  FalscherDesktop d({.offenHalten = true});
  Dateiwahl w;
  w.Schliesse();  // nothing open yet: no effect on the next choice
  auto wahl = std::async(std::launch::async, [&] { return gewaehlt(w); });
  // A title means OpenFile has arrived, so a request is under way that can be closed.
  ASSERT_TRUE(pruefung::Warte([&] { return !d.titel().empty(); }));
  w.Schliesse();
  EXPECT_EQ(wahl.get(), std::nullopt);
  ASSERT_EQ(d.geschlossen().size(), 1u);
  EXPECT_THAT(d.geschlossen()[0],
              ::testing::StartsWith("/org/freedesktop/portal/desktop/request/"));
}

// Without a portal on the bus: a stand-in zenity first in PATH.
TEST_F(DbusDienste, ZenityOhnePortal) {
  const std::filesystem::path ordner =
      std::filesystem::temp_directory_path() / ("quenza-zenity-" + std::to_string(getpid()));
  std::filesystem::create_directories(ordner);
  const auto datei = ordner / "gewählt.txt";
  std::ofstream(datei) << "x";
  const std::string pfadVorher = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (ordner.string() + ":" + pfadVorher).c_str(), 1);
  const auto zenity = [&](const std::string& rumpf) {
    std::ofstream(ordner / "zenity") << "#!/bin/sh\n" << rumpf << "\n";
    std::filesystem::permissions(ordner / "zenity", std::filesystem::perms::owner_all);
  };

  // echo appends a newline, which the expected path lacks, so the chooser has to strip it.
  zenity("echo '" + datei.string() + "'");
  EXPECT_EQ(gewaehlt(Dateiwahl()), datei.string());
  zenity("exit 1");  // cancelled
  EXPECT_EQ(gewaehlt(Dateiwahl()), std::nullopt);
  zenity("echo /gibt/es/nicht");  // no such file
  EXPECT_EQ(gewaehlt(Dateiwahl()), std::nullopt);

  // The dialog stays until the program closes it.
  zenity("touch '" + (ordner / "offen").string() + "'; exec sleep 600");
  Dateiwahl w;
  auto wahl = std::async(std::launch::async, [&] { return gewaehlt(w); });
  // The marker file shows that the script is running. Its exec keeps the process id for the sleep,
  // so ending that one process ends the dialog.
  ASSERT_TRUE(pruefung::Warte([&] { return std::filesystem::exists(ordner / "offen"); }));
  w.Schliesse();
  EXPECT_EQ(wahl.get(), std::nullopt);

  setenv("PATH", pfadVorher.c_str(), 1);
  std::filesystem::remove_all(ordner);
}

}  // namespace
}  // namespace quenza::plattform
