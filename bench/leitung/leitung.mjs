// The session on the customer's real line: `quenza` on the X11 platform under a private Xvfb
// (1920 x 1080) in the customer's network namespace, the technician's page in headless Chromium
// in the technician's, the workshop service in a third; the customer's side reaches the others
// only through a shaped line (netz.mjs). Per line:
//  - three screens (leitung_schirm): all of it changing every frame, a 640 x 360 video in a still
//    desktop, an almost still one; for each: key -> changed tile painted in the page (keys at
//    random moments against the 50 ms tick), frames/s painted, and what waits on `bild` as the
//    agent reports it every second ("Bildstrom: gepuffert=… …", QUENZA_PROTOKOLL);
//  - ping -> pong on `steuer` during the busy stream and during a file;
//  - a file each way, with a TCP transfer (iperf3, cubic) over the same line in the same run;
//  - a 5 s cut of the line in the busy stream: key -> tile after the line returns.
// Then the relay: a TURN server (coturn) with a user of this run, direct traffic between the two
// sides dropped in the router; the session must go through the relay ("weg": "relais").
// Prints `kennzahl` lines and a table; asserts nothing.
//   leitung_bench [--kurz] [--proben N] [--nur NAME,…] [--mb N] [--ohne-relais]
import { randomBytes } from "node:crypto";
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readdirSync, rmSync, writeFileSync, writeSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import {
  AGENT,
  CHROMIUM,
  WERKSTATT,
  agentDa,
  beimAufraeumen,
  laufeEinmal,
  median,
  oeffneTechniker,
  quantil,
  schlafe,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  tempOrdner,
  warteBis,
} from "../../e2e/harness.mjs";
import { ADRESSE, Leitung, netzMoeglich } from "./netz.mjs";

const HIER = path.dirname(fileURLToPath(import.meta.url));

// Skipped (ctest's SKIP_RETURN_CODE) where this machine cannot run it.
function ueberspringe77(grund) {
  console.log("ÜBERSPRUNGEN: " + grund);
  process.exit(77);
}

const SCHIRM = process.env.QUENZA_LEITUNG_SCHIRM || "";
if (!agentDa()) ueberspringe77(`${AGENT} fehlt (der Agent ist noch nicht gebaut).`);
if (!existsSync(WERKSTATT)) ueberspringe77(`${WERKSTATT} fehlt.`);
if (!existsSync(SCHIRM)) ueberspringe77(`der Testbildschirm fehlt (${SCHIRM || "QUENZA_LEITUNG_SCHIRM"}).`);
for (const p of [CHROMIUM, "/usr/bin/Xvfb"]) if (!existsSync(p)) ueberspringe77(`${p} fehlt.`);
{
  const grund = netzMoeglich();
  if (grund) ueberspringe77("keine Netzwerk-Namensräume: " + grund);
}

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const KURZ = process.argv.includes("--kurz");
const PROBEN = Number(arg("--proben") || (KURZ ? 3 : 30));
const PINGS = KURZ ? 5 : 30;
const MESSZEIT = KURZ ? 1000 : 4000; // ms of frames/s and queue samples per screen
// One series of keys stops after this much time even with fewer samples (a slow line today
// takes many seconds per key).
const REIHE_BIS = KURZ ? 3000 : 30000;
const TASTE_FRIST = KURZ ? 10000 : 20000;
const SCHNITTE = 1;
const MB = 1e6;
const B = 1920;
const H = 1080;
// As in schirm.cpp: the field and the colours of the keys a…h.
const FELD = [1152 + 128, 512 + 128];
const FARBEN = [0xe03030, 0x30c040, 0x3050e0, 0xe0c020, 0xc030c0, 0x20c0c0, 0xf08020, 0xf0f0f0].map((f) => [
  f >> 16,
  (f >> 8) & 255,
  f & 255,
]);

