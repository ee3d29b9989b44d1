// The clipboard against xclip, an independent program on the same private Xvfb (xvfb.sh).
// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/uhr.h"
#include "plattform/linux/linux.h"
#include "plattform/linux/warte.h"
#include "plattform/linux/x11/x11_ablage.h"

extern char** environ;

namespace quenza::plattform {
namespace {

using namespace std::chrono_literals;

using pruefung::Warte;

bool xclipDa() {
  std::stringstream pfade(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string p; std::getline(pfade, p, ':');)
    if (!p.empty() && access((p + "/xclip").c_str(), X_OK) == 0) return true;
  return false;
}

// Starts xclip with `args`; `ein` goes to its standard input, its output is collected by `aus`
// when given, otherwise dropped.
pid_t starteXclip(std::vector<std::string> args, int ein, int aus) {
  args.insert(args.begin(), "xclip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ein, 0);
  if (aus >= 0)
    posix_spawn_file_actions_adddup2(&fa, aus, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What `xclip -o` prints for the clipboard in `ziel`; nothing when xclip fails.
std::optional<std::string> xclipLies(const std::string& ziel = "UTF8_STRING") {
  int rohr[2];
  if (pipe2(rohr, O_CLOEXEC) != 0) return std::nullopt;
  const int leer = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = starteXclip({"-o", "-selection", "clipboard", "-t", ziel}, leer, rohr[1]);
  close(leer);
  close(rohr[1]);
  std::string aus;
  char puffer[65536];
  for (ssize_t n; (n = read(rohr[0], puffer, sizeof puffer)) > 0;) aus.append(puffer, n);
  close(rohr[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return aus;
}

// An xclip in the foreground serving `text` until the end of the test or until `Ende`.
class XclipBesitzer {
 public:
  XclipBesitzer(Display* dpy, const std::string& text, const std::string& ziel = "UTF8_STRING")
      : dpy_(dpy) {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Window vorher = XGetSelectionOwner(dpy_, clipboard);
    int rohr[2];
    if (pipe2(rohr, O_CLOEXEC) != 0) return;
    pid_ = starteXclip({"-quiet", "-selection", "clipboard", "-t", ziel}, rohr[0], -1);
    close(rohr[0]);
    for (std::size_t i = 0; i < text.size();) {
      const ssize_t n = write(rohr[1], text.data() + i, text.size() - i);
      if (n <= 0) break;
      i += static_cast<std::size_t>(n);
    }
    close(rohr[1]);
    bereit_ = pid_ > 0 && Warte([&] {
                const Window w = XGetSelectionOwner(dpy_, clipboard);
                return w != None && w != vorher;
              });
  }
  ~XclipBesitzer() { Ende(); }
  bool Bereit() const { return bereit_; }
  void Ende() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    Warte([&] { return XGetSelectionOwner(dpy_, clipboard) == None; });
  }

 private:
  Display* dpy_;
  pid_t pid_ = -1;
  bool bereit_ = false;
};

std::string grosserText(std::size_t n) {
  const std::string muster = "Grüße aus der Werkstatt € 😀 Zeile\n";
  std::string t;
  while (t.size() < n) t += muster;
  t.resize(n);
  // Cut only between characters: the text must stay valid UTF-8.
  while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
  if (!t.empty() && static_cast<unsigned char>(t.back()) >= 0xC0) t.pop_back();
  while (t.size() < n) t += 'x';
  return t;
}

// Equality without gtest's line diff, which takes far too much memory on megabyte texts.
::testing::AssertionResult gleich(const std::optional<std::string>& ist, const std::string& soll) {
  if (!ist) return ::testing::AssertionFailure() << "nichts gelesen";
  if (*ist == soll) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < ist->size() && i < soll.size() && (*ist)[i] == soll[i]) ++i;
  return ::testing::AssertionFailure()
         << ist->size() << " statt " << soll.size() << " Bytes, verschieden ab Byte " << i << ": \""
         << ist->substr(i, 40) << "\" statt \"" << soll.substr(i, 40) << "\"";
}

// A clipboard manager of the test's own, on a connection and thread of its own: it owns
// CLIPBOARD_MANAGER and, asked for SAVE_TARGETS, fetches the clipboard's text, takes the
// clipboard and serves the text from then on. A silent one never answers.
class Ablageverwaltung {
 public:
  explicit Ablageverwaltung(bool stumm = false) : stumm_(stumm) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    w_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, atom("CLIPBOARD_MANAGER"), w_, CurrentTime);
    XSync(dpy_, False);
    faden_ = std::thread([this] { lauf(); });
  }
  ~Ablageverwaltung() {
    ende_ = true;
    if (faden_.joinable()) faden_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  // How often SAVE_TARGETS was asked for, and the targets named in the last request.
  int Anfragen() const { return anfragen_; }
  std::vector<std::string> Ziele() {
    std::lock_guard g(mu_);
    return ziele_;
  }

 private:
  Atom atom(const char* n) { return XInternAtom(dpy_, n, False); }

  void lauf() {
    while (!ende_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (XPending(dpy_) == 0) poll(&p, 1, 20);
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == SelectionRequest) bediene(e.xselectionrequest);
      }
    }
  }

  void bediene(const XSelectionRequestEvent& r) {
    XEvent a{};
    a.xselection.type = SelectionNotify;
    a.xselection.requestor = r.requestor;
    a.xselection.selection = r.selection;
    a.xselection.target = r.target;
    a.xselection.time = r.time;
    a.xselection.property = None;
    if (r.selection == atom("CLIPBOARD_MANAGER") && r.target == atom("SAVE_TARGETS")) {
      ++anfragen_;
      if (stumm_) return;
      merkeZiele(r);
      if (holeText()) a.xselection.property = r.property;
    } else if (r.selection == atom("CLIPBOARD") && r.target == atom("UTF8_STRING") && text_) {
      XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_->data()),
                      static_cast<int>(text_->size()));
      a.xselection.property = r.property;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &a);
    XFlush(dpy_);
  }

