// The real program with its window, under a private Xvfb and session bus (desktop.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: WebKit's first start on a loaded machine (and under the sanitizers) is slow.
constexpr auto kFrist = 90s;
constexpr auto kTakt = 20ms;

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Programm {
 public:
  Programm(const fs::path& heim, const std::string& name, std::vector<std::string> argumente)
      : log_(heim / (name + ".log")) {
    std::vector<std::string> umgebung;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "QUENZA_", 7) != 0 && std::strncmp(*e, "HOME=", 5) != 0 &&
          std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 &&
          std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 &&
          std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0 &&
          std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
        umgebung.emplace_back(*e);
    }
    // Under the leak checker: what the desktop libraries keep until the end is theirs.
    umgebung.push_back("LSAN_OPTIONS=suppressions=" QUENZA_LSAN);
    umgebung.push_back("QUENZA_TESTBILD=1");
    umgebung.push_back("QUENZA_PROTOKOLL=1");
    umgebung.push_back("HOME=" + heim.string());
    umgebung.push_back("XDG_CONFIG_HOME=" + (heim / ".config").string());
    argumente.insert(argumente.begin(), QUENZA_PROGRAMM);
    std::vector<char*> argv, envp;
    for (auto& a : argumente) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : umgebung) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, QUENZA_PROGRAMM, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Programm() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool laeuft() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Log() const { return lies(log_); }

  // Waits until the log holds `text` after position `ab`; the position after it, or nothing when
  // the program ended or the time ran out first.
  std::optional<std::size_t> WarteAuf(const std::string& text, std::size_t ab = 0) {
    const auto ende = std::chrono::steady_clock::now() + kFrist;
    for (;;) {
      const bool vorbei = beendet();
      const std::string log = Log();
      if (const auto i = log.find(text, ab); i != std::string::npos) return i + text.size();
      if (vorbei || std::chrono::steady_clock::now() > ende) return std::nullopt;
      std::this_thread::sleep_for(kTakt);
    }
  }

  // The exit status, or nothing when the program still runs at the deadline.
  std::optional<int> WarteAufEnde() {
    const auto ende = std::chrono::steady_clock::now() + kFrist;
    while (!beendet() && std::chrono::steady_clock::now() < ende)
      std::this_thread::sleep_for(kTakt);
    return status_;
  }

 private:
  bool beendet() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A stand-in for the workshop service on the loopback: only to see which invitation the running
// program asks for.
class Dienst {
 public:
  Dienst() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Dienst() {
    for (int c : offen_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

  // The request head of the first connection. The connection stays open without an answer, so
  // the program is still checking when the test ends it (a dropped connection would race the
  // ending with the failed check's error view).
  std::string NaechsteAnfrage() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kFrist / 1ms)) != 1) return {};
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return {};
    std::string kopf;
    char puffer[4096];
    pollfd q{c, POLLIN, 0};
    while (kopf.find("\r\n\r\n") == std::string::npos &&
           ::poll(&q, 1, static_cast<int>(kFrist / 1ms)) == 1) {
      const ssize_t r = ::read(c, puffer, sizeof puffer);
      if (r <= 0) break;
      kopf.append(puffer, static_cast<std::size_t>(r));
    }
    offen_.push_back(c);
    return kopf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> offen_;
};

// The child of `pid` whose name is `name` (0: none).
pid_t kindNamens(pid_t pid, const std::string& name) {
  std::error_code f;
  for (const auto& faden : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", f)) {
    std::istringstream kinder(lies(faden.path() / "children"));
    for (pid_t k; kinder >> k;) {
      std::string comm = lies("/proc/" + std::to_string(k) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) return k;
    }
  }
  return 0;
}

// Waits for the exit status of a child (or of an orphan this process has taken in); nothing at
// the deadline.
std::optional<int> warteAufKind(pid_t pid) {
  const auto ende = std::chrono::steady_clock::now() + kFrist;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() > ende) return std::nullopt;
    std::this_thread::sleep_for(kTakt);
  }
}

