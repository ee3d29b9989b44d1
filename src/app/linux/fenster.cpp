#include "app/linux/fenster.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/linux/fensterregeln.h"
#include "basis/protokoll.h"

namespace quenza::app {

namespace {

constexpr const char* kAnwendung = "de.tandrel.Quenza";
constexpr const char* kTitel = "Tandrel Quenza";
// The page's background, shown until the page paints.
constexpr GdkRGBA kHintergrund{0.043, 0.067, 0.122, 1.0};

// Native state of the one window; used on the main thread only.
struct Zustand {
  GtkApplication* app = nullptr;
  GtkWindow* fenster = nullptr;
  WebKitWebView* web = nullptr;
  std::string html;
  Rueckrufe r;
  bool geladen = false;
  bool seiteRechnet = false;  // the page is evaluating a view script
  bool geschlossen = false;   // the window-closed callback has run
};

Zustand& z() {
  static Zustand s;
  return s;
}

// The window's name for the desktop's dialogs ("x11:<id>" or "wayland:<handle>"; empty while
// there is none) goes to whoever asks those dialogs.
void setzeKennung(std::string k) {
  if (z().r.kennung) z().r.kennung(std::move(k));
}

// Wayland names a window for another program only through an exported handle, given later.
void beiExport(GdkWindow*, const char* handle, gpointer) {
  if (handle) setzeKennung(std::string("wayland:") + handle);
}

void benenneFenster(GdkWindow* gw) {
  if (!gw) return;
  if (GDK_IS_X11_WINDOW(gw)) {
    char text[32];
    std::snprintf(text, sizeof text, "x11:%lx", GDK_WINDOW_XID(gw));
    setzeKennung(text);
  } else if (GDK_IS_WAYLAND_WINDOW(gw)) {
    gdk_wayland_window_export_handle(gw, beiExport, nullptr, nullptr);
  }
}

// Work for the main loop, in the order queued. The queue's own lock (not only the main
// context's) orders the hand-over, so the thread sanitizer sees it too.
std::mutex schlangeMu;
std::deque<std::function<void()>> schlange;

// Always a queued source, never a direct call: a worker thread must not run the work itself even
// while nobody owns the main context (before the loop starts or after it has ended). One source
// per item; each takes the oldest item, so the order holds whatever order sources run in.
void aufHauptfaden(std::function<void()> f) {
  {
    std::lock_guard lk(schlangeMu);
    schlange.push_back(std::move(f));
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        std::function<void()> naechste;
        {
          std::lock_guard lk(schlangeMu);
          if (schlange.empty()) return G_SOURCE_REMOVE;
          naechste = std::move(schlange.front());
          schlange.pop_front();
        }
        naechste();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// The newest view script not yet handed to the page. Each view is complete and the page
// redraws from it, so a view overtaken on its way need not run at all: a flood of views neither
// queues up here nor in the page. Before the page has loaded it simply waits here.
std::optional<std::string> neuesteAnsicht;  // schlangeMu
bool ansichtGeplant = false;                // schlangeMu: a main-loop item will take it

void zeigeNeueste();

void ansichtGerechnet(GObject* web, GAsyncResult* ergebnis, gpointer) {
  GError* fehler = nullptr;
  if (JSCValue* wert =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web), ergebnis, &fehler))
    g_object_unref(wert);
  g_clear_error(&fehler);
  z().seiteRechnet = false;
  zeigeNeueste();
}

// Main thread: hands the newest view to the page, one at a time; the next goes when the page
// has finished the one before.
void zeigeNeueste() {
  auto& s = z();
  if (!s.geladen || !s.web || s.seiteRechnet) return;
  std::optional<std::string> skript;
  {
    std::lock_guard lk(schlangeMu);
    skript.swap(neuesteAnsicht);
  }
  if (!skript) return;
  s.seiteRechnet = true;
  webkit_web_view_evaluate_javascript(s.web, skript->data(), static_cast<gssize>(skript->size()),
                                      nullptr, nullptr, nullptr, ansichtGerechnet, nullptr);
}

void nachVorn() {
  if (z().fenster) gtk_window_present(z().fenster);
}

// Closing the window, Ctrl+Q, the page's "schliessen" and SIGTERM all end here: the session
// ends (synchronously, on this thread) before the window goes and the loop stops.
void schliesse() {
  auto& s = z();
  if (s.geschlossen) return;
  s.geschlossen = true;
  if (s.r.zu) s.r.zu();
  if (s.fenster) gtk_widget_destroy(GTK_WIDGET(s.fenster));
  if (s.app) g_application_quit(G_APPLICATION(s.app));
}

// --- placement ---

// Where the window goes; main thread only. A window manager keeps a window on the screen by the
// size it has when a move arrives, and the frame it adds is known only once the window is shown:
// so a move waits until the manager has given the window its new size, and is made again when
// the frame appears or changes.
struct Platz {
  int modus = 0;
  bool offen = false;   // the window still has to go where its mode puts it
  Raender rand;         // the frame the last move was computed with
  Flaeche seite, ganz;  // the sizes last asked for: page area, whole window
};

Platz& platz() {
  static Platz p;
  return p;
}

Raender raender(GdkWindow* gw) {
  GdkRectangle aussen{};
  gdk_window_get_frame_extents(gw, &aussen);
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const int b = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  return {x - aussen.x, aussen.x + aussen.width - x - b, y - aussen.y,
          aussen.y + aussen.height - y - h};
}

Flaeche arbeitsflaeche(GtkWidget* w) {
  GdkDisplay* anzeige = gtk_widget_get_display(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(anzeige, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(anzeige);
  if (!m && gdk_display_get_n_monitors(anzeige) > 0) m = gdk_display_get_monitor(anzeige, 0);
  GdkRectangle a{0, 0, 0, 0};
  if (m) gdk_monitor_get_workarea(m, &a);
  return {a.x, a.y, a.width, a.height};
}

void platziere() {
  auto& s = z();
  auto& p = platz();
  if (!p.offen || !s.fenster || !s.web) return;
  GtkWidget* w = GTK_WIDGET(s.fenster);
  GdkWindow* gw = gtk_widget_get_window(w);
  const bool gezeigt = gw && gtk_widget_get_mapped(w);
  const Raender rand = gezeigt ? raender(gw) : Raender{};
  // What the window adds to the page area: nothing while it has no menu bar, but GTK may draw
  // decorations of its own.
  GtkRequisition ganz{}, seite{};
  gtk_widget_get_preferred_size(w, &ganz, nullptr);
  gtk_widget_get_preferred_size(GTK_WIDGET(s.web), &seite, nullptr);
  const Flaeche zusatz{0, 0, std::max(0, ganz.width - seite.width),
                       std::max(0, ganz.height - seite.height)};
  const Rahmen r = FensterRahmen(p.modus, arbeitsflaeche(w), rand, zusatz);
  const int breite = r.breite + zusatz.breite, hoehe = r.hoehe + zusatz.hoehe;
  if (r.breite != p.seite.breite || r.hoehe != p.seite.hoehe || breite != p.ganz.breite ||
      hoehe != p.ganz.hoehe) {
    p.seite = {0, 0, r.breite, r.hoehe};
    p.ganz = {0, 0, breite, hoehe};
    // The customer cannot resize the window: smallest and largest size are the same. Given for
    // the page alone; GTK raises both to what the window needs around it (decorations of its
    // own where it draws them), without counting those twice.
    gtk_widget_set_size_request(GTK_WIDGET(s.web), r.breite, r.hoehe);
    GdkGeometry g{};
    g.min_width = g.max_width = r.breite;
    g.min_height = g.max_height = r.hoehe;
    gtk_window_set_geometry_hints(
        s.fenster, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(s.fenster, r.breite, r.hoehe);
  }
  // Waits for the manager to apply the new size: it would keep the window on the screen by the
  // old one (a large window moved to where only the small one fits lands elsewhere).
  if (gezeigt && (gdk_window_get_width(gw) != breite || gdk_window_get_height(gw) != hoehe)) return;
  // The default gravity: the frame's top-left corner goes to the point given.
  gtk_window_move(s.fenster, r.x, r.y);
  if (!gezeigt) return;  // placed again once the frame is known
  p.offen = false;
  p.rand = rand;
}

void setzeModus(int modus) {
  auto& s = z();
  if (!s.fenster || !s.web) return;
  platz().modus = modus;
  platz().offen = true;
  const bool kompakt = FensterRahmen(modus, {}).kompakt;
  gtk_window_set_keep_above(s.fenster, kompakt);
  if (kompakt) {
    gtk_window_stick(s.fenster);
  } else {
    gtk_window_unstick(s.fenster);
  }
  platziere();
}

gboolean beiKonfiguration(GtkWidget* w, GdkEvent*, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw && gtk_widget_get_mapped(w) && raender(gw) != platz().rand) platz().offen = true;
  platziere();
  return FALSE;
}

// --- web view ---

void beiNachricht(WebKitUserContentManager*, WebKitJavascriptResult* ergebnis, gpointer) {
  JSCValue* wert = webkit_javascript_result_get_js_value(ergebnis);
  if (!jsc_value_is_string(wert)) return;  // the page posts only strings
  gchar* text = jsc_value_to_string(wert);
  if (text && z().r.nachricht) z().r.nachricht(text);
  g_free(text);
}

void beiLaden(WebKitWebView*, WebKitLoadEvent ereignis, gpointer) {
  auto& s = z();
  if (ereignis != WEBKIT_LOAD_FINISHED || s.geladen) return;
  s.geladen = true;
  zeigeNeueste();
}

gboolean beiEntscheidung(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType typ,
                         gpointer) {
  if (typ == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* antwort =
        webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(d));
    const char* uri = webkit_uri_response_get_uri(antwort);
    if (EntscheideNavigation(uri ? uri : "", false) == Navigation::Zulassen) {
      webkit_policy_decision_use(d);
    } else {
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }
  WebKitNavigationAction* aktion =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(aktion));
  const bool klick =
      webkit_navigation_action_get_navigation_type(aktion) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const std::string ziel = uri ? uri : "";
  switch (EntscheideNavigation(ziel, klick)) {
    case Navigation::Zulassen:
      // A new window is never opened, not even for the page's own address.
      if (typ == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(d);
      } else {
        webkit_policy_decision_use(d);
      }
      return TRUE;
    case Navigation::ImBrowser: {
      webkit_policy_decision_ignore(d);
      GError* fehler = nullptr;
      if (!gtk_show_uri_on_window(z().fenster, ziel.c_str(), GDK_CURRENT_TIME, &fehler)) {
        basis::Protokollf("Browser: %s", fehler ? fehler->message : "?");
        g_clear_error(&fehler);
      }
      return TRUE;
    }
    case Navigation::Ablehnen:
      webkit_policy_decision_ignore(d);
      return TRUE;
  }
  return TRUE;
}

// Only the editing entries stay in the page's context menu: reload, back or "inspect" have no
// place in a view that shows one embedded page.
gboolean beiKontextmenue(WebKitWebView*, WebKitContextMenu* menue, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* eintraege = g_list_copy(webkit_context_menu_get_items(menue));
  for (GList* e = eintraege; e; e = e->next) {
    auto* eintrag = static_cast<WebKitContextMenuItem*>(e->data);
    switch (webkit_context_menu_item_get_stock_action(eintrag)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        break;
      default:
        webkit_context_menu_remove(menue, eintrag);
    }
  }
  g_list_free(eintraege);
  return webkit_context_menu_get_n_items(menue) == 0;  // nothing left: no menu
}

// --- clipboard ---

constexpr const char* kAblageNichtVorn =
    "Die Zwischenablage ist nur erreichbar, während das Quenza-Fenster vorne ist: Bitte klicken "
    "Sie einmal in das Quenza-Fenster und versuchen Sie es dann noch einmal.";
constexpr const char* kAblageOhneFenster =
    "Ohne das Quenza-Fenster ist keine Zwischenablage erreichbar.";
constexpr const char* kAblageStumm = "Die Zwischenablage hat nicht rechtzeitig geantwortet.";
// The main thread is busy at most this long before the caller gives up; another program that
// owns the clipboard has GTK's own time limit to answer, a little less.
constexpr auto kAblageFrist = std::chrono::seconds(3);

// One clipboard request between a caller and the main thread; shared, because the caller may
// have given up when the main thread answers.
struct Ablagefrage {
  std::mutex mu;
  std::condition_variable cv;
  bool fertig = false;
  std::optional<std::string> text;
  std::string fehler;

  void antworte(std::optional<std::string> t, std::string f) {
    {
      std::lock_guard l(mu);
      if (fertig) return;
      fertig = true;
      text = std::move(t);
      fehler = std::move(f);
    }
    cv.notify_all();
  }
};

// Main thread. Wayland gives the clipboard only to the client with the keyboard focus: mutter
// sends other clients no offer and ignores what they set.
const char* ablageVersperrt() {
  auto& s = z();
  if (!s.fenster || s.geschlossen) return kAblageOhneFenster;
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(s.fenster))) &&
      !gtk_window_is_active(s.fenster))
    return kAblageNichtVorn;
  return nullptr;
}