  void merkeZiele(const XSelectionRequestEvent& r) {
    Atom typ = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* d = nullptr;
    std::vector<std::string> ziele;
    if (r.property != None &&
        XGetWindowProperty(dpy_, r.requestor, r.property, 0, 64, False, XA_ATOM, &typ, &format, &n,
                           &rest, &d) == Success &&
        d && format == 32) {
      for (unsigned long i = 0; i < n; ++i) {
        char* name = XGetAtomName(dpy_, reinterpret_cast<Atom*>(d)[i]);
        ziele.emplace_back(name ? name : "");
        if (name) XFree(name);
      }
    }
    if (d) XFree(d);
    std::lock_guard g(mu_);
    ziele_ = std::move(ziele);
  }

  // The clipboard's text, fetched as any program does; then the clipboard is ours.
  bool holeText() {
    const Atom p = atom("PRUEF_VERWALTUNG");
    XConvertSelection(dpy_, atom("CLIPBOARD"), atom("UTF8_STRING"), p, w_, CurrentTime);
    XEvent e;
    const auto bis = std::chrono::steady_clock::now() + 10s;
    while (true) {
      if (XCheckTypedWindowEvent(dpy_, w_, SelectionNotify, &e)) break;
      if (std::chrono::steady_clock::now() > bis) return false;
      std::this_thread::sleep_for(5ms);
    }
    if (e.xselection.property == None) return false;
    Atom typ = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* d = nullptr;
    XGetWindowProperty(dpy_, w_, p, 0, 1 << 20, True, AnyPropertyType, &typ, &format, &n, &rest,
                       &d);
    if (!d) return false;
    text_ = std::string(reinterpret_cast<const char*>(d), n);
    XFree(d);
    XSetSelectionOwner(dpy_, atom("CLIPBOARD"), w_, CurrentTime);
    return true;
  }

  const bool stumm_;
  Display* dpy_ = nullptr;
  Window w_ = 0;
  std::atomic<bool> ende_{false};
  std::atomic<int> anfragen_{0};
  std::mutex mu_;
  std::vector<std::string> ziele_;
  std::optional<std::string> text_;  // the manager's thread only
  std::thread faden_;
};

class X11AblageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "Keine Anzeige (DISPLAY leer): Desktop-Test übersprungen.";
    if (!xclipDa()) GTEST_SKIP() << "xclip fehlt: Zwischenablage-Test übersprungen.";
    std::signal(SIGPIPE, SIG_IGN);
    anzeige = d;
    dpy = XOpenDisplay(d);
    ASSERT_NE(dpy, nullptr);
    sys = Neu();
    ASSERT_EQ(sys->Name(), "linux");
  }
  void TearDown() override {
    sys.reset();
    if (dpy) XCloseDisplay(dpy);
  }

  std::string anzeige;
  Display* dpy = nullptr;
  std::unique_ptr<System> sys;
};