const LINIEN = [
  { name: "loopback", titel: "ungeformt", form: {} },
  { name: "50mbit_20ms", titel: "50 Mbit/s / 20 ms", form: { mbit: 50, rtt: 20 } },
  { name: "10mbit_40ms", titel: "10 Mbit/s / 40 ms", form: { mbit: 10, rtt: 40 } },
  { name: "10mbit_40ms_1pct", titel: "10 Mbit/s / 40 ms, 1 % Verlust", form: { mbit: 10, rtt: 40, verlust: 1 } },
  { name: "2mbit_60ms", titel: "2 Mbit/s / 60 ms", form: { mbit: 2, rtt: 60 }, schnell: true },
];
const nur = arg("--nur");
// `--teile voll,video,still,ping,schnitt,datei`: only these parts of each line.
const TEILE = new Set((arg("--teile") || "voll,video,still,ping,schnitt,datei").split(","));
// The short run takes the fast line: on a slow one each key alone takes seconds today.
const linien = KURZ ? LINIEN.filter((l) => l.name === "50mbit_20ms") : nur ? LINIEN.filter((l) => nur.split(",").includes(l.name)) : LINIEN;
// The file's size: 20 MB on fast lines, 10 MB at 10 Mbit/s, 4 MB at 2 Mbit/s (a transfer and its
// baseline take some 8-16 s each way then), 1 MB in the short run.
const dateiGroesse = (l) => {
  if (arg("--mb")) return Number(arg("--mb")) * MB;
  if (KURZ) return 1 * MB;
  const mbit = l.form.mbit || 1000;
  return mbit < 5 ? 4 * MB : mbit < 20 ? 10 * MB : 20 * MB;
};

// --- figures

const runde = (v) => (Number.isFinite(v) ? Math.round(v * 10) / 10 : "nan");
const kennzahlen = [];
const kz = (name, wert, einheit) => {
  const z = `kennzahl leitung_${name} ${runde(wert)} ${einheit}`;
  kennzahlen.push(z);
  console.log(z);
};
const tabelle = [];
const beginn = performance.now();
// Progress on stderr, with the seconds since the start.
const schritt = (text) => console.error(`[${((performance.now() - beginn) / 1000).toFixed(1)} s] ${text}`);

// --- measuring in the page (its own clock; wall-clock times so they compare with the agent's)

const HELFER = `(() => {
  if (window.qzWarte) return true;
  window.qzJetzt = () => performance.timeOrigin + performance.now();
  window.qzWarte = (pruefe, frist) => new Promise((r) => {
    const weg = (v) => { window.removeEventListener("technik", an); clearTimeout(uhr); r(v); };
    const an = (e) => {
      try {
        if (!pruefe(e.detail)) return;
        // when the painted frame had finished arriving (wall clock)
        window.qzEmpfang = e.detail.art === "gemalt" ? e.detail.ende + performance.timeOrigin : null;
        weg(qzJetzt());
      } catch {}
    };
    const uhr = setTimeout(() => weg(null), frist);
    window.addEventListener("technik", an);
  });
  window.qzNahe = (p, soll, tol = 28) => p.every((c, i) => Math.abs(c - soll[i]) <= tol);
  // spread over two ticks and more, so that every phase of the tick comes alike
  window.qzPause = () => new Promise((r) => setTimeout(r, 150 + Math.random() * 250));
  // Pings one after another until qzPingsHalt; round trips in ms.
  window.qzPings = async (n, frist) => {
    const aus = [];
    window.qzPingsHalt = false;
    for (let i = 0; (n === 0 || i < n) && !window.qzPingsHalt; i++) {
      const w = qzWarte((d) => d.art === "pong", frist);
      const t0 = qzJetzt();
      t.ping();
      const t1 = await w;
      aus.push(t1 === null ? null : t1 - t0);
      await new Promise((r) => setTimeout(r, 100 + Math.random() * 100));
    }
    return aus;
  };
  return true;
})()`;

// Keys pressed at random moments: for each the wall-clock time it was sent and when its colour
// was painted in the field (null: not within `frist`). Stops after `bis` ms.
const messeTasten = (seite, n, frist, bis) =>
  technik(
    seite,
    `(async () => {
      const farben = ${JSON.stringify(FARBEN)};
      const aus = [];
      const ende = qzJetzt() + ${bis};
      for (let k = 0; k < ${n} && qzJetzt() < ende; k++) {
        await qzPause();
        // never the colour the field has now
        const i = (window.qzTaste = ((window.qzTaste ?? -1) + 1) % 8);
        const taste = "abcdefgh"[i];
        const soll = farben[i];
        const w = qzWarte((d) => d.art === "gemalt" && qzNahe(t.pixel(${FELD[0]}, ${FELD[1]})[0], soll), ${frist});
        const gesendet = qzJetzt();
        t.sendeEingabe({ t: "taste", code: "Key" + taste.toUpperCase(), unten: true });
        t.sendeEingabe({ t: "taste", code: "Key" + taste.toUpperCase(), unten: false });
        const gemalt = await w;
        aus.push({ taste, gesendet, gemalt, empfangen: gemalt === null ? null : qzEmpfang });
        // a lost key would leave the field at an older colour: wait until it is a known one
        if (gemalt === null) await qzWarte((d) => d.art === "gemalt", 2000);
      }
      return aus;
    })()`,
  );

