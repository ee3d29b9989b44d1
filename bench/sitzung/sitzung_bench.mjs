// Memory and idle CPU of the customer's program in a real session: `quenza` on the X11 platform
// under a private Xvfb of 1920 x 1080, whose screen a client of ours (`maler`) changes every
// 50 ms, the technician's page in headless Chromium, the workshop service; all inside a private
// network namespace.
//  - CPU of the agent while it waits for the technician ("warte") and in an "aktiv" session with
//    an unchanged screen, in % of one core (from /proc/<pid>/stat);
//  - its peak resident memory (VmHWM) after streaming the changing screen with chat and the
//    hardware report, and where the resident memory goes (/proc/<pid>/smaps, grouped);
//  - as baselines in the same run: the agent's resident memory before it streams anything, and
//    its CPU in % of a core while it streams the changing screen.
// The agent shows its window as for a customer: the window runs in a process of its own
// (quenza-fenster), whose peak is reported beside the agent's, and the sum of both; the page's
// WebKitWebProcess is not counted. The session is driven through the agent's standard input
// (QUENZA_AKTIONEN_EINGABE). `--ohne-fenster`, or a build without quenza-fenster, runs the agent
// as a console program instead (no window).
// `sitzung_bench --kurz` runs each phase briefly (for CI); figures are printed, never checked.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import {
  AGENT,
  BUILD,
  QUELLEN,
  agentDa,
  beimAufraeumen,
  aufraeumen,
  netzRaum,
  oeffneTechniker,
  schlafe,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  ueberspringe,
  warteBis,
} from "../../e2e/harness.mjs";

const kurz = process.argv.includes("--kurz");
const MALER = path.join(BUILD, "bench", "sitzung", "sitzung_maler");
const FENSTER = path.join(BUILD, "src", "app", "quenza-fenster");
const mitFenster = !process.argv.includes("--ohne-fenster") && existsSync(FENSTER);
const BREITE = 1920;
const HOEHE = 1080;

if (!agentDa()) ueberspringe(`${AGENT} fehlt (der Agent ist noch nicht gebaut).`);
if (!existsSync("/usr/bin/Xvfb")) ueberspringe("Xvfb fehlt.");
netzRaum(import.meta.url);

// --- /proc of the agent

const TAKT = 100; // clock ticks per second (USER_HZ)

