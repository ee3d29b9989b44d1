// Helpers for whole-program browser tests: the workshop service, headless Chromium with the
// technician's page, the customer's program, a private network namespace and cleanup.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HIER = path.dirname(fileURLToPath(import.meta.url));
export const QUELLEN = process.env.QUENZA_QUELLEN || path.resolve(HIER, "..");
export const BUILD = process.env.QUENZA_BUILD || path.join(QUELLEN, "build", "release");
export const WERKSTATT = path.join(BUILD, "werkstatt", "quenza-werkstatt");
export const AGENT = path.join(BUILD, "src", "app", "quenza");
export const SEITEN = path.join(QUELLEN, "werkstatt", "seite");
export const CHROMIUM = process.env.QUENZA_CHROMIUM || "/usr/bin/chromium";

// --- private network namespace

export const imNetzRaum = () => process.env.QUENZA_NETNS === "1";

// Call first thing in a test file: outside the namespace the file runs itself again inside one
// and this process ends with its exit code.
export function netzRaum(dateiUrl) {
  if (imNetzRaum()) return;
  const datei = fileURLToPath(dateiUrl);
  const r = spawnSync(path.join(HIER, "netns.sh"), [process.execPath, datei, ...process.argv.slice(2)], {
    stdio: "inherit",
  });
  if (r.error) console.error("netns.sh:", r.error.message);
  process.exit(r.status ?? 1);
}

// The same for a test of the whole program: without the built program the file is skipped.
export function agentImNetzRaum(dateiUrl) {
  if (!agentDa()) ueberspringe(`${AGENT} fehlt (der Agent ist noch nicht gebaut).`);
  netzRaum(dateiUrl);
}

// --- cleanup: every started thing registers how to stop it; `aufraeumen` runs them newest first

const aufraeumer = [];
const kinder = new Set();

export function beimAufraeumen(f) {
  aufraeumer.push(f);
}

export async function aufraeumen() {
  while (aufraeumer.length) {
    const f = aufraeumer.pop();
    try {
      await f();
    } catch (e) {
      console.error("Aufräumen:", e.message);
    }
  }
}

// Last resort when the process ends in any other way: no child outlives the test.
process.on("exit", () => {
  for (const k of kinder) if (k.exitCode === null && k.signalCode === null) k.kill("SIGKILL");
});
for (const s of ["SIGINT", "SIGTERM"])
  process.on(s, () => {
    aufraeumen().finally(() => process.exit(130));
  });