// Frames painted and bytes received in the next `ms` milliseconds.
const sammleBilder = (seite, ms) =>
  technik(
    seite,
    `new Promise((r) => {
      const b0 = t.bytes, n0 = t.bilder, v0 = t.verworfen, s = qzJetzt();
      setTimeout(() => r({ bilder: t.bilder - n0, bytes: t.bytes - b0, verworfen: t.verworfen - v0, ms: qzJetzt() - s }), ${ms});
    })`,
  );

// --- the agent's stream figures

// "Bildstrom: a=1 b=2" lines of the agent's log from line `ab` on, as records.
function stromZeilen(agent, ab) {
  const aus = [];
  for (const l of agent.log.slice(ab)) {
    const i = l.indexOf("Bildstrom: ");
    if (i < 0) continue;
    const r = {};
    for (const [, k, v] of l.slice(i + 11).matchAll(/(\w+)=(\d+)/g)) r[k] = Number(v);
    aus.push(r);
  }
  return aus;
}

// The end of the agent's log for a failure: its last lines without the stream figures.
function protokoll(agent) {
  const l = agent.log.filter((z) => !z.includes("Bildstrom: "));
  console.log("--- Protokoll des Agenten (Ende) ---\n" + l.slice(-30).join("\n"));
}

// --- the customer's screen

async function starteSchirm(netz, anzeige) {
  const p = netz.starte("kunde", SCHIRM, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, DISPLAY: anzeige } });
  const zeilen = [];
  const warter = [];
  createInterface({ input: p.stdout }).on("line", (l) => {
    zeilen.push(l);
    for (const w of warter.splice(0)) w();
  });
  const warte = async (f, was) => {
    for (const bis = Date.now() + 15000; ; ) {
      const z = zeilen.find(f);
      if (z) return z;
      if (Date.now() > bis) throw new Error("der Testbildschirm meldet nicht " + was);
      await new Promise((r) => {
        warter.push(r);
        setTimeout(r, 200);
      });
    }
  };
  await warte((l) => l.startsWith("bereit"), "bereit");
  return {
    zeilen,
    async modus(m) {
      zeilen.length = 0;
      p.stdin.write(m + "\n");
      await warte((l) => l === m, m);
    },
  };
}

async function starteXvfb(netz) {
  const x = netz.starte("kunde", "Xvfb", ["-displayfd", "3", "-screen", "0", `${B}x${H}x24`, "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  return new Promise((gut, schlecht) => {
    x.on("exit", (c) => schlecht(new Error("Xvfb endete: " + c)));
    createInterface({ input: x.stdio[3] }).once("line", (n) => gut(":" + n.trim()));
  });
}

// --- one session: service, agent and page, connected and streaming

async function starteSitzung(netz, ordner, anzeige, { ice } = {}) {
  const w = await starteWerkstatt({
    einladung: true,
    // every address of its namespace (only 10.77.3.2 and lo): its host check then takes the
    // customer's "localhost" through the forwarder as well as the technician's address
    adresse: "0.0.0.0",
    vorsatz: ["ip", "netns", "exec", netz.ns.dienst],
    ...(ice ? { ice } : {}),
  });
  // The agent takes plain-HTTP links only for this computer: a forwarder in its namespace.
  const port = new URL(w.dienst).port;
  const weiter = netz.starte("kunde", process.execPath, [path.join(HIER, "weiterleitung.mjs"), ADRESSE.dienst, port], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  await new Promise((r, f) => {
    createInterface({ input: weiter.stdout }).once("line", r);
    weiter.on("exit", () => f(new Error("die Weiterleitung endete")));
  });
  const link = w.kundenLink.replace(new URL(w.dienst).host, `localhost:${port}`);
  const agent = starteAgent(link, {
    vorsatz: () => ["ip", "netns", "exec", netz.ns.kunde],
    env: {
      QUENZA_TESTBILD: "0",
      QUENZA_AUTO_ERLAUBEN: "0",
      DISPLAY: anzeige,
      // No session bus: the file chooser falls back to zenity, which is ours (bin/zenity).
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
      PATH: path.join(ordner, "bin") + ":" + process.env.PATH,
    },
  });
  const ctx = await starteBrowser({ programm: netz.huelle("techniker", CHROMIUM) });
  const seite = await oeffneTechniker(ctx, w.technikerLink.replace(new URL(w.dienst).hostname, ADRESSE.dienst));
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "einladung", "die Einladung", 60000);
    agent.aktion({ a: "erlauben", steuern: true });
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, `t.hallo && t.steuern && t.bilder > 0 && t.breite === ${B}`), "das erste Bild", 30000);
    await technik(seite, HELFER);
  } catch (e) {
    protokoll(agent);
    throw e;
  }
  return {
    w,
    agent,
    seite,
    ctx,
    async stopp() {
      await ctx.close();
      await agent.stopp();
      await w.stopp();
      weiter.kill("SIGTERM");
    },
  };
}