// The X11 window with this title, or 0.
unsigned long fensterNamens(const char* titel) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window wurzel = 0, eltern = 0, *kinder = nullptr;
  unsigned n = 0;
  unsigned long gefunden = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &wurzel, &eltern, &kinder, &n)) {
    for (unsigned i = 0; i < n && !gefunden; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kinder[i], &name) && name && std::strcmp(name, titel) == 0)
        gefunden = kinder[i];
      if (name) XFree(name);
    }
    if (kinder) XFree(kinder);
  }
  XCloseDisplay(d);
  return gefunden;
}

// WM_CLASS (instance, class) of the window with this title.
std::pair<std::string, std::string> fensterKlasse(const char* titel) {
  std::pair<std::string, std::string> k;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return k;
  Window wurzel = 0, eltern = 0, *kinder = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &wurzel, &eltern, &kinder, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      XClassHint h{};
      if (XFetchName(d, kinder[i], &name) && name && std::strcmp(name, titel) == 0 &&
          XGetClassHint(d, kinder[i], &h)) {
        k = {h.res_name ? h.res_name : "", h.res_class ? h.res_class : ""};
        if (h.res_name) XFree(h.res_name);
        if (h.res_class) XFree(h.res_class);
      }
      if (name) XFree(name);
    }
    if (kinder) XFree(kinder);
  }
  XCloseDisplay(d);
  return k;
}

// Asks the window with this title to close, as a window manager's close button does.
bool schliesseFenster(const char* titel) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom protokolle = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom loeschen = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window wurzel = 0, eltern = 0, *kinder = nullptr;
  unsigned n = 0;
  bool gefunden = false;
  if (XQueryTree(d, DefaultRootWindow(d), &wurzel, &eltern, &kinder, &n)) {
    for (unsigned i = 0; i < n && !gefunden; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kinder[i], &name) && name && std::strcmp(name, titel) == 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = kinder[i];
        e.xclient.message_type = protokolle;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(loeschen);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, kinder[i], False, NoEventMask, &e);
        gefunden = true;
      }
      if (name) XFree(name);
    }
    if (kinder) XFree(kinder);
  }
  XCloseDisplay(d);
  return gefunden;
}

class Fenster : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_FENSTER
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib, GTK und WebKit sind nicht instrumentiert";
#endif
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Keine Anzeige oder kein Sitzungsbus (Xvfb/dbus-run-session fehlen)";
    heim_ = fs::temp_directory_path() / ("quenza-fenster-" + std::to_string(::getpid()));
    // Orphans of the programs started here come to this process, so it can see how they end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::remove_all(heim_);
    fs::create_directories(heim_);
  }
  void TearDown() override {
    if (!heim_.empty()) fs::remove_all(heim_);
  }

  // Starts the program and waits until its page has loaded, announced itself and been answered
  // with a view.
  void starteMitSeite(std::optional<Programm>& p) {
    p.emplace(heim_, "erstes", std::vector<std::string>{});
    ASSERT_TRUE(p->laeuft());
    const auto bereit = p->WarteAuf(R"(Oberfläche: {"a":"bereit"})");
    ASSERT_TRUE(bereit) << p->Log();
    ASSERT_TRUE(p->WarteAuf(R"(Ansicht: {"zustand":"start")", *bereit)) << p->Log();
  }

  fs::path heim_;
};

// The window runs in a process of its own: when it dies, the customer has lost the window that
// lets them end the session, so the program ends it as when the window was closed, and exits.
TEST_F(Fenster, FensterprozessGetoetetBeendetSitzungUndProgramm) {
  std::optional<Programm> p;
  starteMitSeite(p);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const pid_t fenster = kindNamens(p->pid(), "quenza-fenster");
  ASSERT_GT(fenster, 0) << p->Log();
  ASSERT_EQ(::kill(fenster, SIGKILL), 0);
  EXPECT_EQ(p->WarteAufEnde(), 0) << p->Log();
  EXPECT_NE(p->Log().find(R"(Ansicht: {"zustand":"beendet")"), std::string::npos) << p->Log();
  EXPECT_NE(p->Log().find("Fenster: das Fensterprogramm hat sich beendet"), std::string::npos)
      << p->Log();
  // Reaped by the program: no zombie left behind.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(fenster)));
}