TEST_F(X11AblageTest, UnserTextKommtBeiXclipAn) {
  for (const std::string& text :
       {std::string("Hallo Werkstatt"), std::string("Grüße €😀"), grosserText(100001)}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_TRUE(sys->SetzeZwischenablage(text).ok());
    EXPECT_TRUE(gleich(xclipLies(), text));
    EXPECT_TRUE(gleich(xclipLies("text/plain;charset=utf-8"), text));
  }
  EXPECT_TRUE(sys->SetzeZwischenablage("Grüße €😀").ok());
  EXPECT_EQ(xclipLies("STRING"),
            "Gr\xFC\xDF"
            "e ??");
  const auto ziele = xclipLies("TARGETS");
  ASSERT_TRUE(ziele);
  EXPECT_NE(ziele->find("UTF8_STRING"), std::string::npos);
  EXPECT_NE(ziele->find("STRING"), std::string::npos);
  EXPECT_EQ(xclipLies("image/png").value_or(""), "");
  // Still served after a refused target.
  EXPECT_EQ(xclipLies(), "Grüße €😀");
}

TEST_F(X11AblageTest, StueckweiseWennEinStueckZuKleinIst) {
  auto ablage = X11Ablage::oeffne(anzeige, basis::Uhr::Echt(), {.stueck = 4096});
  ASSERT_TRUE(ablage);
  const std::string text = grosserText(100001);
  ablage->setze(text);
  EXPECT_TRUE(gleich(xclipLies(), text));
  EXPECT_TRUE(gleich(ablage->lies(), text));
}

TEST_F(X11AblageTest, FremderTextKommtBeiUnsAn) {
  // Beyond what xclip puts into one property, so that it sends in pieces.
  long max = XExtendedMaxRequestSize(dpy);
  if (max <= 0) max = XMaxRequestSize(dpy);
  struct Fall {
    std::string text, ziel, erwartet;
  };
  const Fall faelle[] = {
      {"Hallo", "UTF8_STRING", "Hallo"},
      {"Grüße €😀", "UTF8_STRING", "Grüße €😀"},
      {grosserText(100001), "UTF8_STRING", grosserText(100001)},
      {grosserText(static_cast<std::size_t>(max) + 5000), "UTF8_STRING",
       grosserText(static_cast<std::size_t>(max) + 5000)},
      // Broken bytes are replaced, not passed on.
      {"a\xFF\xFE"
       "b\xC3",
       "UTF8_STRING",
       "a\uFFFD\uFFFD"
       "b\uFFFD"},
      // An owner that has only Latin-1 text.
      {"Gr\xFC\xDF"
       "e",
       "STRING", "Grüße"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.erwartet.substr(0, 20));
    XclipBesitzer xclip(dpy, f.text, f.ziel);
    ASSERT_TRUE(xclip.Bereit());
    EXPECT_TRUE(gleich(*sys->Zwischenablage(), f.erwartet));
  }
}

TEST_F(X11AblageTest, NachUebernahmeGiltDerFremdeText) {
  EXPECT_EQ(*sys->Zwischenablage(), "");
  EXPECT_TRUE(sys->SetzeZwischenablage("alt").ok());
  EXPECT_EQ(*sys->Zwischenablage(), "alt");
  XclipBesitzer xclip(dpy, "neu");
  ASSERT_TRUE(xclip.Bereit());
  EXPECT_EQ(*sys->Zwischenablage(), "neu");
  EXPECT_EQ(xclipLies(), "neu");
  xclip.Ende();
  // Nobody owns it now; our old text must not come back.
  EXPECT_EQ(*sys->Zwischenablage(), "");
  EXPECT_EQ(xclipLies().value_or(""), "");
  EXPECT_TRUE(sys->SetzeZwischenablage("wieder").ok());
  EXPECT_EQ(xclipLies(), "wieder");
}