// --- the parts of one line's measurement

const tastenZahlen = (tasten) => tasten.map((p) => (p.gemalt === null ? null : p.gemalt - p.gesendet));
const empfangZahlen = (tasten) => tasten.map((p) => (p.empfangen == null ? null : p.empfangen - p.gesendet));

async function messeSchirm(s, schirm, name, titel) {
  const { agent, seite } = s;
  schritt(`Bildschirm ${name}`);
  await schirm.modus(name);
  // What the screen before left in the queues has gone out once a key shows.
  const [vor] = await messeTasten(seite, 1, 30000, 30000);
  if (vor.gemalt === null) schritt(`  die erste Taste kam nicht an (der Bildschirm meldet: ${schirm.zeilen.join(" | ")})`);
  await schlafe(KURZ ? 300 : 1000);
  const ab = agent.log.length;
  const b = await sammleBilder(seite, MESSZEIT);
  const strom = stromZeilen(agent, ab);
  const roh = await messeTasten(seite, PROBEN, TASTE_FRIST, REIHE_BIS);
  const tasten = tastenZahlen(roh);
  const gut = tasten.filter(Number.isFinite);
  const empfangen = empfangZahlen(roh).filter(Number.isFinite);
  const fps = (b.bilder * 1000) / b.ms;
  return {
    titel,
    tasten,
    gut,
    empfangen,
    fps,
    verworfen: b.verworfen,
    kbBild: b.bilder ? b.bytes / b.bilder / 1000 : NaN,
    mbs: b.bytes / b.ms / 1000,
    strom,
  };
}

function berichteSchirm(linie, schirmName, r) {
  const p = `${linie.name}_${schirmName}`;
  kz(`${p}_taste_median`, median(r.gut), "ms");
  kz(`${p}_taste_p95`, quantil(r.gut, 0.95), "ms");
  kz(`${p}_taste_empfangen_median`, median(r.empfangen), "ms");
  kz(`${p}_taste_proben`, r.gut.length, "n");
  kz(`${p}_taste_verloren`, r.tasten.length - r.gut.length, "n");
  kz(`${p}_bilder_s`, r.fps, "1/s");
  kz(`${p}_kb_je_bild`, r.kbBild, "kB");
  // messages the page dropped (it falls behind in decoding on a loaded machine)
  kz(`${p}_seite_verworfen`, r.verworfen, "n");
  kz(`${p}_empfang`, r.mbs, "MB/s");
  // Whatever the agent reports: bytes, and its rate in bytes per second.
  const felder = new Set(r.strom.flatMap((z) => Object.keys(z)));
  for (const f of felder) {
    if (f === "bilder" || f === "ausgelassen") continue;
    const werte = r.strom.map((z) => z[f]).filter(Number.isFinite);
    const einheit = f === "rate" ? "MB/s" : "MB";
    kz(`${p}_warteschlange_${f}_median`, median(werte) / MB, einheit);
    kz(`${p}_warteschlange_${f}_max`, Math.max(...werte) / MB, einheit);
  }
  const aus = r.strom.reduce((a, z) => a + (z.ausgelassen || 0), 0);
  const takte = r.strom.length * 20;
  if (takte) kz(`${p}_takte_ausgelassen`, (100 * aus) / takte, "%");
  // Everything of the picture not yet acknowledged where the agent tells it, else its channel's queue.
  const gepuffert = r.strom.map((z) => z.wartend ?? z.hoechstens).filter(Number.isFinite);
  tabelle.push([
    linie.titel,
    r.titel,
    `${runde(median(r.gut))} (p95 ${runde(quantil(r.gut, 0.95))}, ${r.gut.length}/${r.tasten.length})`,
    runde(r.fps),
    gepuffert.length ? runde(median(gepuffert) / MB) : "–",
  ]);
}

