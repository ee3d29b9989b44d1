// quenza-werkstatt: a local workshop service for trying Quenza on one machine and for tests.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "basis/json.h"
#include "werkstatt/dienst/dienst.h"
#include "werkstatt/dienst/schluessel.h"

namespace {

// Goes to stderr because stdout is kept for the JSON line that main prints once the service runs.
void hilfe() {
  std::fputs(
      "Aufruf: quenza-werkstatt [--adresse A] [--port N] [--seiten ORDNER] [--ice JSON]\n"
      "                         [--halten SEKUNDEN] [--schluessel-datei DATEI] [--einladung]\n"
      "  --halten    Haltezeit einer leeren Postfachabfrage, höchstens 30 Sekunden\n"
      "  --ice       ICE-Server als JSON-Liste, z. B. '[{\"urls\":[\"stun:10.0.0.1:3478\"]}]'\n"
      "  --schluessel-datei  Datei mit dem Werkstattschlüssel; fehlt sie, wird sie mit einem\n"
      "              neuen Schlüssel angelegt. Ohne sie gilt ein neuer Schlüssel, der beim\n"
      "              Start ausgegeben wird.\n"
      "  --einladung legt beim Start eine Einladung an und gibt ihre Links als JSON aus\n",
      stderr);
}

// The technician's page lies at ../share/quenza-werkstatt/seite from the program's own place:
// installed, unpacked anywhere, and in the build tree (which links that place to the sources).
std::string seitenOrdner() {
  namespace fs = std::filesystem;
  std::error_code f;
  // The link names the running binary itself, so the result depends neither on the working
  // directory nor on how the program was called. If it cannot be read, the folder stays empty.
  const fs::path programm = fs::read_symlink("/proc/self/exe", f);
  if (f) return {};
  // The first parent_path drops the file name, the second its folder: /opt/q/bin/quenza-werkstatt
  // leads to /opt/q/share/quenza-werkstatt/seite.
  const fs::path ordner = programm.parent_path().parent_path() / "share/quenza-werkstatt/seite";
  return fs::is_directory(ordner, f) ? ordner.string() : std::string();
}

}  // namespace

// Runs in a fixed order: options, key file, signal mask, service start, one JSON line on stdout,
// then waiting for a stop signal. Exit code 2 means unusable arguments, 1 a key file or start
// failure, 0 a stop by signal.
int main(int argc, char** argv) {
  using namespace quenza;
  werkstatt::Einstellungen e;
  // Set before the options are read, so that --seiten can replace it.
  e.seiten = seitenOrdner();
  bool einladung = false;
  std::string schluesselDatei;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches no branch below and ends in the help
    // text.
    const bool wert = i + 1 < argc;
    if (a == "--adresse" && wert) {
      e.adresse = argv[++i];
    } else if (a == "--port" && wert) {
      e.port = std::atoi(argv[++i]);
    } else if (a == "--seiten" && wert) {
      e.seiten = argv[++i];
    } else if (a == "--halten" && wert) {
      const std::string s = argv[++i];
      int sekunden = -1;
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sekunden);
      // The whole text must be a number: "5s" stops before the end and is refused, as are an empty
      // value and "-1".
      if (ec != std::errc() || p != s.data() + s.size() || sekunden < 0) {
        hilfe();
        return 2;
      }
      e.halten = std::chrono::seconds(sekunden);
      // Exceeding the limit only prints a notice; startup goes on and e.halten is passed on
      // unchanged.
      if (e.halten > werkstatt::kHoechstensHalten)
        std::fprintf(stderr, "quenza-werkstatt: --halten höchstens %lld Sekunden\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                werkstatt::kHoechstensHalten)
                                                .count()));
    } else if (a == "--ice" && wert) {
      auto j = basis::LiesJson(argv[++i]);
      // The first test guards the second, since j holds no value after a parse failure.
      if (!j || !j->is_array()) {
        std::fputs("quenza-werkstatt: --ice erwartet eine JSON-Liste\n", stderr);
        return 2;
      }
      e.iceServer = *j;
    } else if (a == "--schluessel-datei" && wert) {
      schluesselDatei = argv[++i];
    } else if (a == "--einladung") {
      einladung = true;
    } else {
      hilfe();
      return 2;
    }
  }
  // Settled before the service is built, so a bad key file ends the program before anything
  // listens.
  if (!schluesselDatei.empty()) {
    auto k = werkstatt::LiesOderLegeSchluesselAn(schluesselDatei);
    if (!k) {
      std::fprintf(stderr, "quenza-werkstatt: %s\n", k.fehler().c_str());
      return 1;
    }
    e.schluessel = *k;
  }
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t signale;
  sigemptyset(&signale);
  sigaddset(&signale, SIGINT);
  sigaddset(&signale, SIGTERM);
  // Threads inherit this mask. A signal that arrives during startup stays pending until sigwait
  // takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &signale, nullptr);

  werkstatt::Dienst dienst(e);
  if (dienst.Starte() == 0) {
    std::fprintf(stderr, "quenza-werkstatt: kann nicht auf %s:%d lauschen\n", e.adresse.c_str(),
                 e.port);
    return 1;
  }
  basis::Json start{{"dienst", dienst.Basis()}, {"startseite", dienst.Basis() + "/techniker/"}};
  // The operator needs the key once; from a file it stays there (and out of the journal).
  if (schluesselDatei.empty())
    start["werkstattSchluessel"] = dienst.Schluessel();
  else
    start["schluesselDatei"] = std::filesystem::absolute(schluesselDatei).string();
  if (einladung) {
    const auto n = dienst.Erzeuge("", "", "");
    start["kundenLink"] = n.kundenLink;
    start["technikerLink"] = n.technikerLink;
  }
  // The flush by endl matters: the program blocks next, and a reader on a pipe would otherwise
  // wait for the line until exit.
  std::cout << basis::SchreibeJson(start) << std::endl;
  int sig = 0;
  sigwait(&signale, &sig);
  // Runs as ordinary code on the main thread, not in a signal handler, so the limits on what a
  // handler may call do not apply.
  dienst.Stoppe();
  return 0;
}
