// Glass-to-glass latency as the technician feels it, with the real programs: quenza on the X11
// desktop of a private Xvfb (1920 x 1080) with a test window of ours (latenz_fenster), the
// technician's page in headless Chromium, all inside a private network namespace.
//   key typed in the page -> the test window shows it -> the changed tile painted in the page
//   pointer moved in the page -> "zeiger" reported back and the mark placed
//   whole screen changed -> the whole new picture painted
// Baselines of the same run: the ping round trip on "steuer" and the stream's own cadence; and,
// on the same screen before the rest starts, the capture and the tick alone (latenz_abholung).
// Prints figures, asserts none.   latenz_bench [--kurz] [--proben N]
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import {
  AGENT,
  agentDa,
  laufeEinmal,
  beimAufraeumen,
  median,
  CHROMIUM,
  netzRaum,
  oeffneTechniker,
  quantil,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  ueberspringe,
  warteBis,
} from "../../e2e/harness.mjs";

const FENSTER = process.env.QUENZA_LATENZ_FENSTER || "";
const ABHOLUNG = process.env.QUENZA_LATENZ_ABHOLUNG || "";
if (!agentDa()) ueberspringe(`${AGENT} fehlt (der Agent ist noch nicht gebaut).`);
if (!existsSync(FENSTER)) ueberspringe(`das Testfenster fehlt (${FENSTER || "QUENZA_LATENZ_FENSTER"}).`);
if (!existsSync(CHROMIUM)) ueberspringe(`${CHROMIUM} fehlt.`);
netzRaum(import.meta.url);

const kurz = process.argv.includes("--kurz");
const i = process.argv.indexOf("--proben");
const PROBEN = i > 0 ? Number(process.argv[i + 1]) : kurz ? 8 : 60;
const B = 1920;
const H = 1080;
// As in latenz_fenster.cpp: the colours of keys a… and digits 0…, cycling.
const FARBEN = [0xe03030, 0x30c040, 0x3050e0, 0xe0c020, 0xc030c0, 0x20c0c0, 0xf08020, 0xf0f0f0].map((f) => [
  f >> 16,
  (f >> 8) & 255,
  f & 255,
]);

// --- the customer's desktop

function starteXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${B}x${H}x24`, "-noreset", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  beimAufraeumen(() => x.kill("SIGTERM"));
  return new Promise((gut, schlecht) => {
    x.on("error", schlecht);
    x.on("exit", (c) => schlecht(new Error("Xvfb endete: " + c)));
    createInterface({ input: x.stdio[3] }).once("line", (n) => gut(":" + n.trim()));
  });
}

// The test window; `meldungen` collects its reports { was, taste, ms } in order.
async function starteFenster(anzeige) {
  const p = spawn(FENSTER, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, DISPLAY: anzeige } });
  beimAufraeumen(() => p.kill("SIGTERM"));
  const f = { prozess: p, meldungen: [], sende: (z) => p.stdin.write(z + "\n") };
  const bereit = new Promise((r) =>
    createInterface({ input: p.stdout }).on("line", (l) => {
      const [was, taste, ms] = l.split(" ");
      if (was === "bereit") r();
      else f.meldungen.push({ was, taste, ms: Number(ms) });
    }),
  );
  await Promise.race([bereit, new Promise((_, s) => p.on("exit", (c) => s(new Error("Testfenster endete: " + c))))]);
  return f;
}

// --- figures

const runde = (v) => (Number.isFinite(v) ? Math.round(v * 10) / 10 : "nan");

// --- measuring in the page: everything below runs there, with the page's own clock

// Installs the helpers once: `qzWarte(pruefe, frist)` resolves with the wall-clock time of the
// first "technik" event for which `pruefe(detail)` holds (null after `frist` ms); `qzEmpfang`
// then holds when that painted frame began and finished arriving (wall clock).
const HELFER = `(() => {
  if (window.qzWarte) return true;
  window.qzJetzt = () => performance.timeOrigin + performance.now();
  window.qzWarte = (pruefe, frist = 3000) => new Promise((r) => {
    const weg = (v) => { window.removeEventListener("technik", an); clearTimeout(uhr); r(v); };
    const an = (e) => {
      try {
        if (!pruefe(e.detail)) return;
        const d = e.detail;
        window.qzEmpfang = d.art === "gemalt" ? { start: d.start + performance.timeOrigin, ende: d.ende + performance.timeOrigin } : null;
        weg(qzJetzt());
      } catch {}
    };
    const uhr = setTimeout(() => weg(null), frist);
    window.addEventListener("technik", an);
  });
  window.qzNahe = (p, soll, tol = 24) => p.every((c, i) => Math.abs(c - soll[i]) <= tol);
  // spread evenly over two ticks, so that every phase of the tick comes alike
  window.qzPause = () => new Promise((r) => setTimeout(r, 120 + Math.random() * 100));
  return true;
})()`;

// n pings, one after another: round trips in ms.
const messePing = (seite, n) =>
  technik(
    seite,
    `(async () => {
      const aus = [];
      for (let i = 0; i < ${n}; i++) {
        const w = qzWarte((d) => d.art === "pong");
        const t0 = qzJetzt();
        t.ping();
        const t1 = await w;
        if (t1) aus.push(t1 - t0);
        await new Promise((r) => setTimeout(r, 20));
      }
      return aus;
    })()`,
  );

// Keys (letters: the middle field; digits: the whole screen), pressed at random moments: for
// each the time it was sent and the time its colour was painted (wall clock ms, null: never).
const messeTasten = (seite, tasten, punkte) =>
  technik(
    seite,
    `(async () => {
      const farben = ${JSON.stringify(FARBEN)};
      const punkte = ${JSON.stringify(punkte)};
      const aus = [];
      for (const taste of ${JSON.stringify(tasten)}) {
        await qzPause();
        const z = taste.charCodeAt(0);
        const soll = farben[(z >= 97 ? z - 97 : z - 48) % farben.length];
        const code = z >= 97 ? "Key" + taste.toUpperCase() : "Digit" + taste;
        const w = qzWarte((d) => d.art === "gemalt" && punkte.every(([x, y]) => qzNahe(t.pixel(x, y)[0], soll)));
        const gesendet = qzJetzt();
        t.sendeEingabe({ t: "taste", code, unten: true });
        t.sendeEingabe({ t: "taste", code, unten: false });
        const gemalt = await w;
        aus.push({ taste, gesendet, gemalt, ...(gemalt === null ? {} : qzEmpfang) });
      }
      return aus;
    })()`,
  );

// Pointer moves to random places: sent and reported back ("zeiger", mark placed), in ms.
const messeZeiger = (seite, n) =>
  technik(
    seite,
    `(async () => {
      const aus = [];
      for (let i = 0; i < ${n}; i++) {
        await qzPause();
        const x = (Math.floor(Math.random() * ${B}) + 0.5) / ${B};
        const y = (Math.floor(Math.random() * ${H}) + 0.5) / ${H};
        const w = qzWarte((d) => d.art === "zeiger" && Math.abs(d.x - x) < 1.5 / ${B} && Math.abs(d.y - y) < 1.5 / ${H});
        const t0 = qzJetzt();
        t.sendeEingabe({ t: "bewegen", x, y });
        const t1 = await w;
        aus.push(t1 === null ? null : t1 - t0);
      }
      return aus;
    })()`,
  );

// The times of the frames painted in the next `ms` milliseconds.
const sammleBilder = (seite, ms) =>
  technik(
    seite,
    `new Promise((r) => {
      const zeiten = [];
      const an = (e) => e.detail.art === "gemalt" && zeiten.push(qzJetzt());
      window.addEventListener("technik", an);
      setTimeout(() => { window.removeEventListener("technik", an); r(zeiten); }, ${ms});
    })`,
  );

// --- the run

const zeilen = [];
const kennzahlen = [];
// The lines of latenz_abholung: its summary, and its figures (printed after ours).
const vorab = [];
const abholung = [];
function reihe(name, werte, n) {
  const gut = werte.filter(Number.isFinite);
  zeilen.push([name, gut.length + "/" + n, runde(median(gut)), runde(quantil(gut, 0.95)), runde(Math.min(...gut)), runde(Math.max(...gut))]);
  return gut;
}

// Where the way from the customer's screen to the painted picture goes: until the frame's first
// message arrives (waiting for the tick, reading the screen, coding), its arrival, and decoding
// and painting in the page.
function teile(einzug, paare) {
  const g = paare.filter(([p]) => p.gemalt !== null && Number.isFinite(p.start));
  reihe(einzug + "  Fenster -> Bildanfang da", g.map(([p, m]) => p.start - m.ms), paare.length);
  reihe(einzug + "  Bildanfang -> Bildende da", g.map(([p]) => p.ende - p.start), paare.length);
  reihe(einzug + "  Bildende -> gemalt", g.map(([p]) => p.gemalt - p.ende), paare.length);
}

async function main() {
  const anzeige = await starteXvfb();
  // First the capture and the tick alone, on the same screen.
  if (existsSync(ABHOLUNG)) {
    const r = spawnSync(ABHOLUNG, [String(PROBEN)], { env: { ...process.env, DISPLAY: anzeige }, encoding: "utf8" });
    for (const l of (r.stdout || "").split("\n").filter(Boolean)) (l.startsWith("kennzahl ") ? abholung : vorab).push(l);
    if (r.status !== 0) vorab.push("latenz_abholung: " + (r.stderr || r.status));
  }
  const fenster = await starteFenster(anzeige);
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink, {
    env: {
      QUENZA_TESTBILD: "0",
      QUENZA_AUTO_ERLAUBEN: "0",
      DISPLAY: anzeige,
      // No session bus (and no bus auto-launched through the display): nothing but the stream.
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
    },
  });
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "einladung", "die Einladung", 60000);
    agent.aktion({ a: "erlauben", steuern: true });
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, `t.hallo && t.steuern && t.bilder > 0 && t.breite === ${B}`), "das erste Bild", 30000);
    await technik(seite, HELFER);
    // Warm up: the first keys also map the keyboard and fill the decoder.
    await messeTasten(seite, ["q", "w"], [[B / 2, H / 2]]);

    const n = PROBEN;
    const ping = reihe("ping steuer (Rundreise)", await messePing(seite, n), n);
    const lauf = kurz ? 1500 : 4000;
    fenster.sende(`lauf ${lauf}`);
    const bilder = await sammleBilder(seite, lauf);
    const abstaende = bilder.slice(1).map((t, k) => t - bilder[k]);
    const takt = reihe("Takt (Abstand gemalter Bilder)", abstaende, Math.max(0, bilder.length - 1));

    const buchstaben = Array.from({ length: n }, (_, k) => "asdfghjk"[k % 8]);
    fenster.meldungen.length = 0;
    const tasten = await messeTasten(seite, buchstaben, [[B / 2, H / 2]]);
    const amFenster = fenster.meldungen.filter((m) => m.was === "taste");
    const taste = reihe("Taste -> gemalt", tasten.map((p) => (p.gemalt === null ? null : p.gemalt - p.gesendet)), n);
    // The test window's report splits the way at the customer's screen (one wall clock).
    const paare = tasten.map((p, k) => [p, amFenster[k]]).filter(([p, m]) => m && m.taste === p.taste);
    reihe("  Taste -> Fenster", paare.map(([p, m]) => m.ms - p.gesendet), n);
    reihe("  Fenster -> gemalt", paare.map(([p, m]) => (p.gemalt === null ? null : p.gemalt - m.ms)), n);
    teile("  ", paare);

    const zeiger = reihe("Zeiger -> gemeldet", await messeZeiger(seite, n), n);

    const ziffern = Array.from({ length: n }, (_, k) => String(k % 8));
    const ecken = [[8, 8], [B - 8, 8], [8, H - 8], [B - 8, H - 8], [B / 2, H / 2], [B / 4, (3 * H) / 4]];
    fenster.meldungen.length = 0;
    const voll = await messeTasten(seite, ziffern, ecken);
    const geaendert = fenster.meldungen.filter((m) => m.was === "voll");
    const vollPaare = voll.map((p, k) => [p, geaendert[k]]).filter(([p, m]) => m && m.taste === p.taste);
    const vollbild = reihe("Bildschirm geändert -> ganz gemalt", vollPaare.map(([p, m]) => (p.gemalt === null ? null : p.gemalt - m.ms)), n);
    teile("  ", vollPaare);

    console.log(`\nLatenz (ms), ${B}x${H}, ${n} Proben je Reihe${kurz ? " (kurz)" : ""}; die Maschine ist geteilt: Verhältnisse zählen`);
    const kopf = ["Reihe", "Proben", "Median", "p95", "min", "max"];
    const breiten = kopf.map((k, s) => Math.max(k.length, ...zeilen.map((z) => String(z[s]).length)));
    for (const z of [kopf, ...zeilen]) console.log(z.map((v, s) => String(v).padEnd(breiten[s])).join("  "));
    const tk = median(takt);
    console.log("");
    for (const l of vorab) console.log(l);
    const kz = (name, wert, einheit) => kennzahlen.push(`kennzahl ${name} ${runde(wert)} ${einheit}`);
    kz("latenz_taste_median", median(taste), "ms");
    kz("latenz_taste_p95", quantil(taste, 0.95), "ms");
    kz("latenz_zeiger_median", median(zeiger), "ms");
    kz("latenz_zeiger_p95", quantil(zeiger, 0.95), "ms");
    kz("latenz_vollbild_median", median(vollbild), "ms");
    kz("latenz_vollbild_p95", quantil(vollbild, 0.95), "ms");
    kz("latenz_ping_median", median(ping), "ms");
    kz("latenz_takt_median", tk, "ms");
    kz("latenz_taste_in_takten", median(taste) / tk, "x");
    for (const k of [...kennzahlen, ...abholung]) console.log(k);
  } catch (e) {
    console.log("--- Protokoll des Agenten (Ende) ---\n" + agent.log.slice(-30).join("\n"));
    throw e;
  }
}

await laufeEinmal(main);