// Pings one after another for as long as `arbeit` runs.
async function messePingsWaehrend(seite, arbeit) {
  const laeuft = technik(seite, `qzPings(0, 15000)`);
  laeuft.catch(() => {}); // a failure of `arbeit` is the one to report
  try {
    await arbeit();
  } finally {
    await technik(seite, "window.qzPingsHalt = true");
  }
  return laeuft;
}

function zufallsDatei(ordner, groesse) {
  const pfad = path.join(ordner, `datei-${groesse}.bin`);
  if (existsSync(pfad)) return pfad;
  const f = openSync(pfad, "w");
  const stueck = randomBytes(1 << 20);
  for (let da = 0; da < groesse; ) {
    const n = Math.min(stueck.length, groesse - da);
    writeSync(f, stueck, 0, n);
    stueck[da % stueck.length] ^= 0x5a;
    da += n;
  }
  closeSync(f);
  chmodSync(pfad, 0o644);
  return pfad;
}

// TCP over the same line: bytes/s of `groesse` bytes, kunde -> techniker (or back with `zurueck`).
// (Not synchronous: the agent's log and the page must be read meanwhile.)
async function tcp(netz, groesse, zurueck) {
  const k = netz.starte("kunde", "iperf3", ["-c", ADRESSE.techniker, "-n", String(groesse), "-C", "cubic", "-J", ...(zurueck ? ["-R"] : [])]);
  let aus = "";
  k.stdout.on("data", (d) => (aus += d));
  const uhr = setTimeout(() => k.kill("SIGTERM"), 600000);
  await k.ende;
  clearTimeout(uhr);
  try {
    return JSON.parse(aus).end.sum_received.bits_per_second / 8;
  } catch {
    schritt("iperf3: " + aus.slice(0, 300));
    return NaN;
  }
}

const endStatus = ["fertig", "fehler", "abgebrochen", "abgelehnt"];
// The page's record of the transfer once it has ended; its progress on stderr meanwhile.
async function warteAufDatei(seite, richtung, id) {
  for (let i = 0; ; i++) {
    const u = (await technik(seite, "t.dateien")).find((u) => u.richtung === richtung && (id === null || u.id === id));
    if (u && endStatus.includes(u.status)) return u;
    if (i % 100 === 99) schritt(`  ${richtung}: ${u ? `${u.status} ${u.fortschritt}/${u.groesse}` : "noch nicht da"}`);
    if (i > 18000) throw new Error(`die Datei ${richtung} kommt nicht an`);
    await schlafe(50);
  }
}

// One transfer; gives up after `frist` ms (the page cancels it) and then counts what had arrived.
async function uebertrage(s, ordner, datei, richtung, frist) {
  const { agent, seite } = s;
  const vorher = (await technik(seite, "t.dateien")).map((u) => u.id);
  let id;
  let t0;
  if (richtung === "zum-techniker") {
    // the customer picks the file (our zenity names it), the page takes it
    writeFileSync(path.join(ordner, "wahl"), datei + "\n");
    // Right after the technician's input the agent takes no action that gives something away
    // (1.5 s): the customer's own click comes later.
    await schlafe(2000);
    agent.aktion({ a: "datei-senden" });
    const angebot = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.richtung === richtung && u.status === "angeboten" && !vorher.includes(u.id)),
      "das Angebot des Kunden",
      60000,
    );
    id = angebot.id;
    t0 = performance.now();
    await technik(seite, `t.dateiAntwort(${id}, true)`);
  } else {
    // the page's form; the customer agrees
    await seite.setInputFiles("#dateiwahl", datei);
    t0 = performance.now();
    await seite.evaluate(() => document.getElementById("dateiform").requestSubmit());
    const frage = await agent.warteAufAnsicht((a) => a.uebertragung && a.uebertragung.frage && a.uebertragung.richtung === richtung, "die Frage nach der Datei", 60000);
    agent.aktion({ a: "datei-antwort", erlaubt: true, id: frage.uebertragung.id });
    const u = await warteBis(async () => (await technik(seite, "t.dateien")).find((u) => u.richtung === richtung && !vorher.includes(u.id)), "die Übertragung in der Seite", 30000);
    id = u.id;
  }
  const ende = await Promise.race([warteAufDatei(seite, richtung, id), schlafe(frist).then(() => null)]);
  const sek = (performance.now() - t0) / 1000;
  if (ende) {
    if (ende.status !== "fertig") throw new Error(`${richtung}: ${ende.status} ${ende.meldung || ""}`);
    return { bytes: ende.groesse, sek, fertig: true };
  }
  const u = (await technik(seite, "t.dateien")).find((u) => u.id === id && u.richtung === richtung);
  schritt(`  ${richtung}: nach ${Math.round(frist / 1000)} s erst ${u.fortschritt} von ${u.groesse} Bytes, abgebrochen`);
  await technik(seite, `t.dateiAbbrechen(${id})`);
  await warteAufDatei(seite, richtung, id);
  await agent.warteAufAnsicht((a) => !a.uebertragung, "das Ende der Übertragung beim Kunden", 30000);
  return { bytes: u.fortschritt, sek, fertig: false };
}

