// quenza on a Wayland desktop: the real program on the portal platform inside the private headless
// GNOME of gnome.sh (mutter, PipeWire, xdg-desktop-portal-gnome), the technician's page in headless
// Chromium, all inside a private network namespace. The page paints the monitor (a test window in
// four known colours) and what is typed in the page reaches that window; a refused dialog and a
// desktop without portal are told to the customer.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import {
  QUELLEN,
  agentImNetzRaum,
  beimAufraeumen,
  gleich,
  lauf,
  oeffneTechniker,
  pruefe,
  schlafe,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  test,
  ueberspringe,
  warteBis,
  wirfMitProtokoll,
} from "./harness.mjs";

agentImNetzRaum(import.meta.url);

// Inside the namespace: the tests run twice inside a desktop of their own, once with the portal
// and once on a desktop whose bus cannot start it.
const WERKZEUG = process.env.QUENZA_GNOME_WERKZEUG;
if (!WERKZEUG) {
  const gnome = path.join(QUELLEN, "test/desktop/gnome.sh");
  let code = 0;
  for (const ohnePortal of ["", "1"]) {
    const r = spawnSync(gnome, [process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
      stdio: "inherit",
      env: { ...process.env, QUENZA_GNOME_OHNE_PORTAL: ohnePortal },
    });
    if (r.status === 77) ueberspringe("der GNOME-Testdesktop ist nicht vollständig installiert.");
    if (r.status !== 0) code = r.status ?? 1;
  }
  process.exit(code);
}
const OHNE_PORTAL = process.env.QUENZA_GNOME_OHNE_PORTAL === "1";
const PY = "/usr/bin/python3";

// The desktop's part of the environment; HOME and the configuration stay the program's own.
const desktop = Object.fromEntries(
  ["XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS",
   "GSETTINGS_BACKEND", "NO_AT_BRIDGE", "GTK_A11Y"].map((n) => [n, process.env[n] || ""]),
);