// The agent itself: the started process, or the quenza below it (the bus script starts it).
function agentPid(pid) {
  const kinder = (p) =>
    readdirSync(`/proc/${p}/task`).flatMap((t) => {
      try {
        return readFileSync(`/proc/${p}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
      } catch {
        return [];
      }
    });
  const offen = [String(pid)];
  while (offen.length) {
    const p = offen.shift();
    try {
      if (readFileSync(`/proc/${p}/comm`, "utf8").trim() === "quenza") return Number(p);
      offen.push(...kinder(p));
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}

// The agent's window process, or 0.
function fensterPid(pid) {
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    let kinder = [];
    try {
      kinder = readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
    } catch {
      continue;
    }
    for (const k of kinder) {
      try {
        if (readFileSync(`/proc/${k}/comm`, "utf8").trim() === "quenza-fenster") return Number(k);
      } catch {
        // gone meanwhile
      }
    }
  }
  return 0;
}

function cpuTicks(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]); // utime + stime
}

function status(pid) {
  const aus = {};
  for (const z of readFileSync(`/proc/${pid}/status`, "utf8").split("\n")) {
    const m = /^(\w+):\s+(\d+)/.exec(z);
    if (m) aus[m[1]] = Number(m[2]);
  }
  return aus; // kB, and Threads
}

// Proportional set size in kB: pages shared with other processes (libraries, the page cache)
// count by their share, so the figures of two processes add up.
function pss(pid) {
  return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
}

// CPU of the agent over `ms`, in % of one core.
async function cpuProzent(pid, ms) {
  const c0 = cpuTicks(pid);
  const t0 = performance.now();
  await schlafe(ms);
  const c1 = cpuTicks(pid);
  return ((c1 - c0) / TAKT / ((performance.now() - t0) / 1000)) * 100;
}

// Resident memory by kind of mapping, in kB.
function aufteilung(pid) {
  const gruppen = new Map();
  let name = "";
  let groesse = 0;
  let stapel = 0;
  const dazu = (g, kb) => gruppen.set(g, (gruppen.get(g) || 0) + kb);
  for (const z of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const kopf = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(z);
    if (kopf) {
      const [von, bis] = z.split(" ")[0].split("-").map((h) => parseInt(h, 16));
      groesse = (bis - von) / 1024;
      name = kopf[1];
      continue;
    }
    const m = /^Rss:\s+(\d+) kB/.exec(z);
    if (!m) continue;
    const rss = Number(m[1]);
    if (name === "[heap]") dazu("Heap (brk)", rss);
    else if (name === "[stack]") dazu("Stapel des Hauptfadens", rss);
    else if (name.startsWith("/SYSV")) dazu("MIT-SHM-Segment", rss);
    else if (name.startsWith("/")) dazu("Dateien: " + path.basename(name).replace(/\.so.*$/, ".so"), rss);
    else if (name === "") {
      // glibc arenas reserve 64 MiB; thread stacks are 8 MiB (+ guard); big blocks are mmapped.
      if (groesse === 65536 || groesse === 65532 || groesse > 60000) dazu("anonym: malloc-Arenen", rss);
      else if (groesse === 8192 || groesse === 8188) {
        dazu("anonym: Fadenstapel", rss);
        stapel++;
      } else dazu("anonym: sonstige (große Blöcke, Puffer)", rss);
    } else dazu(name, rss);
  }
  const zeilen = [...gruppen.entries()].sort((a, b) => b[1] - a[1]);
  // Libraries below 500 kB together.
  const klein = zeilen.filter(([g, kb]) => g.startsWith("Dateien: ") && kb < 500);
  const gross = zeilen.filter((z) => !klein.includes(z));
  if (klein.length) gross.push([`Dateien: ${klein.length} weitere`, klein.reduce((s, [, kb]) => s + kb, 0)]);
  return { zeilen: gross, stapel };
}

// --- Xvfb and the painter

async function starteXvfb() {
  const dir = mkdtempSync(path.join(tmpdir(), "quenza-xvfb-"));
  beimAufraeumen(() => rmSync(dir, { recursive: true, force: true }));
  const x = spawn(
    "/usr/bin/Xvfb",
    ["-displayfd", "3", "-screen", "0", `${BREITE}x${HOEHE}x24`, "-noreset", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  beimAufraeumen(() => x.kill("SIGTERM"));
  const nr = await new Promise((r, f) => {
    x.stdio[3].once("data", (d) => r(String(d).trim()));
    x.once("exit", (c) => f(new Error("Xvfb endete: " + c)));
  });
  return ":" + nr;
}

function starteMaler(anzeige) {
  const m = spawn(MALER, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, DISPLAY: anzeige } });
  beimAufraeumen(() => m.kill("SIGTERM"));
  const zeilen = [];
  createInterface({ input: m.stdout }).on("line", (l) => zeilen.push(l));
  return {
    bereit: () => warteBis(() => zeilen.includes("bereit"), "das Fenster des Malers"),
    setze: async (befehl) => {
      const n = zeilen.length;
      m.stdin.write(befehl + "\n");
      await warteBis(() => zeilen.slice(n).includes(befehl), "den Maler: " + befehl);
    },
  };
}

// --- the run

const kb = (v) => (v / 1024).toFixed(1);
const ergebnis = {};

async function lauf() {
  const anzeige = await starteXvfb();
  const maler = starteMaler(anzeige);
  await maler.bereit();
  const w = await starteWerkstatt({ einladung: true });
  const laufzeit = mkdtempSync(path.join(tmpdir(), "quenza-laufzeit-"));
  beimAufraeumen(() => rmSync(laufzeit, { recursive: true, force: true }));
  const fensterEnv = mitFenster
    ? { QUENZA_OHNE_FENSTER: "0", QUENZA_AKTIONEN_EINGABE: "1", XDG_RUNTIME_DIR: laufzeit }
    : {};
  const agent = starteAgent(w.kundenLink, {
    env: { DISPLAY: anzeige, QUENZA_TESTBILD: "0", QUENZA_AUTO_ERLAUBEN: "0", ...fensterEnv },
    // The wake lock talks to the session bus: a private one that starts no services of the
    // machine. QUENZA_BENCH_VORSATZ puts a command of its own before the agent (a heap
    // profiler, for example).
    vorsatz: () => [
      path.join(QUELLEN, "test", "desktop", "bus.sh"),
      ...(process.env.QUENZA_BENCH_VORSATZ || "").split(" ").filter(Boolean),
    ],
  });
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "einladung", "die Einladung");
    agent.aktion({ a: "erlauben", steuern: true });
    await agent.warteAufAnsicht((a) => a.zustand === "warte", "den Zustand warte", 30000);
    const pid = agentPid(agent.prozess.pid);
    if (!pid) throw new Error("kein quenza-Prozess gefunden");
    const fpid = mitFenster ? fensterPid(pid) : 0;
    if (mitFenster && !fpid) throw new Error("kein quenza-fenster-Prozess gefunden");
    ergebnis.fpid = fpid;
    await schlafe(kurz ? 500 : 2000);
    ergebnis.cpuWarte = await cpuProzent(pid, kurz ? 3000 : 20000);
    ergebnis.warte = status(pid);
    if (fpid) ergebnis.fensterWarte = status(fpid);

    // The kernel brings VmHWM up to date only now and then: the peak is also sampled.
    ergebnis.spitze = 0;
    ergebnis.fensterSpitze = 0;
    const probe = setInterval(() => {
      try {
        const st = status(pid);
        ergebnis.spitze = Math.max(ergebnis.spitze, st.VmRSS, st.VmHWM);
        if (fpid) {
          const f = status(fpid);
          ergebnis.fensterSpitze = Math.max(ergebnis.fensterSpitze, f.VmRSS, f.VmHWM);
        }
      } catch {
        // the agent is gone
      }
    }, 100);
    beimAufraeumen(() => clearInterval(probe));
    const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, `t.breite === ${BREITE} && t.bilder > 3`), "die ersten Bilder", 60000);
    // What a session also does: chat both ways and the hardware report.
    await technik(seite, "t.sendeChat('Guten Tag, ich sehe mir das an.')");
    agent.aktion({ a: "chat", text: "Danke!" });
    await technik(seite, "t.hardwareStart()");
    await agent.warteAufAnsicht((a) => a.hardwareFrage, "die Frage nach der Hardware");
    agent.aktion({ a: "hardware", erlaubt: true });
    await warteBis(() => technik(seite, "t.hardware || t.hardwareFehler"), "den Hardwarebericht", 60000);

    const b0 = await technik(seite, "t.bilder");
    const c0 = cpuTicks(pid);
    const t0 = performance.now();
    await schlafe(kurz ? 3000 : 20000);
    const s = (performance.now() - t0) / 1000;
    ergebnis.cpuBewegt = ((cpuTicks(pid) - c0) / TAKT / s) * 100;
    ergebnis.fpsBewegt = ((await technik(seite, "t.bilder")) - b0) / s;
    ergebnis.bewegt = status(pid);
    ergebnis.aufteilung = aufteilung(pid);
    // For a closer look: the whole map of the agent's memory at this moment.
    if (process.env.QUENZA_BENCH_SMAPS) writeFileSync(process.env.QUENZA_BENCH_SMAPS, readFileSync(`/proc/${pid}/smaps`));

    await maler.setze("ruhig");
    // The page may still be painting what was sent before: measure once it has caught up.
    let bisher = -1;
    await warteBis(
      async () => {
        const b = await technik(seite, "t.bilder");
        const ruhig = b === bisher;
        bisher = b;
        return ruhig;
      },
      "das letzte Bild beim Techniker",
      120000,
      kurz ? 1000 : 3000,
    );
    const b1 = await technik(seite, "t.bilder");
    ergebnis.cpuRuhig = await cpuProzent(pid, kurz ? 3000 : 20000);
    ergebnis.bilderRuhig = (await technik(seite, "t.bilder")) - b1;
    ergebnis.ruhig = status(pid);
    ergebnis.pss = pss(pid);
    if (fpid) ergebnis.fensterPss = pss(fpid);
    ergebnis.spitze = Math.max(ergebnis.spitze, ergebnis.ruhig.VmHWM);
    if (fpid) {
      ergebnis.fensterRuhig = status(fpid);
      ergebnis.fensterSpitze = Math.max(ergebnis.fensterSpitze, ergebnis.fensterRuhig.VmHWM);
      ergebnis.fensterCpu = await cpuProzent(fpid, kurz ? 1000 : 5000);
    }
  } catch (e) {
    console.log("--- Protokoll des Agenten (Ende) ---\n" + agent.log.slice(-30).join("\n"));
    throw e;
  }
}

try {
  await lauf();
} finally {
  await aufraeumen();
}

const e = ergebnis;
console.log(
  `\nAgent bei ${BREITE} x ${HOEHE}, Bildschirm ändert sich alle 50 ms (${kurz ? "kurz" : "voll"}; ` +
    `${mitFenster ? "mit Fenster im eigenen Prozess" : "ohne Fenster"})`,
);
console.log(`                       RSS MB   VmHWM MB  Fäden  CPU % eines Kerns`);
const zeile = (name, st, cpu) =>
  console.log(
    `${name.padEnd(22)} ${kb(st.VmRSS).padStart(6)}  ${kb(st.VmHWM).padStart(8)}  ${String(st.Threads).padStart(5)}  ${cpu.toFixed(2).padStart(6)}`,
  );
zeile("warte", e.warte, e.cpuWarte);
zeile(`aktiv, bewegt`, e.bewegt, e.cpuBewegt);
zeile("aktiv, ruhig", e.ruhig, e.cpuRuhig);
console.log(`Spitze (VmHWM, alle 100 ms auch VmRSS gelesen): ${kb(e.spitze)} MB`);
console.log(`Bilder/s beim Techniker (bewegt): ${e.fpsBewegt.toFixed(1)}; Bilder im ruhigen Abschnitt: ${e.bilderRuhig}`);
console.log(
  `RSS bewegt: anonym ${kb(e.bewegt.RssAnon)} MB, Dateien ${kb(e.bewegt.RssFile)} MB, geteilt ${kb(e.bewegt.RssShmem)} MB`,
);
if (e.fpid) {
  const f = e.fensterRuhig;
  console.log(
    `Fensterprozess (quenza-fenster): RSS warte ${kb(e.fensterWarte.VmRSS)} MB, am Ende ${kb(f.VmRSS)} MB, ` +
      `Spitze ${kb(e.fensterSpitze)} MB (anonym ${kb(f.RssAnon)} MB, Dateien ${kb(f.RssFile)} MB, ` +
      `geteilt ${kb(f.RssShmem)} MB), ${f.Threads} Fäden, CPU ruhig ${e.fensterCpu.toFixed(2)} %`,
  );
  console.log(`Agent und Fensterprozess zusammen (Summe der Spitzen): ${kb(e.spitze + e.fensterSpitze)} MB`);
  console.log(
    `PSS am Ende (geteilte Seiten anteilig): Agent ${kb(e.pss)} MB, Fensterprozess ${kb(e.fensterPss)} MB, ` +
      `zusammen ${kb(e.pss + e.fensterPss)} MB`,
  );
} else {
  console.log(`PSS am Ende (geteilte Seiten anteilig): Agent ${kb(e.pss)} MB`);
}
console.log(`\nWohin der Speicher geht (bewegt, RSS in MB; ${e.aufteilung.stapel} Fadenstapel):`);
for (const [g, v] of e.aufteilung.zeilen.filter(([, v]) => v >= 100)) console.log(`  ${kb(v).padStart(6)}  ${g}`);
console.log(`kennzahl rss_sitzung_1080p ${kb(e.spitze)} MB`);
console.log(`kennzahl rss_warte ${kb(e.warte.VmRSS)} MB`);
// What the session itself costs on top of the waiting program (libraries and start-up).
console.log(`kennzahl rss_sitzung_zuwachs ${kb(e.spitze - e.warte.VmRSS)} MB`);
if (e.fpid) {
  console.log(`kennzahl rss_fenster ${kb(e.fensterSpitze)} MB`);
  console.log(`kennzahl rss_agent_und_fenster ${kb(e.spitze + e.fensterSpitze)} MB`);
  console.log(`kennzahl pss_agent_und_fenster ${kb(e.pss + e.fensterPss)} MB`);
}
console.log(`kennzahl cpu_warte ${e.cpuWarte.toFixed(2)} %`);
console.log(`kennzahl cpu_aktiv_ruhig ${e.cpuRuhig.toFixed(2)} %`);
console.log(`kennzahl cpu_aktiv_bewegt ${e.cpuBewegt.toFixed(1)} %`);
process.exit(0);