// Runs `arbeit` on the main thread and waits for its answer. Never on the main thread itself:
// it would wait for its own loop.
basis::Ergebnis<std::optional<std::string>> frageAblage(
    std::function<void(std::shared_ptr<Ablagefrage>)> arbeit) {
  if (g_main_context_is_owner(g_main_context_default())) return basis::Fehler(kAblageStumm);
  auto frage = std::make_shared<Ablagefrage>();
  aufHauptfaden([frage, arbeit = std::move(arbeit)] { arbeit(frage); });
  std::unique_lock l(frage->mu);
  if (!frage->cv.wait_for(l, kAblageFrist, [&] { return frage->fertig; }))
    return basis::Fehler(kAblageStumm);
  if (!frage->fehler.empty()) return basis::Fehler(frage->fehler);
  return frage->text;
}

// --- window and application ---

gboolean beimSchliessen(GtkWidget*, GdkEvent*, gpointer) {
  schliesse();
  return TRUE;
}

void beiZerstoert(GtkWidget*, gpointer) {
  setzeKennung({});
  z().fenster = nullptr;
  z().web = nullptr;
}

void baueFenster() {
  auto& s = z();
  if (s.fenster || s.geschlossen) return;
  GtkWidget* w = gtk_application_window_new(s.app);
  s.fenster = GTK_WINDOW(w);
  gtk_window_set_title(s.fenster, kTitel);
  // Fixed in size by its size hints (platziere), not by GTK's flag: a window that GTK keeps from
  // resizing takes the web view's natural size, and that stays at the size the page last had.
  g_signal_connect(w, "configure-event", G_CALLBACK(beiKonfiguration), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(beimSchliessen), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(beiZerstoert), nullptr);

  WebKitUserContentManager* inhalte = webkit_user_content_manager_new();
  // Connected before the handler exists, so no message of the page can slip past.
  g_signal_connect(inhalte, "script-message-received::qz", G_CALLBACK(beiNachricht), nullptr);
  webkit_user_content_manager_register_script_message_handler(inhalte, "qz");
  // The page keeps nothing: no cookies, caches or storage in the customer's home.
  WebKitWebContext* kontext = webkit_web_context_new_ephemeral();
  s.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontext,
                                       "user-content-manager", inhalte, nullptr));
  g_object_unref(kontext);
  g_object_unref(inhalte);
  webkit_web_view_set_background_color(s.web, &kHintergrund);
  g_signal_connect(s.web, "decide-policy", G_CALLBACK(beiEntscheidung), nullptr);
  g_signal_connect(s.web, "load-changed", G_CALLBACK(beiLaden), nullptr);
  g_signal_connect(s.web, "context-menu", G_CALLBACK(beiKontextmenue), nullptr);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(s.web));

  gtk_widget_show(GTK_WIDGET(s.web));  // counts for the size only when shown
  setzeModus(0);
  // No base address: the page is "about:blank", the one address the view accepts.
  webkit_web_view_load_html(s.web, s.html.c_str(), nullptr);
  gtk_widget_show_all(w);
  gtk_window_present(s.fenster);
  benenneFenster(gtk_widget_get_window(w));
}