// A test tool of the desktop; its standard output lines are collected.
function werkzeug(name, args = []) {
  const p = spawn(PY, [path.join(WERKZEUG, name), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const w = { zeilen: [], ende: new Promise((r) => p.on("exit", (c) => r(c))) };
  createInterface({ input: p.stdout }).on("line", (l) => w.zeilen.push(l));
  beimAufraeumen(() => p.exitCode === null && p.kill());
  return w;
}

// The full-screen test window; `getippt(ab)` is the text it received after line `ab`.
async function testfenster() {
  const f = werkzeug("fenster.py");
  await warteBis(() => f.zeilen.includes("bereit 1280 800"), "das Testfenster", 20000);
  f.getippt = (ab = 0) =>
    f.zeilen.slice(ab).filter((z) => z.startsWith("zeichen ")).map((z) => z.slice(8)).join("");
  return f;
}

// The real platform, no test image; the customer's answers come as actions on standard input.
function agentAufDemDesktop(link) {
  return starteAgent(link, { env: { ...desktop, QUENZA_TESTBILD: "0", QUENZA_AUTO_ERLAUBEN: "0" } });
}

// The customer consents to "Sehen und bedienen" and is asked for the desktop's permission.
async function bisZurFreigabe(agent) {
  await agent.warteAufAnsicht((a) => a.zustand === "einladung", "die Einladung", 30000);
  agent.aktion({ a: "erlauben", steuern: true });
  await agent.warteAufAnsicht((a) => a.zustand === "rechte", "die Frage nach der Freigabe");
  pruefe(agent.log.some((l) => l.includes("Wayland-Sitzung")), "die Portal-Plattform wurde gewählt");
  agent.aktion({ a: "recht-fragen", was: "steuern" });
}

// The page asks again every 1.5 s while the permission page shows.
async function pruefeRechteBis(agent, f, was, frist = 30000) {
  return warteBis(() => {
    if (agent.zustand === "rechte") agent.aktion({ a: "rechte-pruefen" });
    return agent.letzte && f(agent.letzte);
  }, was, frist, 500);
}

const nahe = (p, soll, toleranz = 40) => p.every((c, i) => Math.abs(c - soll[i]) <= toleranz);

test("Bild und Eingabe über das Portal", async () => {
  if (OHNE_PORTAL) return;
  const w = await starteWerkstatt({ einladung: true });
  const fenster = await testfenster();
  const agent = agentAufDemDesktop(w.kundenLink);
  try {
    await bisZurFreigabe(agent);
    const dialog = werkzeug("dialog.py", ["zulassen", "rd", "60"]);
    gleich(await dialog.ende, 0, "der Dialog wurde zugelassen: " + dialog.zeilen.join(" "));
    await pruefeRechteBis(agent, (a) => a.zustand === "warte", "das Warten auf die Werkstatt");
    gleich(agent.letzte.rechte, { bildschirm: true, steuern: true }, "die Rechte");

    const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, "t.hallo && t.steuern && t.bilder > 0 && t.breite === 1280 && t.hoehe === 800"),
      "das erste Bild des Monitors", 30000);
    gleich(await technik(seite, "t.hallo.bildschirme.map((b) => [b.breite, b.hoehe, b.haupt])"), [[1280, 800, true]],
      "die Bildschirme im Gruß");

    // The page paints the test window's colours where the window shows them.
    const farben = [[[320, 200], [255, 0, 0]], [[960, 200], [0, 255, 0]], [[320, 600], [0, 0, 255]], [[960, 600], [255, 255, 0]]];
    await warteBis(async () => {
      for (const [[x, y], soll] of farben) if (!nahe((await technik(seite, `t.pixel(${x}, ${y})`))[0], soll)) return false;
      return true;
    }, "die vier Farben des Testfensters im Bild der Seite", 20000);

    // The pointer reaches the window and comes back as "zeiger".
    pruefe(await technik(seite, `t.sendeEingabe({ t: "bewegen", x: 0.25, y: 0.75 })`), "Bewegung gesendet");
    await warteBis(() => fenster.zeilen.includes("zeiger 320 600"), "den Zeiger im Testfenster");
    await warteBis(async () => {
      const z = await technik(seite, "t.zeiger");
      return z && Math.abs(z.x - 0.25) < 0.01 && Math.abs(z.y - 0.75) < 0.01;
    }, "die Zeigerposition auf der Seite");

    // Typing in the page reaches the window, umlauts and the euro included.
    const ab = fenster.zeilen.length;
    await seite.fill("#tipptext", "Grüße €");
    await seite.click("#tippen button");
    await warteBis(() => fenster.getippt(ab) === "Grüße €", "den getippten Text im Testfenster", 20000)
      .catch((e) => { throw new Error(`${e.message}; erhalten: ${JSON.stringify(fenster.getippt(ab))}`); });
    gleich(seite.fehler, [], "Fehler der Seite");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

test("Abgelehnter Dialog: der Kunde erfährt es und kann es noch einmal versuchen", async () => {
  if (OHNE_PORTAL) return;
  const w = await starteWerkstatt({ einladung: true });
  const agent = agentAufDemDesktop(w.kundenLink);
  try {
    await bisZurFreigabe(agent);
    const dialog = werkzeug("dialog.py", ["ablehnen", "rd", "60"]);
    gleich(await dialog.ende, 0, "der Dialog wurde abgelehnt: " + dialog.zeilen.join(" "));
    await pruefeRechteBis(agent, (a) => a.fehler === "Die Bildschirmfreigabe wurde nicht erlaubt.",
      "den Grund auf der Seite des Kunden");
    gleich(agent.letzte.zustand, "rechte", "der Kunde bleibt bei der Freigabe");
    gleich(agent.letzte.rechte, { bildschirm: false, steuern: false }, "keine Rechte");

    // Asked again, allowed this time: on to the technician.
    agent.aktion({ a: "recht-fragen", was: "steuern" });
    const zweiter = werkzeug("dialog.py", ["zulassen", "rd", "60"]);
    gleich(await zweiter.ende, 0, "der zweite Dialog wurde zugelassen");
    await pruefeRechteBis(agent, (a) => a.zustand === "warte", "das Warten auf die Werkstatt");
    gleich(agent.letzte.fehler || "", "", "kein alter Grund mehr");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

test("Desktop ohne Portal: der Kunde erfährt warum", async () => {
  if (!OHNE_PORTAL) return;
  const w = await starteWerkstatt({ einladung: true });
  const agent = agentAufDemDesktop(w.kundenLink);
  try {
    await bisZurFreigabe(agent);
    await pruefeRechteBis(agent,
      (a) => a.fehler === "Dieser Desktop bietet keine Bildschirmfreigabe an (xdg-desktop-portal fehlt).",
      "den Grund auf der Seite des Kunden");
    gleich(agent.letzte.zustand, "rechte", "der Kunde bleibt bei der Freigabe");
    await schlafe(500);
    pruefe(agent.prozess.exitCode === null, "der Agent läuft weiter");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

await lauf();
