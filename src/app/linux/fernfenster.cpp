#include "app/linux/fernfenster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "app/fensterdraht.h"
#include "basis/protokoll.h"

extern char** environ;

namespace quenza::app {

namespace {

constexpr const char* kAnwendung = "de.tandrel.Quenza";
// The window process opens the display within moments; one that hangs there is given up.
constexpr auto kStartFrist = std::chrono::seconds(60);
// It closes its window and ends once the program closes its end; one that hangs is killed.
constexpr auto kEndFrist = std::chrono::seconds(10);
// The window gives up on its toolkit's clipboard after 3 s; its answer comes within this.
constexpr auto kAblageFrist = std::chrono::seconds(5);
constexpr const char* kAblageStumm = "Die Zwischenablage hat nicht rechtzeitig geantwortet.";
constexpr const char* kFensterZu = "Das Quenza-Fenster ist geschlossen.";

// A variable that is set but empty counts as not set, so DISPLAY="" alone does not start a window.
bool gesetzt(const char* name) {
  const char* w = std::getenv(name);
  return w && *w;
}

}  // namespace

// GLib takes plain C functions, so these get the `Fernfenster` as their data pointer. A callback
// that returns G_SOURCE_REMOVE has its source destroyed by GLib; the matching id field must be
// zero by then, or a later `g_source_remove` would be given a dead id.
struct FernfensterRufe {
  static gboolean beimLesen(gint, GIOCondition, gpointer p);
  static gboolean beimSchreiben(gint, GIOCondition, gpointer p);
  static gboolean beimSignal(gpointer p);
  static gboolean imLeerlauf(gpointer p);
  static gboolean beiAktionen(gint, GIOCondition, gpointer p);
};

// One clipboard request; shared, because the asking thread may have given up when the answer
// comes.
struct Fernfenster::Antwort {
  basis::Sperre mu;
  basis::Bedingung cv;
  std::optional<Meldung> m GUARDED_BY(mu);

  void gib(const Meldung& antwort) {
    {
      basis::Gesperrt l(mu);
      m = antwort;
    }
    cv.WeckeAlle();
  }
};

// For a program at /opt/q/bin/quenza this tries /opt/q/bin/quenza-fenster and, if that is not
// executable, returns /opt/q/libexec/quenza/quenza-fenster unchecked. If that one cannot be
// started either, `Melde` finds out when spawning and reports `KeinFenster`.
std::string FensterProgramm() {
  namespace fs = std::filesystem;
  std::error_code f;
  const fs::path selbst = fs::read_symlink("/proc/self/exe", f);
  if (f) return "quenza-fenster";
  const fs::path daneben = selbst.parent_path() / "quenza-fenster";
  if (::access(daneben.c_str(), X_OK) == 0) return daneben;
  return (selbst.parent_path().parent_path() / "libexec" / "quenza" / "quenza-fenster").string();
}

Anmeldung Fernfenster::Melde(const std::string& link, const std::string& programm,
                             std::unique_ptr<Fernfenster>& fenster) {
  if (!gesetzt("DISPLAY") && !gesetzt("WAYLAND_DISPLAY")) return Anmeldung::KeinFenster;
  GApplication* app = g_application_new(kAnwendung, G_APPLICATION_HANDLES_OPEN);
  GError* fehler = nullptr;
  if (!g_application_register(app, nullptr, &fehler)) {
    basis::Protokollf("Fenster: %s", fehler ? fehler->message : "Anmeldung gescheitert");
    g_clear_error(&fehler);
    g_object_unref(app);
    return Anmeldung::KeinFenster;
  }
  if (g_application_get_is_remote(app)) {
    // Without a link the running program is only activated, which brings its window to the front.
    // A link travels as a GFile, and the "open" handler over there turns it back into a URI.
    if (link.empty()) {
      g_application_activate(app);
    } else {
      GFile* datei = g_file_new_for_uri(link.c_str());
      g_application_open(app, &datei, 1, "");
      g_object_unref(datei);
    }
    // The calls above are only queued on the bus connection.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Kept: this process ends now, and a registered application must not be finalised.
    return Anmeldung::Weitergegeben;
  }

  int paar[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, paar) != 0) {
    g_object_unref(app);
    return Anmeldung::KeinFenster;
  }
  // The window process gets its end as descriptor 3 and nothing else of ours.
  posix_spawn_file_actions_t fa;
  // The actions run in the child in this order. Descriptor 0 becomes /dev/null, the socket end is
  // copied to 3, which also drops its close-on-exec flag, and then everything from 4 up is closed.
  // Descriptors 1 and 2 stay shared with this program.
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, paar[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  std::string name = programm;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, programm.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(paar[1]);
  if (rc != 0) {
    basis::Protokollf("Fenster: %s startet nicht", programm.c_str());
    ::close(paar[0]);
    g_object_unref(app);  // gives up the name again
    return Anmeldung::KeinFenster;
  }
  ::fcntl(paar[0], F_SETFL, ::fcntl(paar[0], F_GETFL) | O_NONBLOCK);
  // From here on `neu` owns the application, the child and the socket, so a failure below is
  // cleaned up by its destructor alone.
  std::unique_ptr<Fernfenster> neu(new Fernfenster(app, pid, paar[0]));
  if (!neu->warteAufStart()) return Anmeldung::KeinFenster;  // its destructor gives up the name
  fenster = std::move(neu);
  return Anmeldung::Erstes;
}

Fernfenster::Fernfenster(GApplication* app, pid_t pid, int fd)
    : app_(app),
      pid_(pid),
      fd_(fd),
      leser_([this](std::string z) { bearbeite(z); }),
      aktionen_([this](std::string z) {
        if (!geschlossen_ && r_.nachricht) r_.nachricht(std::move(z));
      }) {
  // A link opened while the program runs: a second start hands it over the session bus.
  g_signal_connect(app_, "open",
                   G_CALLBACK(+[](GApplication*, GFile** dateien, gint n, gchar*, gpointer p) {
                     auto* f = static_cast<Fernfenster*>(p);
                     // Each file is passed on as its own link, but the window is brought forward
                     // once, after the last.
                     for (gint i = 0; i < n; ++i) {
                       gchar* uri = g_file_get_uri(dateien[i]);
                       if (uri && *uri && f->r_.link) f->r_.link(uri);
                       g_free(uri);
                     }
                     f->NachVorn();
                   }),
                   this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     static_cast<Fernfenster*>(p)->NachVorn();
                   }),
                   this);
}