// A file each way with the picture still and with the video playing, pings on `steuer`
// meanwhile, against TCP over the same line.
async function messeDateien(s, netz, ordner, schirm, linie) {
  const { agent, seite } = s;
  const groesse = dateiGroesse(linie);
  const datei = zufallsDatei(ordner, groesse);
  const p = linie.name;
  // The baseline gets the line to itself: a still screen, the stream's queue gone out.
  await schirm.modus("still");
  await messeTasten(seite, 1, 60000, 60000);
  schritt(`TCP zum Techniker und zurück, je ${groesse / MB} MB`);
  const tcpRate = { "zum-techniker": await tcp(netz, groesse, false), "zum-kunden": await tcp(netz, groesse, true) };
  kz(`${p}_datei_mb`, groesse / MB, "MB");
  const aus = {};
  // the picture keeps flowing meanwhile
  for (const bildschirm of ["video"]) {
    await schirm.modus(bildschirm);
    await schlafe(1000);
    for (const richtung of ["zum-techniker", "zum-kunden"]) {
      const r = richtung.replace("-", "_");
      kz(`${p}_tcp_${r}`, tcpRate[richtung] / MB, "MB/s");
      // a stalled transfer ends the measurement, not the run
      const frist = Math.max(KURZ ? 15000 : 30000, (3000 * groesse) / (tcpRate[richtung] || 1e5));
      schritt(`Datei ${richtung}, Bildschirm ${bildschirm}`);
      let u;
      const pings = await messePingsWaehrend(seite, async () => {
        u = await uebertrage(s, ordner, datei, richtung, frist);
      });
      const rate = u.bytes / u.sek;
      const n = `${p}_datei_${bildschirm}_${r}`;
      kz(n, rate / MB, "MB/s");
      kz(`${n}_zu_tcp`, rate / tcpRate[richtung], "x");
      kz(`${n}_fertig`, u.fertig ? 1 : 0, "bool");
      const gut = pings.filter(Number.isFinite);
      kz(`${n}_ping_median`, median(gut), "ms");
      kz(`${n}_ping_p95`, quantil(gut, 0.95), "ms");
      kz(`${n}_ping_verloren`, pings.length - gut.length, "n");
      aus[`${bildschirm} ${richtung}`] = { rate, zuTcp: rate / tcpRate[richtung], fertig: u.fertig, ping: gut };
      const dl = path.join(agent.home, "Downloads");
      if (existsSync(dl)) for (const d of readdirSync(dl)) rmSync(path.join(dl, d), { force: true, recursive: true });
    }
  }
  return aus;
}

async function messePingBeschaeftigt(s, linie) {
  schritt("Ping im bewegten Bild");
  const pings = await technik(s.seite, `qzPings(${PINGS}, 15000)`);
  const gut = pings.filter(Number.isFinite);
  kz(`${linie.name}_ping_bild_median`, median(gut), "ms");
  kz(`${linie.name}_ping_bild_p95`, quantil(gut, 0.95), "ms");
  kz(`${linie.name}_ping_bild_verloren`, pings.length - gut.length, "n");
  return gut;
}

