// Quenza: the customer's side of a workshop's remote support.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/konsole.h"
#include "app/linux/fernfenster.h"
#include "app/start.h"
#include "basis/aufgaben.h"
#include "basis/protokoll.h"
#include "basis/speicher.h"
#include "plattform/linux/linux.h"
#include "rtc/webrtc.h"
#include "sitzung/bote.h"
#include "sitzung/merken.h"
#include "sitzung/sitzung.h"

int main(int argc, char** argv) {
  using namespace quenza;
  // Before any thread: Quenza stays open across many sessions, each with short-lived threads.
  basis::BegrenzeAllokator();
  const std::vector<std::string> argumente(argv, argv + argc);
  switch (app::BefehlAusArgumenten(argumente)) {
    case app::Befehl::Hilfe:
      std::fputs(app::HilfeText().c_str(), stdout);
      return 0;
    case app::Befehl::Version:
      std::fputs(app::VersionsText().c_str(), stdout);
      return 0;
    case app::Befehl::Starten:
      break;
  }
  const bool mitFenster = !app::Schalter("QUENZA_OHNE_FENSTER") && app::HatAnzeige();
  if (const std::string f = app::FehlerInArgumenten(argumente, mitFenster); !f.empty()) {
    std::fprintf(stderr, "%s\n", f.c_str());
    return 2;
  }
  std::string link = app::LinkAusArgumenten(argumente);
  // Without a display the console shell waits for the page's actions on standard input, which
  // is what the tests want and never what a person at a terminal meant.
  if (link.empty() && !app::Schalter("QUENZA_OHNE_FENSTER") && !app::HatAnzeige()) {
    std::fputs(
        "quenza: Keine grafische Anzeige gefunden. Bitte starten Sie Quenza auf Ihrem Desktop oder "
        "öffnen Sie den Einladungslink Ihrer Werkstatt dort im Browser.\n",
        stderr);
    return 1;
  }
  // The window when there is a display; the console shell otherwise (and for the end-to-end
  // tests, which drive the page's part themselves).
  // Declared first: the session and its messenger, which use it, go before it does.
  std::unique_ptr<app::Fernfenster> fenster;
  if (!app::Schalter("QUENZA_OHNE_FENSTER") &&
      app::Fernfenster::Melde(link, app::FensterProgramm(), fenster) ==
          app::Anmeldung::Weitergegeben)
    return 0;  // the running program has the link now
  app::Fernfenster* const f = fenster.get();
  const std::function<void(const std::string&)> js =
      f ? std::function<void(const std::string&)>([f](const std::string& s) { f->JS(s); })
        : app::KonsolenJS;

  // The desktop's dialogs (file chooser, wake lock) belong to our window; on Wayland the
  // clipboard is reached through it (its toolkit runs in the window's process).
  plattform::Fensterablage ablage;
  if (f) {
    ablage.Lies = [f] { return f->LiesAblage(); };
    ablage.Setze = [f](const std::string& text) { return f->SetzeAblage(text); };
  }
  auto sys = plattform::Neu(f ? std::function<std::string()>([f] { return f->Kennung(); })
                              : std::function<std::string()>(),
                            std::move(ablage));
  const bool testbild = app::Schalter("QUENZA_TESTBILD");
  if (testbild) {
    basis::Protokoll("Prüfmodus: Testbild statt Bildschirm, Eingaben nur im Protokoll");
    // Tests of large transfers ask for a bigger test file.
    const char* groesse = std::getenv("QUENZA_PRUEF_DATEI_GROESSE");
    sys = plattform::MitTestbild(std::move(sys), basis::Uhr::Echt(),
                                 groesse ? std::strtoull(groesse, nullptr, 10) : 300000);
  }
  const bool protokoll = app::Schalter("QUENZA_PROTOKOLL");

  basis::Kontext wurzel;
  basis::Aufgaben aufgaben(wurzel);
  app::SenkenZelle zelle;
  // Serialising and logging a view with a long chat takes milliseconds: done on the messenger's
  // thread, for the newest view only, so a flood of changes never holds up the thread that made
  // them (a channel's, which must keep answering).
  sitzung::Bote bote([protokoll, js](const sitzung::Ansicht& a) {
    const std::string json = sitzung::AnsichtJson(a);
    if (protokoll) basis::Protokollf("Ansicht: %s", json.c_str());
    js("window.qz&&qz.empfange(" + json + ")");
  });
  const app::Senke seite = [&bote](const sitzung::Ansicht& a) { bote(a); };
  zelle.Setze(seite);

  auto fabrik = rtc::WebrtcFabrik();
  if (!fabrik.ok()) basis::Protokollf("WebRTC: %s", fabrik.fehler().c_str());
  sitzung::Umgebung umgebung;
  if (f) {
    umgebung.fenster.Beenden = [f] { f->Beende(); };
    // On the wire to the window: 1 the compact form, 0 the normal one.
    umgebung.fenster.FensterModus = [f](sitzung::Fensterform m) {
      f->Modus(m == sitzung::Fensterform::Kompakt ? 1 : 0);
    };
    umgebung.fenster.NachVorn = [f] { f->NachVorn(); };
  } else {
    umgebung.fenster.Beenden = app::BeendeKonsole;
  }
  if (fabrik.ok()) umgebung.fabrik = fabrik->get();
  umgebung.bildMesswerte = protokoll;
  auto s = sitzung::Neu(
      *sys, app::Version(), [&zelle](const sitzung::Ansicht& a) { zelle(a); }, umgebung);
  std::unique_ptr<app::Testtreiber> treiber;
  if (testbild && app::Schalter("QUENZA_AUTO_ERLAUBEN")) {
    treiber = std::make_unique<app::Testtreiber>(
        seite, [&s](const std::string& a) { s->Aktion(a); }, aufgaben);
    zelle.Setze([&treiber](const sitzung::Ansicht& a) { (*treiber)(a); });
  }

  if (link.empty()) link = sitzung::GemerkterLink();
  if (!link.empty()) aufgaben.Starte([&s, link](const basis::Kontext&) { s->Link(link); });

  app::Rueckrufe r;
  r.link = [&](std::string l) {
    aufgaben.Starte([&s, l = std::move(l)](const basis::Kontext&) { s->Link(l); });
  };
  r.nachricht = [&](std::string n) {
    aufgaben.Starte([&s, protokoll, n = std::move(n)](const basis::Kontext&) {
      if (protokoll) basis::Protokollf("Oberfläche: %s", n.c_str());
      s->Aktion(n);
    });
  };
  r.zu = [&s] { s->Beende("Programm geschlossen"); };
  // The customer can no longer see what happens: no access without that.
  r.verworfen = [&] {
    aufgaben.Starte([&s](const basis::Kontext&) {
      s->Beende("Anzeige gestört",
                "Quenza konnte den Stand der Sitzung nicht mehr anzeigen. Die Sitzung wurde "
                "deshalb beendet; die Werkstatt hat keinen Zugriff mehr.");
    });
  };
  if (f) {
    // Measurements drive the session with the window shown, as the console shell's are driven.
    f->Starte(r, app::Schalter("QUENZA_AKTIONEN_EINGABE") ? STDIN_FILENO : -1);
  } else {
    app::StarteKonsole(r);
  }

  aufgaben.BeendeAlle();
  zelle.Setze({});
  s.reset();
  return 0;
}