Fernfenster::~Fernfenster() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  warteAufKind();
  {
    basis::Gesperrt l(mu_);
    vorbei_ = true;
    if (leerlauf_) g_source_remove(std::exchange(leerlauf_, 0));
  }
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);
}

// Reads the socket directly, since no main loop runs yet. An interrupted `poll` leaves `revents`
// at 0 and just goes round again with the time that remains. If the start message and the end of
// the stream arrive in one read, the start still counts, because `gestartet_` is checked after
// `Lies`.
bool Fernfenster::warteAufStart() {
  const auto ende = std::chrono::steady_clock::now() + kStartFrist;
  while (!gestartet_) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        ende - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (rest.count() <= 0 ||
        (::poll(&p, 1, static_cast<int>(rest.count())) < 0 && errno != EINTR)) {
      basis::Protokoll("Fenster: das Fensterprogramm meldet sich nicht");
      return false;
    }
    if (p.revents && !leser_.Lies(fd_) && !gestartet_) return false;  // it found no display
  }
  return true;
}

void Fernfenster::bearbeite(const std::string& zeile) {
  if (geschlossen_) return;
  const auto m = LiesDrahtZeile(zeile);
  if (!m) return;
  switch (m->art) {
    case Art::Gestartet:
      gestartet_ = true;
      break;
    case Art::Kennung: {
      basis::Gesperrt l(mu_);
      kennung_ = m->text;
      break;
    }
    case Art::Seite:
      if (r_.nachricht) r_.nachricht(m->text);
      break;
    case Art::Zu:
      schliesse();
      break;
    case Art::Verworfen:
      basis::Protokoll(
          "Fenster: eine Ansicht war zu groß für das Fenster; der Zugriff der Werkstatt wird "
          "beendet.");
      if (r_.verworfen) r_.verworfen();
      break;
    case Art::Ablage: {
      std::shared_ptr<Antwort> a;
      {
        basis::Gesperrt l(mu_);
        if (auto i = fragen_.find(m->id); i != fragen_.end()) {
          a = std::move(i->second);
          fragen_.erase(i);
        }
      }
      if (a) a->gib(*m);  // an answer nobody asked for (any more) is dropped
      break;
    }
    default:
      break;  // what only goes down
  }
}

