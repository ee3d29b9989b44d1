// quenza-werkstatt: a local workshop service for trying Quenza on one machine and for tests.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "basis/json.h"
#include "werkstatt/dienst/dienst.h"
#include "werkstatt/dienst/schluessel.h"

namespace {

#ifndef QUENZA_VERSION
#error "QUENZA_VERSION must be set by the build"
#endif

void hilfe(std::FILE* aus) {
  std::fputs(
      "Aufruf: quenza-werkstatt [--adresse A] [--port N] [--seiten ORDNER] [--ice JSON]\n"
      "                         [--halten SEKUNDEN] [--schluessel-datei DATEI] [--einladung]\n"
      "                         [--pakete ORDNER] [--gueltig SEKUNDEN]\n"
      "       quenza-werkstatt --help | --version\n"
      "  --port      0 bis 65535; 0: irgendein freier Port (Vorgabe)\n"
      "  --halten    Haltezeit einer leeren Postfachabfrage, höchstens 30 Sekunden\n"
      "  --ice       ICE-Server als JSON-Liste, z. B. '[{\"urls\":[\"stun:10.0.0.1:3478\"]}]'\n"
      "  --schluessel-datei  Datei mit dem Werkstattschlüssel; fehlt sie, wird sie mit einem\n"
      "              neuen Schlüssel angelegt. Ohne sie gilt ein neuer Schlüssel, der beim\n"
      "              Start ausgegeben wird.\n"
      "  --einladung legt beim Start eine Einladung an und gibt ihre Links als JSON aus\n"
      "  --gueltig   so lange gilt eine Einladung, die niemand annimmt (Vorgabe 3600)\n"
      "  --pakete    Ordner mit dem Paket für Kunden (quenza_VERSION_ARCH.deb), das die\n"
      "              Einladungsseite zum Herunterladen anbietet\n",
      aus);
}

// Returns 2 so that main can pass it on directly: 2 stands for a wrong call, 1 for a failure while
// starting.
int falsch(const std::string& text) {
  std::fprintf(stderr, "quenza-werkstatt: %s (siehe quenza-werkstatt --help)\n", text.c_str());
  return 2;
}

// The technician's page lies at ../share/quenza-werkstatt/seite from the program's own place:
// installed, unpacked anywhere, and in the build tree (which links that place to the sources).
std::string seitenOrdner() {
  namespace fs = std::filesystem;
  // With the error_code overloads a failed lookup gives an empty string instead of an exception.
  std::error_code f;
  const fs::path programm = fs::read_symlink("/proc/self/exe", f);
  if (f) return {};
  // The first parent_path drops the file name, the second its directory: /usr/bin/quenza-werkstatt
  // leads to /usr/share/quenza-werkstatt/seite.
  const fs::path ordner = programm.parent_path().parent_path() / "share/quenza-werkstatt/seite";
  return fs::is_directory(ordner, f) ? ordner.string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenza;
  werkstatt::Einstellungen e;
  // A default only; --seiten replaces it in the second pass below.
  e.seiten = seitenOrdner();
  bool einladung = false;
  std::string schluesselDatei;
  // A pass of its own, so help and version win over mistakes elsewhere: "--port x --help" prints
  // the help and returns 0. It looks at every argument, even one standing where a value belongs.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      hilfe(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("quenza-werkstatt %s\n", QUENZA_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // True if another argument follows. An option that lacks its value matches no branch and ends
    // in the last else, which words the message.
    const bool wert = i + 1 < argc;
    if (a == "--adresse" && wert) {
      e.adresse = argv[++i];
    } else if (a == "--port" && wert) {
      const std::string s = argv[++i];
      int port = -1;
      // from_chars stops at the first character that does not fit, so p must also have reached the
      // end: "80x" is refused. An empty value or a leading plus sign fails through ec.
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
      if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535)
        return falsch("--port erwartet eine Zahl von 0 bis 65535, nicht „" + s + "“");
      e.port = port;
    } else if (a == "--gueltig" && wert) {
      const std::string s = argv[++i];
      long long sekunden = -1;
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sekunden);
      // At most 366 days, which is 31622400 seconds. 0 is accepted.
      if (ec != std::errc() || p != s.data() + s.size() || sekunden < 0 || sekunden > 366LL * 86400)
        return falsch("--gueltig erwartet eine Zahl von Sekunden, nicht „" + s + "“");
      e.gueltig = std::chrono::seconds(sekunden);
    } else if (a == "--pakete" && wert) {
      e.pakete = argv[++i];
    } else if (a == "--seiten" && wert) {
      e.seiten = argv[++i];
    } else if (a == "--halten" && wert) {
      const std::string s = argv[++i];
      int sekunden = -1;
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sekunden);
      if (ec != std::errc() || p != s.data() + s.size() || sekunden < 0)
        return falsch("--halten erwartet eine Zahl von Sekunden, nicht „" + s + "“");
      e.halten = std::chrono::seconds(sekunden);
      // Exceeding the limit is not treated as a wrong call: a notice goes to stderr and parsing
      // continues.
      if (e.halten > werkstatt::kHoechstensHalten)
        std::fprintf(stderr, "quenza-werkstatt: --halten höchstens %lld Sekunden\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                werkstatt::kHoechstensHalten)
                                                .count()));
    } else if (a == "--ice" && wert) {
      auto j = basis::LiesJson(argv[++i]);
      // The order matters, as j may be looked into only after it is known to hold a value. Valid
      // JSON that is no list, such as {}, is refused too.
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
      // Needed for the message alone. An option with a value that is added above must be entered
      // here as well, or leaving out its value would be reported as an unknown option.
      static const std::set<std::string> mitWert = {"--adresse", "--port",   "--seiten",
                                                    "--halten",  "--ice",    "--schluessel-datei",
                                                    "--pakete",  "--gueltig"};
      return falsch(mitWert.contains(a) ? "„" + a + "“ braucht einen Wert"
                                        : "unbekannte Angabe „" + a + "“");
    }
  }
  // Done after all arguments have been accepted, because this call may create the file; a mistyped
  // option thus leaves no new key behind.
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
  pthread_sigmask(SIG_BLOCK, &signale, nullptr);

  werkstatt::Dienst dienst(e);
  // 0 means the service could not listen. The signals are already blocked here, so one that
  // arrives during the start stays pending until sigwait takes it.
  if (dienst.Starte() == 0) {
    std::fprintf(stderr, "quenza-werkstatt: kann nicht auf %s:%d lauschen\n", e.adresse.c_str(),
                 e.port);
    return 1;
  }
  // Collects what a calling script needs into one JSON object. Notices and errors go to stderr, so
  // a normal start prints nothing else from here to stdout.
  basis::Json start{{"dienst", dienst.Basis()}, {"startseite", dienst.Basis() + "/techniker/"}};
  // The operator needs the key once; from a file it stays there (and out of the journal).
  if (schluesselDatei.empty())
    start["werkstattSchluessel"] = dienst.Schluessel();
  else
    start["schluesselDatei"] = std::filesystem::absolute(schluesselDatei).string();
  // Comes after Starte, since the invitation is created in the running service; its two links join
  // the same object.
  if (einladung) {
    const auto n = dienst.Erzeuge("", "", "");
    start["kundenLink"] = n.kundenLink;
    start["technikerLink"] = n.technikerLink;
  }
  // endl also flushes. Into a pipe the output would otherwise stay buffered while sigwait blocks,
  // and a script waiting for the address would hang.
  std::cout << basis::SchreibeJson(start) << std::endl;
  int sig = 0;
  // Takes SIGINT or SIGTERM as a plain return value, so Stoppe runs as ordinary code on this
  // thread and not inside a signal handler. Which of the two came makes no difference.
  sigwait(&signale, &sig);
  dienst.Stoppe();
  return 0;
}
