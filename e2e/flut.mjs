// Measures how fast the program answers a ping while the technician floods it with chat:
// quenza (console shell, QUENZA_PROTOKOLL=1) + quenza-werkstatt + the technician's page in
// headless Chromium, inside a private network namespace. Prints figures, asserts none (wall
// clock on a shared machine).  node e2e/flut.mjs [lines] [bytes per line] [--fenster]
// With --fenster the program shows its window; run it then inside a namespace with a display
// and a session bus:  e2e/netns.sh src/app/linux/desktop.sh node e2e/flut.mjs 300 2000 --fenster
import { readFileSync } from "node:fs";
import { agentDa, AGENT, netzRaum, oeffneTechniker, starteAgent, starteBrowser, starteWerkstatt, technik, warteBis, aufraeumen } from "./harness.mjs";

if (!agentDa()) {
  console.log(`${AGENT} fehlt`);
  process.exit(0);
}
netzRaum(import.meta.url);

const zahlen = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const zeilen = Number(zahlen[0] || 300);
const laenge = Number(zahlen[1] || 2000);
const fenster = process.argv.includes("--fenster");
const env = fenster
  ? {
      QUENZA_OHNE_FENSTER: "0",
      DISPLAY: process.env.DISPLAY,
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR || "/tmp",
    }
  : {};

try {
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink, { env });
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "aktiv", 60000);
  await warteBis(() => technik(seite, "t.hallo && t.rtt !== undefined && t.rtt !== null"), "erster pong", 30000);
  // Without a flood, for comparison.
  const ruhig = await technik(seite, `(async () => {
    const vor = t.rtt; t.ping();
    const t0 = performance.now();
    while (t.rtt === vor && performance.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 5));
    return t.rtt;
  })()`);
  const ergebnis = await technik(seite, `(async () => {
    const text = "<".repeat(${laenge} - 6);
    for (let i = 0; i < ${zeilen}; i++) t.roh("steuer", JSON.stringify({ t: "chat", text: i + ":" + text }));
    const vor = t.rtt; t.ping();
    const t0 = performance.now();
    while (t.rtt === vor && performance.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 5));
    return { rtt: t.rtt === vor ? null : t.rtt, gewartet: performance.now() - t0 };
  })()`);
  // Until the program has shown the end of the flood.
  const t1 = Date.now();
  await warteBis(() => agent.letzte && agent.letzte.chat.length > 0 && agent.letzte.chat.at(-1).von === "hinweis" ? true : null, "Hinweis", 120000).catch(() => {});
  const ansichten = agent.log.filter((l) => l.includes("Quenza: Ansicht: ")).length;
  let spitzeMB = null;
  try {
    const st = readFileSync(`/proc/${agent.prozess.pid}/status`, "utf8");
    spitzeMB = Math.round(Number(/VmHWM:\s+(\d+)/.exec(st)[1]) / 1024);
  } catch {
    // the program has gone
  }
  const bytes = agent.log.filter((l) => l.includes("Quenza: Ansicht: ")).reduce((n, l) => n + l.length, 0);
  console.log(
    JSON.stringify({
      fenster,
      zeilen,
      laenge,
      rttRuhigMs: Math.round(ruhig),
      rttFlutMs: ergebnis.rtt === null ? null : Math.round(ergebnis.rtt),  // null: none within 60 s
      gewartetMs: Math.round(ergebnis.gewartet),
      bisHinweisMs: Date.now() - t1,
      ansichtenImProtokoll: ansichten,
      protokollMB: Math.round(bytes / 1e5) / 10,
      speicherSpitzeMB: spitzeMB,
    }),
  );
} finally {
  await aufraeumen();
}
process.exit(0);