function starteKind(programm, args, opts) {
  const k = spawn(programm, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  kinder.add(k);
  k.ende = new Promise((r) => k.on("exit", (code, sig) => r({ code, sig })));
  k.ende.then(() => kinder.delete(k));
  return k;
}

async function stoppe(k, frist = 3000) {
  if (k.exitCode !== null || k.signalCode !== null) return;
  k.kill("SIGTERM");
  const t = setTimeout(() => k.kill("SIGKILL"), frist);
  await k.ende;
  clearTimeout(t);
}

export function tempOrdner(name) {
  const d = mkdtempSync(path.join(tmpdir(), name + "-"));
  beimAufraeumen(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

// --- waiting

export const schlafe = (ms) => new Promise((r) => setTimeout(r, ms));

// The q-quantile of the finite values (nearest rank), NaN when there are none.
export function quantil(werte, q) {
  const s = werte.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
}
export const median = (werte) => quantil(werte, 0.5);

// Polls `f` until it returns a truthy value; throws with `was` in the message after `frist` ms.
export async function warteBis(f, was, frist = 20000, takt = 50) {
  const bis = Date.now() + frist;
  let letzter;
  for (;;) {
    try {
      const v = await f();
      if (v) return v;
    } catch (e) {
      letzter = e;
    }
    if (Date.now() > bis)
      throw new Error(`Zeit abgelaufen beim Warten auf ${was}` + (letzter ? ` (${letzter.message})` : ""));
    await schlafe(takt);
  }
}

// --- the workshop service

// Starts quenza-werkstatt on a free port. Returns { dienst, startseite, werkstattSchluessel, kundenLink,
// technikerLink, prozess, log, stopp }. `vorsatz` may give a command that runs it (e.g. in
// another network namespace).
export async function starteWerkstatt({ einladung = true, halten, ice, seiten = SEITEN, adresse, pakete, gueltig, vorsatz = [] } = {}) {
  if (!existsSync(WERKSTATT)) throw new Error(`${WERKSTATT} fehlt: erst bauen (./dev build release)`);
  const args = ["--port", "0", "--seiten", seiten];
  if (pakete) args.push("--pakete", pakete);
  if (gueltig !== undefined) args.push("--gueltig", String(gueltig));
  if (adresse) args.push("--adresse", adresse);
  if (halten !== undefined) args.push("--halten", String(halten));
  if (ice !== undefined) args.push("--ice", JSON.stringify(ice));
  if (einladung) args.push("--einladung");
  const [programm, ...davor] = [...vorsatz, WERKSTATT];
  const p = starteKind(programm, [...davor, ...args]);
  const log = [];
  createInterface({ input: p.stderr }).on("line", (l) => log.push(l));
  const zeilen = createInterface({ input: p.stdout });
  const erste = await Promise.race([
    new Promise((r) => zeilen.once("line", r)),
    p.ende.then(({ code }) => {
      throw new Error(`quenza-werkstatt endete vorzeitig (${code}): ${log.join("\n")}`);
    }),
  ]);
  const w = { ...JSON.parse(erste), prozess: p, log, stopp: () => stoppe(p) };
  beimAufraeumen(w.stopp);
  return w;
}

async function json(r) {
  const t = await r.text();
  return t ? JSON.parse(t) : null;
}

// A new invitation through the technician API, with the key the service printed at start (`w` from
// starteWerkstatt): { schluessel, technikerSchluessel, kundenLink, technikerLink }.
export async function erzeugeEinladung(w, angaben = {}) {
  const r = await fetch(w.dienst + "/api/werkstatt/einladungen", {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer " + w.werkstattSchluessel },
    body: JSON.stringify(angaben),
  });
  if (!r.ok) throw new Error(`Einladung: HTTP ${r.status}`);
  return json(r);
}

export const schluesselAus = (kundenLink) => kundenLink.split("/").pop();
export const geheimnisAus = (technikerLink) => technikerLink.split("#")[1];

export async function technikerSitzung(dienst, geheimnis) {
  const r = await fetch(dienst + "/api/werkstatt/sitzung", { headers: { Authorization: "Bearer " + geheimnis } });
  return json(r);
}

// Plays the customer's program on the service side only: registers and reads the mailbox.
export class AgentPostfach {
  constructor(dienst, schluessel) {
    this.dienst = dienst;
    this.schluessel = schluessel;
    this.agentSchluessel = "";
    this.nach = 0;
    this.nachrichten = [];
  }

  async anmelden(programm = { name: "e2e", version: "0" }) {
    const r = await fetch(`${this.dienst}/api/public/quenza/${this.schluessel}/anmelden`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ programm }),
    });
    if (!r.ok) throw new Error(`Anmelden: HTTP ${r.status}`);
    this.agentSchluessel = (await json(r)).agentSchluessel;
    return this;
  }

  anfrage(pfad, init = {}) {
    return fetch(`${this.dienst}/api/public/quenza/agent/${pfad}`, {
      ...init,
      headers: { Authorization: "Bearer " + this.agentSchluessel, "Content-Type": "application/json" },
    });
  }

  async einwilligen(steuern = true) {
    await this.anfrage("einwilligung", { method: "POST", body: JSON.stringify({ erlaubt: true, steuern }) });
  }

  // One long poll; the messages are also collected in `nachrichten`.
  async hole() {
    const r = await this.anfrage("signal?nach=" + this.nach);
    if (!r.ok) throw new Error(`Postfach: HTTP ${r.status}`);
    const p = await json(r);
    for (const n of p.nachrichten) {
      this.nach = Math.max(this.nach, n.seq);
      this.nachrichten.push(n);
    }
    return p;
  }

  async sende(art, daten) {
    const r = await this.anfrage("signal", { method: "POST", body: JSON.stringify({ art, daten }) });
    if (r.status !== 204) throw new Error(`Senden: HTTP ${r.status}`);
  }

  // Polls until `f(nachrichten)` is truthy.
  async warteAuf(f, was, frist = 20000) {
    const bis = Date.now() + frist;
    for (;;) {
      const v = f(this.nachrichten);
      if (v) return v;
      if (Date.now() > bis) throw new Error(`Zeit abgelaufen beim Warten auf ${was}`);
      await this.hole();
    }
  }
}

// --- the browser

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Real host addresses instead of mDNS names, which the customer's program cannot resolve.
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