void bearbeite(const char* befehl) {
  if (z().web) webkit_web_view_execute_editing_command(z().web, befehl);
}

// No menu bar: the window shows the page alone. The keys of the usual menu entries stay, as
// the application's accelerators.
void setzeTasten(GtkApplication* app) {
  struct Eintrag {
    const char* aktion;
    const char* taste;
    void (*tu)();
  };
  static const Eintrag eintraege[] = {
      {"beenden", "<Primary>q", [] { schliesse(); }},
      {"ausschneiden", "<Primary>x", [] { bearbeite(WEBKIT_EDITING_COMMAND_CUT); }},
      {"kopieren", "<Primary>c", [] { bearbeite(WEBKIT_EDITING_COMMAND_COPY); }},
      {"einsetzen", "<Primary>v", [] { bearbeite(WEBKIT_EDITING_COMMAND_PASTE); }},
      {"alles", "<Primary>a", [] { bearbeite(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
  };
  for (const auto& e : eintraege) {
    GSimpleAction* a = g_simple_action_new(e.aktion, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                       static_cast<const Eintrag*>(p)->tu();
                     }),
                     const_cast<Eintrag*>(&e));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
    g_object_unref(a);
    const std::string name = std::string("app.") + e.aktion;
    const char* tasten[] = {e.taste, nullptr};
    gtk_application_set_accels_for_action(app, name.c_str(), tasten);
  }
}

void beimStart(GApplication* app, gpointer) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  setzeTasten(GTK_APPLICATION(app));
}