// Cuts the line for 5 s in the busy stream, then presses one key: key -> painted.
async function messeSchnitte(s, netz, linie) {
  schritt("Schnitte");
  const werte = [];
  const getrennt = [];
  for (let i = 0; i < SCHNITTE; i++) {
    await schlafe(KURZ ? 200 : 1000 + Math.random() * 500);
    const ab = s.agent.ansichten.length;
    netz.schneide(true);
    await schlafe(5000);
    netz.schneide(false);
    const [p] = await messeTasten(s.seite, 1, 40000, 40000);
    werte.push(p.gemalt === null ? null : p.gemalt - p.gesendet);
    getrennt.push(s.agent.ansichten.slice(ab).some((a) => a.zustand === "getrennt"));
    // what the cut left behind has gone out before the next one
    if (i + 1 < SCHNITTE) await schlafe(2000);
  }
  const gut = werte.filter(Number.isFinite);
  kz(`${linie.name}_schnitt_taste_median`, median(gut), "ms");
  kz(`${linie.name}_schnitt_taste_max`, Math.max(...gut), "ms");
  kz(`${linie.name}_schnitt_getrennt`, getrennt.filter(Boolean).length, "n");
  return gut;
}

async function messeLinie(s, netz, ordner, schirm, linie) {
  await netz.forme(linie.form);
  const rtt = netz.rundreise();
  console.log(`\n== ${linie.titel}: Rundreise (ping) ${runde(rtt)} ms`);
  kz(`${linie.name}_rundreise`, rtt, "ms");
  const hinweiseVorher = (await technik(s.seite, "t.hinweise")).length;
  // what the line before left in the queues goes out first
  await schirm.modus("still");
  await schlafe(KURZ ? 1000 : 3000);

  // From the stillest screen to the busiest, so that a technician's page that falls behind in
  // painting the busy one does not hold up the others.
  if (!KURZ && TEILE.has("still")) berichteSchirm(linie, "still", await messeSchirm(s, schirm, "still", "fast still"));
  let video = null;
  if (TEILE.has("video")) {
    video = await messeSchirm(s, schirm, "video", "640×360-Video, sonst still");
    berichteSchirm(linie, "video", video);
  }
  let voll = null;
  let ping = null;
  let schnitt = null;
  if (TEILE.has("voll")) {
    voll = await messeSchirm(s, schirm, "voll", "ganzer Bildschirm bewegt");
    berichteSchirm(linie, "voll", voll);
  }
  if (TEILE.has("ping") || TEILE.has("schnitt")) await schirm.modus("voll");
  if (TEILE.has("ping")) ping = await messePingBeschaeftigt(s, linie);
  if (TEILE.has("schnitt")) schnitt = await messeSchnitte(s, netz, linie);
  if (linie.schnell && !KURZ && TEILE.has("voll")) {
    await technik(s.seite, `t.setzeQualitaet("schnell")`);
    berichteSchirm(linie, "voll_schnell", await messeSchirm(s, schirm, "voll", "ganzer Bildschirm bewegt, „schnell“"));
    await technik(s.seite, `t.setzeQualitaet("auto")`);
  }
  // The video again, now after the busy screen: what the busy screen left waiting must not stay
  // in front of every later key (a video that only just fits the line never drains it).
  if (TEILE.has("video") && TEILE.has("voll"))
    berichteSchirm(linie, "video_danach", await messeSchirm(s, schirm, "video", "640×360-Video nach dem bewegten Bildschirm"));
  // The technician is told when the line cannot carry the picture at its stage.
  const hinweise = (await technik(s.seite, "t.hinweise")).slice(hinweiseVorher);
  kz(`${linie.name}_hinweise_langsam`, hinweise.filter((h) => String(h.text ?? h).includes("Schnell")).length, "n");
  let datei = null;
  if (TEILE.has("datei")) {
    datei = await messeDateien(s, netz, ordner, schirm, linie);
  }
  return { rtt, voll, ping, schnitt, video, datei };
}

// --- the run

