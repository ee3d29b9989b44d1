// Screen capture at 1280 x 800 through the desktop portal (PipeWire, headless mutter) against
// the X11 capture (MIT-SHM, Xvfb), in the same run: while a window repaints itself in a new
// colour on every frame, the frames per second that reach the newest-frame store, the CPU time
// of this process per second, and that of the display server (mutter, Xvfb). Runs inside
// gnome.sh and starts an Xvfb of its own beside it. `portal_bench --kurz` runs briefly (for CI);
// figures are printed, never checked.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/uhr.h"
#include "plattform/geometrie.h"
#include "plattform/linux/linux.h"
#include "plattform/linux/wayland/wayland.h"
#include "plattform/linux/x11/x11_aufnahme.h"

extern char** environ;

namespace {

using namespace quenza;
using Uhr = std::chrono::steady_clock;

constexpr const char* kFlackern = R"(
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
w = Gtk.Window()
css = Gtk.CssProvider()
css.load_from_data(b'.a { background-color: #204080; } .b { background-color: #d0a030; }')
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, 600)
box = Gtk.Box(hexpand=True, vexpand=True)
w.add(box)
n = [0]
def tick(*a):
    c = box.get_style_context()
    c.remove_class('ab'[n[0] % 2]); n[0] += 1; c.add_class('ab'[n[0] % 2])
    box.queue_draw()
    return True
box.add_tick_callback(tick)
w.fullscreen(); w.show_all()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
)";