void Fernfenster::Starte(Rueckrufe r, int aktionen) {
  r_ = std::move(r);
  if (aktionen >= 0) {
    aktionenFd_ = aktionen;
    aktionenQuelle_ =
        g_unix_fd_add(aktionen, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      FernfensterRufe::beiAktionen, this);
  }
  leseQuelle_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              FernfensterRufe::beimLesen, this);
  const guint term = g_unix_signal_add(SIGTERM, FernfensterRufe::beimSignal, this);
  const guint intr = g_unix_signal_add(SIGINT, FernfensterRufe::beimSignal, this);
  plane({});  // what was sent before the loop ran
  schleife_ = g_main_loop_new(nullptr, FALSE);
  if (!geschlossen_) g_main_loop_run(schleife_);
  schliesse();
  g_source_remove(term);
  g_source_remove(intr);
  if (aktionenQuelle_) g_source_remove(std::exchange(aktionenQuelle_, 0));
  {
    basis::Gesperrt l(mu_);
    vorbei_ = true;
    if (leerlauf_) g_source_remove(std::exchange(leerlauf_, 0));
    arbeit_.clear();
  }
  g_main_loop_unref(std::exchange(schleife_, nullptr));
}

void Fernfenster::schliesse() {
  if (geschlossen_) return;
  geschlossen_ = true;
  std::map<std::uint32_t, std::shared_ptr<Antwort>> offen;
  {
    basis::Gesperrt l(mu_);
    zu_ = true;
    offen.swap(fragen_);
  }
  for (auto& [id, a] : offen) {
    Meldung m{Art::Ablage};
    m.fehler = kFensterZu;
    a->gib(m);
  }
  if (r_.zu) r_.zu();
  if (leseQuelle_) g_source_remove(std::exchange(leseQuelle_, 0));
  if (schreibQuelle_) g_source_remove(std::exchange(schreibQuelle_, 0));
  // The window process takes its socket closing as the session's end: it closes its window.
  ::close(std::exchange(fd_, -1));
  warteAufKind();
  if (schleife_) g_main_loop_quit(schleife_);
}

// Blocks the calling thread, checking every 5 ms. The loop also ends when `waitpid` fails, since
// only 0 means the child is still running. Setting `pid_` to -1 afterwards keeps a later call from
// signalling a process that has been given the same number.
void Fernfenster::warteAufKind() {
  if (pid_ <= 0) return;
  const auto ende = std::chrono::steady_clock::now() + kEndFrist;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > ende) {
      basis::Protokoll("Fenster: das Fensterprogramm endet nicht");
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

gboolean FernfensterRufe::beimLesen(gint, GIOCondition, gpointer p) {
  auto* f = static_cast<Fernfenster*>(p);
  // `Lies` may have handled a closing line, in which case `schliesse` has already removed this
  // source and closed the socket.
  if (f->leser_.Lies(f->fd_)) return f->geschlossen_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  if (f->geschlossen_) return G_SOURCE_REMOVE;
  basis::Protokoll("Fenster: das Fensterprogramm hat sich beendet");
  f->leseQuelle_ = 0;
  f->schliesse();
  return G_SOURCE_REMOVE;
}

gboolean FernfensterRufe::beiAktionen(gint, GIOCondition, gpointer p) {
  auto* f = static_cast<Fernfenster*>(p);
  if (f->aktionen_.Lies(f->aktionenFd_)) return G_SOURCE_CONTINUE;
  f->aktionenQuelle_ = 0;  // the input has ended; the window goes on
  return G_SOURCE_REMOVE;
}

gboolean FernfensterRufe::beimSignal(gpointer p) {
  static_cast<Fernfenster*>(p)->schliesse();
  // The source stays, because `Starte` removes it by its id after the loop.
  return G_SOURCE_CONTINUE;
}

void Fernfenster::plane(std::function<void(Fernfenster&)> arbeit) {
  basis::Gesperrt l(mu_);
  if (vorbei_) return;
  if (arbeit) arbeit_.push_back(std::move(arbeit));
  // An idle source of the default context: work for the main loop, also from other threads.
  if (!leerlauf_) leerlauf_ = g_idle_add(FernfensterRufe::imLeerlauf, this);
}

gboolean FernfensterRufe::imLeerlauf(gpointer p) {
  auto* f = static_cast<Fernfenster*>(p);
  f->arbeite();
  return G_SOURCE_REMOVE;
}

void Fernfenster::arbeite() {
  std::deque<std::function<void(Fernfenster&)>> arbeit;
  {
    basis::Gesperrt l(mu_);
    leerlauf_ = 0;
    arbeit.swap(arbeit_);
  }
  for (auto& a : arbeit) a(*this);
  schreibe();
}

void Fernfenster::schreibe() {
  while (fd_ >= 0) {
    if (ausgang_.empty()) {
      basis::Gesperrt l(mu_);
      if (!zeilen_.empty()) {
        ausgang_ = std::move(zeilen_.front());
        zeilen_.pop_front();
      } else if (ansicht_) {
        ausgang_ = std::move(*ansicht_);
        ansicht_.reset();
      } else {
        break;
      }
    }
    const ssize_t n = ::send(fd_, ausgang_.data(), ausgang_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      ausgang_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!schreibQuelle_)
        schreibQuelle_ = g_unix_fd_add(fd_, G_IO_OUT, FernfensterRufe::beimSchreiben, this);
      return;
    }
    // The window process is gone: reading sees that and ends the session.
    ausgang_.clear();
    break;
  }
  if (schreibQuelle_) g_source_remove(std::exchange(schreibQuelle_, 0));
}

