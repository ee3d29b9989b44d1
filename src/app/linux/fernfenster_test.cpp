// quenza's side of its window against the real window program, on a private Xvfb and session bus
// (desktop.sh): what the session hands to the window reaches the page, what the page says comes
// back, clipboard requests are answered by number, and however the window goes, `Starte` returns
// with the window-closed callback run and the window process reaped.
#include "app/linux/fernfenster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenza::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: WebKit's first start on a loaded machine (and under the sanitizers) is slow.
constexpr auto kFrist = 90s;

// What the page said, for the test's thread to wait on.
class Seite {
 public:
  void operator()(std::string n) {
    {
      std::lock_guard l(mu_);
      nachrichten_.push_back(std::move(n));
    }
    cv_.notify_all();
  }
  bool WarteAuf(const std::string& text) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kFrist, [&] {
      for (const auto& n : nachrichten_) {
        if (n == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> nachrichten_;
};

// The window process of `f`: the one child of this process named quenza-fenster.
pid_t fensterprozess() {
  std::ifstream kinder("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t k; kinder >> k;) {
    std::ifstream comm("/proc/" + std::to_string(k) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "quenza-fenster") return k;
  }
  return 0;
}

class Fernfenster : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUENZA_OHNE_TSAN_FENSTER
    GTEST_SKIP() << "Unter ThreadSanitizer nicht: GLib, GTK und WebKit sind nicht instrumentiert";
#endif
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "Keine Anzeige oder kein Sitzungsbus (Xvfb/dbus-run-session fehlen)";
    ::setenv("LSAN_OPTIONS", "suppressions=" QUENZA_LSAN, 1);
    ASSERT_EQ(app::Fernfenster::Melde("", QUENZA_FENSTER, f_), Anmeldung::Erstes);
    pid_ = fensterprozess();
    ASSERT_GT(pid_, 0);
  }

  // Runs the main loop until the window goes; `probe` runs on a thread of its own meanwhile.
  void starte(const std::function<void()>& probe) {
    Rueckrufe r;
    r.nachricht = [this](std::string n) { seite_(std::move(n)); };
    r.zu = [this] { zu_ = true; };
    r.verworfen = [this] { verworfen_ = true; };
    // Ends the loop also when the probe gives up early (a failed assertion).
    std::thread t([&] {
      probe();
      f_->Beende();
    });
    f_->Starte(r);
    t.join();
  }

  std::unique_ptr<app::Fernfenster> f_;
  pid_t pid_ = 0;
  Seite seite_;
  bool zu_ = false;
  std::atomic<bool> verworfen_{false};
};

TEST_F(Fernfenster, SkriptHinSeiteZurueckAblageNachNummerBeendenRaeumtAuf) {
  starte([this] {
    ASSERT_TRUE(seite_.WarteAuf(R"({"a":"bereit"})"));
    f_->JS("window.webkit.messageHandlers.qz.postMessage('Antwort ' + (2 + 3))");
    EXPECT_TRUE(seite_.WarteAuf("Antwort 5"));
    EXPECT_TRUE(f_->Kennung().starts_with("x11:")) << f_->Kennung();
    // The clipboard through the window's toolkit, each answer to its own question.
    ASSERT_TRUE(f_->SetzeAblage("Grüße €😀").ok());
    const auto gelesen = f_->LiesAblage();
    ASSERT_TRUE(gelesen.ok()) << gelesen.fehler();
    EXPECT_EQ(*gelesen, "Grüße €😀");
  });
  EXPECT_TRUE(zu_);
  // Reaped: not even a zombie is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid_)));
  EXPECT_EQ(f_->LiesAblage().fehler(), "Das Quenza-Fenster ist geschlossen.");
}

// A view too long for the line limit must not leave the page showing the state before it (here:
// still waiting while the technician would already be connected).
TEST_F(Fernfenster, ZuLangeAnsichtZeigtEineSichereSeiteStattDerAlten) {
  const std::string frage =
      "window.webkit.messageHandlers.qz.postMessage('Stand ' + "
      "document.getElementById('app').innerText.includes('Warten auf') + ' ' + "
      "!!document.getElementById('gestoert'))";
  starte([&] {
    ASSERT_TRUE(seite_.WarteAuf(R"({"a":"bereit"})"));
    // One script: the window gets only the newest of several waiting ones.
    f_->JS(R"(qz.empfange({"zustand":"warte","techniker":"Frau Berg","chat":[]});)" + frage);
    ASSERT_TRUE(seite_.WarteAuf("Stand true false"));
    f_->JS(R"(qz.empfange({"zustand":"aktiv","chat":[],"werkstatt":")" +
           std::string(Zeilenleser::kGrenze, 'x') + R"("}))");
    const auto ende = std::chrono::steady_clock::now() + kFrist;
    while (!verworfen_ && std::chrono::steady_clock::now() < ende)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(verworfen_) << "the program is told";
    f_->JS(frage);
    EXPECT_TRUE(seite_.WarteAuf("Stand false true"));
  });
}

TEST_F(Fernfenster, GetoetetesFensterEndetWieGeschlossenes) {
  starte([this] {
    ASSERT_TRUE(seite_.WarteAuf(R"({"a":"bereit"})"));
    ::kill(pid_, SIGKILL);
  });
  EXPECT_TRUE(zu_);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid_)));
}

}  // namespace
}  // namespace quenza::app