pid_t starte(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> alle(env);
  for (char** e = environ; *e; ++e) alle.emplace_back(*e);
  for (auto& e : alle) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

void beende(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double eigeneCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds the process has used so far.
double fremdeCpu(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string feld;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> feld; ++i) {
    if (i == 14) ut = std::stod(feld);
    if (i == 15) st = std::stod(feld);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process of that name that lives in our runtime folder.
pid_t finde(const char* name) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  DIR* d = opendir("/proc");
  pid_t gefunden = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(c, comm);
    if (comm != name) continue;
    std::ifstream u("/proc/" + std::to_string(pid) + "/environ");
    std::string env((std::istreambuf_iterator<char>(u)), {});
    if (run && env.find(std::string("XDG_RUNTIME_DIR=") + run) != std::string::npos) gefunden = pid;
  }
  if (d) closedir(d);
  return gefunden;
}

struct Messung {
  double bilderProS = 0, cpuProzent = 0, serverProzent = 0;
};

Messung miss(plattform::Aufnahme& a, pid_t server, double sekunden) {
  // Settle first: the first frames come with the stream's start-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = Uhr::now();
  const double c0 = eigeneCpu(), s0 = fremdeCpu(server);
  const std::uint64_t n0 = a.Neuestes().Nr;
  // Asked at the stream's tick, as the stream loop does: the X11 capture reads the screen only
  // when it is asked, the portal's frames arrive by themselves.
  for (auto naechster = t0; Uhr::now() - t0 < std::chrono::duration<double>(sekunden);) {
    naechster += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(naechster);
    a.Neuestes();
  }
  const double dauer = std::chrono::duration<double>(Uhr::now() - t0).count();
  Messung m;
  m.bilderProS = static_cast<double>(a.Neuestes().Nr - n0) / dauer;
  m.cpuProzent = 100 * (eigeneCpu() - c0) / dauer;
  m.serverProzent = 100 * (fremdeCpu(server) - s0) / dauer;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const bool kurz = argc > 1 && std::strcmp(argv[1], "--kurz") == 0;
  const double sekunden = kurz ? 2 : 10;
  const char* werkzeug = std::getenv("QUENZA_GNOME_WERKZEUG");
  if (!werkzeug || !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "portal_bench: nur in gnome.sh (übersprungen)\n");
    return 77;
  }
  int rohr[2];
  if (pipe(rohr) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, rohr[1], 3);
  std::vector<std::string> xa = {"Xvfb",        "-displayfd", "3",         "-screen", "0",
                                 "1280x800x24", "-noreset",   "-nolisten", "tcp"};
  std::vector<char*> xv;
  for (auto& a : xa) xv.push_back(a.data());
  xv.push_back(nullptr);
  pid_t xvfb = -1;
  if (posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, xv.data(), environ) != 0) {
    std::fprintf(stderr, "portal_bench: Xvfb fehlt (übersprungen)\n");
    return 77;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(rohr[1]);
  // Xvfb writes the number and the line's end apart, and dies if it cannot: read to the end
  // of the line, and keep the pipe open while Xvfb runs.
  std::string nr;
  for (char c; nr.size() < 16 && read(rohr[0], &c, 1) == 1 && c != '\n';) nr += c;
  if (nr.empty()) {
    beende(xvfb);
    return 1;
  }
  const std::string anzeige = ":" + nr;
  const char* x = anzeige.c_str();
  const std::string skript = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/flackern.py";
  std::ofstream(skript) << kFlackern;

  // --- portal: a restore token seeded, so no dialog is needed
  const std::string token = "00000000-0000-4000-8000-00000000b001";
  const pid_t saat = starte({"/usr/bin/python3", std::string(werkzeug) + "/token.py", token});
  waitpid(saat, nullptr, 0);
  const std::string datei = plattform::tokenPfad();
  std::error_code ordnerFehler;
  std::filesystem::create_directories(std::filesystem::path(datei).parent_path(), ordnerFehler);
  std::ofstream(datei) << token << "\n";

  Messung portal, x11;
  {
    const pid_t fenster = starte({"/usr/bin/python3", skript}, {"GDK_BACKEND=wayland"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto sys = plattform::Neu();
    sys->FrageBildschirm();
    const auto bis = Uhr::now() + std::chrono::seconds(20);
    while (!sys->Rechte().Bildschirm && Uhr::now() < bis)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto a = sys->StarteAufnahme("1", 0);
    if (!a.ok()) {
      std::fprintf(stderr, "portal_bench: %s\n", a.fehler().c_str());
      beende(fenster);
      beende(xvfb);
      return 1;
    }
    portal = miss(**a, finde("mutter"), sekunden);
    (*a)->Stopp();
    beende(fenster);
  }
  {
    const pid_t fenster =
        starte({"/usr/bin/python3", skript}, {"GDK_BACKEND=x11", "DISPLAY=" + anzeige});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    plattform::Lage l{"0", "Bildschirm", 1280, 800, 0, 0, 1280, 800, true};
    auto a = plattform::starteX11Aufnahme(x, l, 1280, 800, basis::Uhr::Echt());
    if (!a.ok()) {
      std::fprintf(stderr, "portal_bench: %s\n", a.fehler().c_str());
      beende(fenster);
      beende(xvfb);
      return 1;
    }
    x11 = miss(**a, xvfb, sekunden);
    (*a)->Stopp();
    beende(fenster);
  }
  beende(xvfb);
  close(rohr[0]);
  std::printf("kennzahl portal_bilder_pro_s %.1f 1/s\n", portal.bilderProS);
  std::printf("kennzahl portal_cpu_quenza %.1f %%\n", portal.cpuProzent);
  std::printf("kennzahl portal_cpu_mutter %.1f %%\n", portal.serverProzent);
  std::printf("kennzahl x11_bilder_pro_s %.1f 1/s\n", x11.bilderProS);
  std::printf("kennzahl x11_cpu_quenza %.1f %%\n", x11.cpuProzent);
  std::printf("kennzahl x11_cpu_xvfb %.1f %%\n", x11.serverProzent);
  if (x11.cpuProzent > 0)
    std::printf("kennzahl portal_cpu_verhaeltnis_x11 %.2f x\n", portal.cpuProzent / x11.cpuProzent);
  if (x11.bilderProS > 0)
    std::printf("kennzahl portal_bilder_verhaeltnis_x11 %.2f x\n",
                portal.bilderProS / x11.bilderProS);
  return 0;
}