void beimAktivieren(GApplication*, gpointer) {
  baueFenster();
  nachVorn();
}

gboolean beiSignal(gpointer) {
  schliesse();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool OeffneAnzeige() {
  // The class part of WM_CLASS, which the desktop entry names as StartupWMClass (the window
  // process's own name would be "quenza-fenster", the program's "quenza").
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class(kAnwendung);  // after gtk_init, which sets its own
  auto& s = z();
  // The program's name on the session bus belongs to the program that started this window; the
  // window keeps the id only for the desktop to know whose it is.
  s.app = gtk_application_new(kAnwendung, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s.app, "startup", G_CALLBACK(beimStart), nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(beimAktivieren), nullptr);
  return true;
}

void StarteFenster(std::string_view seite, Rueckrufe r) {
  auto& s = z();
  if (!s.app) return;
  s.html.assign(seite.data(), seite.size());
  s.r = std::move(r);
  const guint term = g_unix_signal_add(SIGTERM, beiSignal, nullptr);
  const guint intr = g_unix_signal_add(SIGINT, beiSignal, nullptr);
  g_application_run(G_APPLICATION(s.app), 0, nullptr);
  // Ended some other way than by `schliesse` (the application lost its window): the session
  // still ends before the process does.
  schliesse();
  g_source_remove(term);
  g_source_remove(intr);
  g_clear_object(&s.app);
}

void FensterJS(const std::string& skript) {
  std::optional<std::string> neu(skript);  // copied outside the lock
  bool planen;
  {
    std::lock_guard lk(schlangeMu);
    neuesteAnsicht.swap(neu);
    planen = !std::exchange(ansichtGeplant, true);
  }
  if (!planen) return;
  aufHauptfaden([] {
    {
      std::lock_guard lk(schlangeMu);
      ansichtGeplant = false;
    }
    zeigeNeueste();
  });
}

void FensterModus(int modus) {
  aufHauptfaden([modus] { setzeModus(modus); });
}

void NachVorn() {
  aufHauptfaden(nachVorn);
}

void BeendeFenster() {
  aufHauptfaden(schliesse);
}

basis::Ergebnis<std::string> LiesFensterablage() {
  auto r = frageAblage([](std::shared_ptr<Ablagefrage> frage) {
    if (const char* f = ablageVersperrt()) return frage->antworte(std::nullopt, f);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer daten) {
          std::unique_ptr<std::shared_ptr<Ablagefrage>> f(
              static_cast<std::shared_ptr<Ablagefrage>*>(daten));
          // No text on the clipboard is an empty text, not a failure.
          (*f)->antworte(std::string(text ? text : ""), {});
        },
        new std::shared_ptr<Ablagefrage>(std::move(frage)));
  });
  if (!r.ok()) return basis::Fehler(r.fehler());
  return r->value_or(std::string());
}

basis::Ergebnis<void> SetzeFensterablage(const std::string& text) {
  auto r = frageAblage([text](std::shared_ptr<Ablagefrage> frage) {
    if (const char* f = ablageVersperrt()) return frage->antworte(std::nullopt, f);
    // Served by this process for as long as it runs (GTK answers other programs' requests).
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    frage->antworte(std::nullopt, {});
  });
  if (!r.ok()) return basis::Fehler(r.fehler());
  return {};
}

}  // namespace quenza::app