gboolean FernfensterRufe::beimSchreiben(gint, GIOCondition, gpointer p) {
  auto* f = static_cast<Fernfenster*>(p);
  // Cleared first, so that `schreibe` can set up a fresh watch if the socket fills again.
  f->schreibQuelle_ = 0;
  f->schreibe();
  return G_SOURCE_REMOVE;
}

void Fernfenster::JS(const std::string& skript) {
  std::string zeile = DrahtZeile({Art::Js, skript});  // made outside the lock
  {
    basis::Gesperrt l(mu_);
    ansicht_ = std::move(zeile);
  }
  plane({});
}

void Fernfenster::Modus(int modus) {
  {
    basis::Gesperrt l(mu_);
    zeilen_.push_back(DrahtZeile({Art::Modus, {}, modus}));
  }
  plane({});
}

void Fernfenster::NachVorn() {
  {
    basis::Gesperrt l(mu_);
    zeilen_.push_back(DrahtZeile({Art::Vorn}));
  }
  plane({});
}

// `schliesse` touches fields of the main thread, so it is planned there instead of being called
// here.
void Fernfenster::Beende() {
  plane([](Fernfenster& f) { f.schliesse(); });
}

std::optional<Meldung> Fernfenster::frageAblage(Meldung frage) {
  auto a = std::make_shared<Antwort>();
  // On the main thread it would wait for its own loop.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  {
    basis::Gesperrt l(mu_);
    if (vorbei_ || zu_) {
      Meldung m{Art::Ablage};
      m.fehler = kFensterZu;
      return m;
    }
    frage.id = ++naechsteFrage_;
    fragen_[frage.id] = a;
    zeilen_.push_back(DrahtZeile(frage));
  }
  plane({});
  const auto bis = std::chrono::steady_clock::now() + kAblageFrist;
  basis::Gesperrt l(a->mu);
  while (!a->m) {
    if (!a->cv.WarteBis(l, bis) && !a->m) {
      l.Loese();
      basis::Gesperrt lm(mu_);
      fragen_.erase(frage.id);
      return std::nullopt;
    }
  }
  return a->m;
}

basis::Ergebnis<std::string> Fernfenster::LiesAblage() {
  const auto a = frageAblage({Art::AblageLies});
  if (!a) return basis::Fehler(kAblageStumm);
  if (!a->fehler.empty()) return basis::Fehler(a->fehler);
  return a->text;
}

basis::Ergebnis<void> Fernfenster::SetzeAblage(const std::string& text) {
  const auto a = frageAblage({Art::AblageSetze, text});
  if (!a) return basis::Fehler(kAblageStumm);
  if (!a->fehler.empty()) return basis::Fehler(a->fehler);
  return {};
}

std::string Fernfenster::Kennung() const {
  basis::Gesperrt l(mu_);
  return kennung_;
}

}  // namespace quenza::app