// And when the program dies, its window does not stay behind as a window that does nothing.
TEST_F(Fenster, ProgrammGetoetetBeendetDasFenster) {
  std::optional<Programm> p;
  starteMitSeite(p);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const pid_t fenster = kindNamens(p->pid(), "quenza-fenster");
  ASSERT_GT(fenster, 0) << p->Log();
  ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
  EXPECT_EQ(p->WarteAufEnde(), 128 + SIGKILL);
  EXPECT_EQ(warteAufKind(fenster), 0) << p->Log();
  EXPECT_EQ(fensterNamens("Tandrel Quenza"), 0u);
}

// The window process on its own, with this test in the program's place at the other end of the
// socket: what goes down and what comes up.
class Draht {
 public:
  explicit Draht(const fs::path& log) {
    int paar[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, paar) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, paar[1], 3);
    std::vector<std::string> umgebung;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) umgebung.emplace_back(*e);
    }
    umgebung.push_back("LSAN_OPTIONS=suppressions=" QUENZA_LSAN);
    std::vector<char*> envp;
    for (auto& e : umgebung) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUENZA_FENSTER), nullptr};
    if (posix_spawn(&pid_, QUENZA_FENSTER, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(paar[1]);
    fd_ = paar[0];
  }
  ~Draht() {
    Schliesse();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool laeuft() const { return pid_ > 0 && fd_ >= 0; }
  void Sende(const std::string& zeile) {
    const std::string z = zeile + "\n";
    ASSERT_EQ(::send(fd_, z.data(), z.size(), MSG_NOSIGNAL), static_cast<ssize_t>(z.size()));
  }
  // The next line that comes up and contains `text` (earlier ones are passed over); empty at
  // the deadline or the end.
  std::string WarteAuf(const std::string& text) {
    const auto ende = std::chrono::steady_clock::now() + kFrist;
    for (;;) {
      for (std::size_t nl; (nl = rest_.find('\n')) != std::string::npos;) {
        std::string zeile = rest_.substr(0, nl);
        rest_.erase(0, nl + 1);
        if (zeile.find(text) != std::string::npos) return zeile;
      }
      const auto jetzt = std::chrono::steady_clock::now();
      if (jetzt > ende) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>((ende - jetzt) / 1ms) + 1) <= 0) continue;
      char puffer[65536];
      const ssize_t n = ::read(fd_, puffer, sizeof puffer);
      if (n <= 0) return {};
      rest_.append(puffer, static_cast<std::size_t>(n));
    }
  }
  void Schliesse() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::optional<int> WarteAufEnde() {
    if (!status_) status_ = warteAufKind(pid_);
    return status_;
  }
  // Still running after a moment (it waits for the program).
  bool LaeuftNoch() {
    std::this_thread::sleep_for(200ms);
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string rest_;
  std::optional<int> status_;
};

TEST_F(Fenster, FensterprozessSprichtUeberDenDraht) {
  Draht d(heim_ / "fenster.log");
  ASSERT_TRUE(d.laeuft());
  EXPECT_EQ(d.WarteAuf(R"("t":"gestartet")"), R"({"t":"gestartet"})");
  // Up: the window's name for the desktop's dialogs, and the page's actions.
  const std::string kennung = d.WarteAuf(R"("t":"kennung")");
  char erwartet[64];
  std::snprintf(erwartet, sizeof erwartet, R"({"t":"kennung","text":"x11:%lx"})",
                fensterNamens("Tandrel Quenza"));
  EXPECT_EQ(kennung, erwartet);
  EXPECT_EQ(d.WarteAuf(R"("t":"seite")"), R"({"t":"seite","text":"{\"a\":\"bereit\"}"})");
  // Down: lines that are no message are passed over; a script runs in the page.
  d.Sende("kein JSON");
  d.Sende(R"({"t":"unbekannt","text":"x"})");
  d.Sende(
      R"x({"t":"js","text":"window.webkit.messageHandlers.qz.postMessage('Antwort ' + (1 + 1))"})x");
  EXPECT_EQ(d.WarteAuf("Antwort"), R"({"t":"seite","text":"Antwort 2"})");
  // Clipboard requests go to the window's toolkit and are answered by their number.
  d.Sende(R"({"t":"ablage-setze","id":41,"text":"Grüße €😀"})");
  EXPECT_EQ(d.WarteAuf(R"("t":"ablage")"), R"({"t":"ablage","text":"","id":41})");
  d.Sende(R"({"t":"ablage-lies","id":42})");
  EXPECT_EQ(d.WarteAuf(R"("t":"ablage")"), R"({"t":"ablage","text":"Grüße €😀","id":42})");
  // Closed by the customer: the window says so and waits until the program has ended the
  // session (it closes its end), then ends.
  ASSERT_TRUE(schliesseFenster("Tandrel Quenza"));
  EXPECT_EQ(d.WarteAuf(R"("t":"zu")"), R"({"t":"zu"})");
  EXPECT_TRUE(d.LaeuftNoch());
  d.Schliesse();
  EXPECT_EQ(d.WarteAufEnde(), 0) << lies(heim_ / "fenster.log");
}

