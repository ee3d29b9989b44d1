#pragma once
// The shell without a window: runs until SIGINT/SIGTERM or `Beenden`, then calls the
// window-closed callback synchronously, so the session ends before the process does. Lines on
// standard input are taken as action messages of the page.
#include <functional>
#include <string>
#include <string_view>

namespace quenza::app {

struct Rueckrufe {
  std::function<void(std::string)> link;       // an invitation link from the system
  std::function<void(std::string)> nachricht;  // one action message from the page
  std::function<void()> zu;                    // the window was closed
  std::function<void(std::string)> kennung;    // the window's name for the desktop's dialogs
  // The window could not take a view and shows a safe page instead.
  std::function<void()> verworfen;
};

// Standard input stands in for the page: each line is one action message, as the page would
// send it. A line longer than any page message is dropped whole, and `zuLang` is told.
class Zeilenleser {
 public:
  explicit Zeilenleser(std::function<void(std::string)> nachricht,
                       std::function<void()> zuLang = {})
      : nachricht_(std::move(nachricht)), zuLangMelden_(std::move(zuLang)) {}
  // Reads what is there and hands on each complete line; false at the end of the input.
  bool Lies(int fd);

  static constexpr std::size_t kGrenze = 8 << 20;

 private:
  void gib();
  std::function<void(std::string)> nachricht_;
  std::function<void()> zuLangMelden_;
  std::string zeile_;
  bool zuLang_ = false;
};

// Blocks until the program is asked to end.
void StarteKonsole(Rueckrufe r);
// Page scripts have nowhere to run without a window.
void KonsolenJS(const std::string& skript);
// Asks the running shell to end (the page's "schliessen").
void BeendeKonsole();

}  // namespace quenza::app