async function main() {
  const ordner = tempOrdner("quenza-leitung");
  chmodSync(ordner, 0o755);
  mkdirSync(path.join(ordner, "bin"));
  writeFileSync(path.join(ordner, "bin", "zenity"), `#!/bin/sh\nexec cat '${path.join(ordner, "wahl")}'\n`);
  chmodSync(path.join(ordner, "bin", "zenity"), 0o755);
  const netz = new Leitung(ordner);
  beimAufraeumen(async () => {
    await netz.ende();
    schritt("Netz abgebaut");
  });
  netz.aufbauen();
  const anzeige = await starteXvfb(netz);
  const schirm = await starteSchirm(netz, anzeige);
  // the TCP baseline's far end
  netz.starte("techniker", "iperf3", ["-s", "-B", ADRESSE.techniker]);

  const ergebnisse = [];
  await netz.forme(linien[0].form);
  {
    const s = await starteSitzung(netz, ordner, anzeige);
    try {
      kz("weg_direkt_relais", s.agent.letzte.weg === "relais" ? 1 : 0, "bool");
      for (const linie of linien) ergebnisse.push([linie, await messeLinie(s, netz, ordner, schirm, linie)]);
    } catch (e) {
      protokoll(s.agent);
      throw e;
    } finally {
      await s.stopp();
    }
  }

  if (!process.argv.includes("--ohne-relais")) await messeRelais(netz, ordner, anzeige, schirm);

  console.log(
    `\nTaste -> gemalt (ms, Median), Bilder/s, was vom Bild wartet (MB, Median der Sekundenhöchstwerte: ` +
      `alles Unbestätigte, wo der Agent es meldet, sonst die Warteschlange von „bild“)${KURZ ? " (kurz)" : ""}`,
  );
  const kopf = ["Leitung", "Bildschirm", "Taste -> gemalt", "Bilder/s", "wartet"];
  const breiten = kopf.map((k, i) => Math.max(k.length, ...tabelle.map((z) => String(z[i]).length)));
  for (const z of [kopf, ...tabelle]) console.log(z.map((v, i) => String(v).padEnd(breiten[i])).join("  "));
  schritt("Ende der Messungen");
}

// The session through a TURN relay in the service's namespace: the router drops everything
// between the customer's and the technician's subnets.
async function messeRelais(netz, ordner, anzeige, schirm) {
  const linie = KURZ
    ? { name: "relais_50mbit_20ms", titel: "Relais, 50 Mbit/s / 20 ms", form: { mbit: 50, rtt: 20 } }
    : { name: "relais_10mbit_40ms", titel: "Relais, 10 Mbit/s / 40 ms", form: { mbit: 10, rtt: 40 } };
  await netz.forme(linie.form);
  const passwort = randomBytes(12).toString("hex");
  const turn = netz.starte(
    "dienst",
    "turnserver",
    [
      "-n",
      "--lt-cred-mech",
      "--user",
      `quenza:${passwort}`,
      "--realm",
      "quenza.test",
      "--listening-ip",
      ADRESSE.dienst,
      "--relay-ip",
      ADRESSE.dienst,
      "--listening-port",
      "3478",
      "--min-port",
      "49160",
      "--max-port",
      "49400",
      "--no-tls",
      "--no-dtls",
      "--no-cli",
      "--userdb",
      path.join(ordner, "turndb"),
      "--pidfile",
      path.join(ordner, "turn.pid"),
      "--log-file",
      "stdout",
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const turnLog = [];
  createInterface({ input: turn.stdout }).on("line", (l) => turnLog.push(l));
  await warteBis(() => turnLog.some((l) => /listener opened|Total General servers/i.test(l)), "den TURN-Server", 10000);
  netz.nurRelais();
  const ice = [{ urls: [`turn:${ADRESSE.dienst}:3478?transport=udp`], username: "quenza", credential: passwort }];
  const s = await starteSitzung(netz, ordner, anzeige, { ice });
  try {
    const wegAgent = s.agent.letzte.weg;
    const wegSeite = await technik(s.seite, "t.weg");
    console.log(`\n== ${linie.titel}: weg beim Kunden „${wegAgent}“, in der Seite „${wegSeite}“`);
    kz(`${linie.name}_weg_relais`, wegAgent === "relais" ? 1 : 0, "bool");
    if (wegAgent !== "relais") throw new Error(`die Sitzung läuft nicht über das Relais (weg: ${wegAgent})`);
    // (customer and technician do not reach each other directly: the way to the relay)
    kz(`${linie.name}_rundreise_zum_relais`, netz.rundreise(ADRESSE.dienst), "ms");
    const video = await messeSchirm(s, schirm, "video", "640×360-Video, sonst still");
    berichteSchirm(linie, "video", video);
    if (!KURZ) {
      const voll = await messeSchirm(s, schirm, "voll", "ganzer Bildschirm bewegt");
      berichteSchirm(linie, "voll", voll);
    }
    await messePingBeschaeftigt(s, linie);
  } catch (e) {
    protokoll(s.agent);
    console.log("--- TURN (Ende) ---\n" + turnLog.slice(-15).join("\n"));
    throw e;
  } finally {
    schritt("Relais: Sitzung endet");
    await s.stopp();
    schritt("Relais: Sitzung beendet");
  }
}

await laufeEinmal(main);