// Started by hand, without the program's socket, it says what it is and ends.
TEST_F(Fenster, FensterprozessOhneProgrammEndetMitHinweis) {
  const fs::path log = heim_ / "allein.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclose(&fa, 3);
  char* argv[] = {const_cast<char*>(QUENZA_FENSTER), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, QUENZA_FENSTER, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(warteAufKind(pid), 2);
  EXPECT_NE(lies(log).find("wird von ihm gestartet"), std::string::npos) << lies(log);
  EXPECT_EQ(fensterNamens("Tandrel Quenza"), 0u);
}

TEST_F(Fenster, SeiteMeldetSichZweiterStartReichtLinkWeiterSigtermBeendetDieSitzung) {
  std::optional<Programm> erstes;
  starteMitSeite(erstes);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  Dienst dienst;
  ASSERT_NE(dienst.Port(), 0);
  const std::string schluessel = "Einladung_zum_Fenstertest-0123456789";
  const std::string link =
      "http://127.0.0.1:" + std::to_string(dienst.Port()) + "/quenza/" + schluessel;
  Programm zweites(heim_, "zweites", {"-psn_0_4711", link});
  ASSERT_TRUE(zweites.laeuft());
  EXPECT_EQ(zweites.WarteAufEnde(), 0) << zweites.Log();
  // The second start builds no session of its own.
  EXPECT_EQ(zweites.Log().find("Ansicht:"), std::string::npos) << zweites.Log();

  // The running program checks exactly that invitation with the service.
  const std::string anfrage = dienst.NaechsteAnfrage();
  EXPECT_NE(anfrage.find("GET /api/public/quenza/" + schluessel + " "), std::string::npos)
      << anfrage << erstes->Log();
  EXPECT_TRUE(erstes->WarteAuf(R"("zustand":"pruefe")")) << erstes->Log();

  ASSERT_EQ(::kill(erstes->pid(), SIGTERM), 0);
  EXPECT_EQ(erstes->WarteAufEnde(), 0) << erstes->Log();
  EXPECT_NE(erstes->Log().find(R"(Ansicht: {"zustand":"beendet")"), std::string::npos)
      << erstes->Log();
}

TEST_F(Fenster, SchliessenDesFenstersBeendetDieSitzungVorDemProgramm) {
  std::optional<Programm> p;
  starteMitSeite(p);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const auto klasse = fensterKlasse("Tandrel Quenza");
  EXPECT_EQ(klasse.second, "de.tandrel.Quenza") << "StartupWMClass of the desktop entry";
  ASSERT_TRUE(schliesseFenster("Tandrel Quenza"));
  EXPECT_EQ(p->WarteAufEnde(), 0) << p->Log();
  EXPECT_NE(p->Log().find(R"(Ansicht: {"zustand":"beendet")"), std::string::npos) << p->Log();
  // The page's web engine kept nothing in the home.
  for (const char* ordner : {".local/share/quenza-fenster", ".cache/quenza-fenster",
                             ".local/share/webkitgtk", ".cache/webkitgtk"})
    EXPECT_FALSE(fs::exists(heim_ / ordner)) << ordner;
}

}  // namespace