TEST_F(X11AblageTest, StummerBesitzerGibtNachDerFristLeer) {
  basis::FalscheUhr uhr;
  auto ablage = X11Ablage::oeffne(anzeige, uhr);
  ASSERT_TRUE(ablage);
  // The test's window owns the clipboard and never answers.
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy, False);
  std::string gelesen = "unberührt";
  std::thread leser([&] { gelesen = ablage->lies(); });
  uhr.WarteAufSchlaefer(1);
  uhr.Vorwaerts(kAblageWarten);
  leser.join();
  EXPECT_EQ(gelesen, "");
  // The abandoned read does not block what comes after it.
  ablage->setze("danach");
  EXPECT_EQ(ablage->lies(), "danach");
  EXPECT_EQ(xclipLies(), "danach");
  XDestroyWindow(dpy, w);
}

// A program that stops taking the pieces of a transfer is given up after the standstill time.
TEST_F(X11AblageTest, StockenderEmpfaengerWirdAufgegeben) {
  basis::FalscheUhr uhr;
  auto ablage = X11Ablage::oeffne(anzeige, uhr, {.stueck = 4096});
  ASSERT_TRUE(ablage);
  const std::string text = grosserText(20000);
  ablage->setze(text);
  const Atom p = XInternAtom(dpy, "PRUEF_ZIEL", False);
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, w, PropertyChangeMask);
  // Waits at most `frist` for an event that `passt`.
  const auto ereignis = [&](const std::function<bool(const XEvent&)>& passt,
                            std::chrono::milliseconds frist) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    do {
      while (XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (passt(e)) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < ende);
    return false;
  };
  const auto neuesStueck = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.atom == p &&
           e.xproperty.state == PropertyNewValue;
  };

  XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False),
                    XInternAtom(dpy, "UTF8_STRING", False), p, w, CurrentTime);
  ASSERT_TRUE(ereignis([](const XEvent& e) { return e.type == SelectionNotify; }, 10s));
  Atom typ = 0;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* d = nullptr;
  XGetWindowProperty(dpy, w, p, 0, 1, False, AnyPropertyType, &typ, &format, &n, &rest, &d);
  if (d) XFree(d);
  ASSERT_EQ(typ, XInternAtom(dpy, "INCR", False));
  XDeleteProperty(dpy, w, p);  // taking the announcement asks for the first piece
  ASSERT_TRUE(ereignis(neuesStueck, 10s));

  // The first piece is never taken.
  uhr.Vorwaerts(kAblageStillstand);
  EXPECT_EQ(ablage->lies(), text);  // an order wakes the clipboard's thread
  XDeleteProperty(dpy, w, p);
  EXPECT_FALSE(ereignis(neuesStueck, 300ms)) << "ein zweites Stück nach dem Aufgeben";
  // Others are still served.
  EXPECT_TRUE(gleich(xclipLies(), text));
  XDestroyWindow(dpy, w);
}

// The workshop's text stays on the clipboard after we are gone, where a clipboard manager runs.
TEST_F(X11AblageTest, TextBleibtBeiDerAblageverwaltung) {
  sys.reset();  // the one from SetUp must not take part
  Ablageverwaltung verwaltung;
  auto ablage = X11Ablage::oeffne(anzeige, basis::Uhr::Echt());
  ASSERT_TRUE(ablage);
  // Nothing of ours on the clipboard: the manager is not bothered.
  ablage.reset();
  EXPECT_EQ(verwaltung.Anfragen(), 0);

  ablage = X11Ablage::oeffne(anzeige, basis::Uhr::Echt());
  ablage->setze("Grüße aus der Werkstatt");
  ablage.reset();
  EXPECT_EQ(verwaltung.Anfragen(), 1);
  EXPECT_EQ(verwaltung.Ziele(),
            (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}));
  EXPECT_EQ(xclipLies(), "Grüße aus der Werkstatt");
}

// A manager that never answers holds up the end only for the hand-over's time.
TEST_F(X11AblageTest, StummeAblageverwaltungHaeltDasEndeNurKurzAuf) {
  sys.reset();
  Ablageverwaltung verwaltung(true);
  basis::FalscheUhr uhr;
  auto ablage = X11Ablage::oeffne(anzeige, uhr);
  ASSERT_TRUE(ablage);
  ablage->setze("weg");
  std::thread ende([&] { ablage.reset(); });
  // The end waits on our clock for the manager's answer.
  const bool wartet = Warte([&] { return uhr.Schlaefer() >= 1 && verwaltung.Anfragen() == 1; });
  uhr.Vorwaerts(kAblageUebergabe);
  ende.join();
  EXPECT_TRUE(wartet);
  EXPECT_FALSE(ablage);
}

}  // namespace
}  // namespace quenza::plattform