// Headless Chromium with a fresh profile. Returns the browser context (newPage() for pages).
// `programm` may start Chromium another way (a wrapper that execs it with the arguments).
export async function starteBrowser({ programm = CHROMIUM } = {}) {
  const profil = tempOrdner("quenza-chromium");
  const ctx = await chromium.launchPersistentContext(profil, {
    executablePath: programm,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  beimAufraeumen(() => ctx.close());
  return ctx;
}

// Opens the technician's link in a new page; the page's console errors are kept in `seite.fehler`.
export async function oeffneTechniker(ctx, technikerLink) {
  const seite = await ctx.newPage();
  seite.fehler = [];
  seite.on("pageerror", (e) => seite.fehler.push(String(e)));
  seite.on("console", (m) => m.type() === "error" && seite.fehler.push(m.text()));
  await seite.goto(technikerLink);
  await seite.waitForFunction(() => window.technik);
  return seite;
}

export const technik = (seite, ausdruck) =>
  seite.evaluate((a) => new Function("t", "return (" + a + ")")(window.technik), ausdruck);

// --- the customer's program

export const agentDa = () => existsSync(AGENT);

// Starts `quenza` in test mode with a fresh HOME. Its views ("Quenza: Ansicht: {json}" on stderr)
// are collected in `ansichten`; `letzte` is the newest one.
// `vorsatz(home)` may give a command that runs the program (it ends by exec'ing its arguments),
// e.g. to give it a mount namespace of its own.
export function starteAgent(kundenLink, { env = {}, args = [], vorsatz } = {}) {
  const home = tempOrdner("quenza-home");
  const [programm, ...davor] = [...(vorsatz ? vorsatz(home) : []), AGENT];
  const p = starteKind(programm, [...davor, ...args, kundenLink], {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TMPDIR: home,
      QUENZA_TESTBILD: "1",
      QUENZA_AUTO_ERLAUBEN: "1",
      QUENZA_PROTOKOLL: "1",
      QUENZA_OHNE_FENSTER: "1",
      ...env,
    },
  });
  const a = {
    prozess: p,
    home,
    log: [],
    ansichten: [],
    get letzte() {
      return this.ansichten[this.ansichten.length - 1] || null;
    },
    get zustand() {
      return this.letzte ? this.letzte.zustand : "";
    },
    stopp: () => stoppe(p, 5000),
    // What the customer's page would send: one action per line on the program's standard input.
    aktion: (obj) => p.stdin.write(JSON.stringify(obj) + "\n"),
    // Lines of the input log of the test platform ("Testeingabe: …").
    get eingaben() {
      return this.log.filter((l) => l.includes("Testeingabe: ")).map((l) => l.slice(l.indexOf("Testeingabe: ") + 13));
    },
    // Waits for a view that satisfies f (the newest one first, then each new one).
    warteAufAnsicht: (f, was, frist = 30000) =>
      warteBis(() => (a.letzte && f(a.letzte) ? a.letzte : null), was || "eine Ansicht des Agenten", frist),
  };
  const lies = (strom) =>
    createInterface({ input: strom }).on("line", (l) => {
      a.log.push(l);
      const i = l.indexOf("Quenza: Ansicht: ");
      if (i < 0) return;
      try {
        a.ansichten.push(JSON.parse(l.slice(i + "Quenza: Ansicht: ".length)));
      } catch {
        // a line that only looks like a view
      }
    });
  lies(p.stderr);
  lies(p.stdout);
  beimAufraeumen(a.stopp);
  return a;
}

// The three parts of a session: the service with an invitation, the customer's program on its link
// (`agentOptionen` as for starteAgent) and the technician's page in a fresh browser.
export async function starteSitzung(agentOptionen = {}) {
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink, agentOptionen);
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  return { w, agent, seite };
}

// For a test's catch: the end of the program's log, which tells why, then the failure itself.
export function wirfMitProtokoll(agent, e, zeilen = 40) {
  console.log("--- Protokoll des Agenten (Ende) ---\n" + agent.log.slice(-zeilen).join("\n"));
  throw e;
}

// --- a tiny runner: tests run one after another; cleanup runs after each; exit code 1 on failure

const tests = [];
export function test(name, f) {
  tests.push({ name, f });
}

export function gleich(ist, soll, was = "") {
  const a = JSON.stringify(ist);
  const b = JSON.stringify(soll);
  if (a !== b) throw new Error(`${was ? was + ": " : ""}erwartet ${b}, erhalten ${a}`);
}

export function pruefe(bedingung, was) {
  if (!bedingung) throw new Error(was);
}

// QUENZA_NUR=<part of a name> runs only the matching tests (for chasing one failure).
export async function lauf() {
  let fehler = 0;
  const nur = process.env.QUENZA_NUR;
  const auswahl = nur ? tests.filter((t) => t.name.includes(nur)) : tests;
  for (const t of auswahl) {
    const start = Date.now();
    try {
      await t.f();
      console.log(`ok      ${t.name} (${Date.now() - start} ms)`);
    } catch (e) {
      fehler++;
      console.log(`FEHLER  ${t.name}: ${e.stack || e}`);
    } finally {
      await aufraeumen();
    }
  }
  console.log(fehler ? `${fehler} von ${auswahl.length} Tests fehlgeschlagen` : `alle ${auswahl.length} Tests bestanden`);
  process.exit(fehler ? 1 : 0);
}

// For a script that is not a list of tests (a benchmark): runs `haupt`, tells a failure, cleans up
// and ends the process with exit code 0 or 1.
export async function laufeEinmal(haupt) {
  let code = 0;
  try {
    await haupt();
  } catch (e) {
    console.log("FEHLER: " + (e.stack || e));
    code = 1;
  } finally {
    await aufraeumen();
  }
  process.exit(code);
}

// Ends the test file with exit code 0 and a reason when something it needs is missing.
export function ueberspringe(grund) {
  console.log("ÜBERSPRUNGEN: " + grund);
  process.exit(0);
}
