// Files at the speed of the channel: a file each way between `quenza` and the technician's page
// in headless Chromium, against a plain Chromium↔Chromium data channel carrying the same bytes
// with the same flow control (64 KiB frames, 1 MiB low mark, 4 MiB high mark), all in a private
// network namespace. A small and a large file each way, so the agent's peak RSS can be compared.
// `--kurz` runs briefly (for CI); figures are printed, never checked.
import { createHash, randomBytes } from "node:crypto";
import { openSync, readFileSync, readdirSync, rmSync, statSync, writeSync, closeSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import path from "node:path";
import {
  AGENT,
  agentDa,
  netzRaum,
  oeffneTechniker,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  tempOrdner,
  laufeEinmal,
  median,
  ueberspringe,
  warteBis,
} from "../../e2e/harness.mjs";

if (!agentDa()) ueberspringe(`${AGENT} fehlt (der Agent ist noch nicht gebaut).`);
netzRaum(import.meta.url);

const KURZ = process.argv.includes("--kurz");
const MB = 1e6;
const KLEIN = 2 * MB;
// `--mb N` sets the large file's size (default 200 MB, 8 MB with --kurz).
const mbArg = process.argv.indexOf("--mb");
const GROSS = mbArg > 0 ? Number(process.argv[mbArg + 1]) * MB : KURZ ? 8 * MB : 200 * MB;
const FRIST = KURZ ? 60000 : 600000;
// `--runden N`: rounds of the large file each way, each between two baselines (default 3, 1 with
// --kurz); the figures are the medians.
const rundenArg = process.argv.indexOf("--runden");
const RUNDEN = rundenArg > 0 ? Math.max(1, Number(process.argv[rundenArg + 1])) : KURZ ? 1 : 3;
const TAKT = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString()) || 100;

// Seconds of CPU the process has used (user + system).
function cpu(pid) {
  const felder = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(felder[11]) + Number(felder[12])) / TAKT;
}

const status = (pid, feld) => Number(new RegExp(`^${feld}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;

function schreibeDatei(ordner, groesse) {
  const pfad = path.join(ordner, `probe-${groesse}.bin`);
  const f = openSync(pfad, "w");
  const stueck = randomBytes(1 << 20);
  for (let da = 0; da < groesse; ) {
    const n = Math.min(stueck.length, groesse - da);
    writeSync(f, stueck, 0, n);
    stueck[da % stueck.length] ^= 0x5a; // no two megabytes alike
    da += n;
  }
  closeSync(f);
  return pfad;
}

const hashVon = (pfad) => createHash("sha256").update(readFileSync(pfad)).digest("hex");

const endStatus = ["fertig", "fehler", "abgebrochen", "abgelehnt"];

async function warteAufEnde(seite, richtung, id) {
  await seite.waitForFunction(
    ([r, i, e]) => window.technik.dateien.some((u) => u.richtung === r && (i === null || u.id === i) && e.includes(u.status)),
    [richtung, id, endStatus],
    { polling: 10, timeout: FRIST },
  );
  return (await technik(seite, "t.dateien")).find((u) => u.richtung === richtung && (id === null || u.id === id));
}

// One agent, both directions with files of `groesse` bytes.
async function messeAgent(ctx, groesse, datei) {
  // QUENZA_SEITEN: another copy of the technician's page, to compare two versions of it.
  const w = await starteWerkstatt({ einladung: true, ...(process.env.QUENZA_SEITEN ? { seiten: process.env.QUENZA_SEITEN } : {}) });
  const agent = starteAgent(w.kundenLink, { env: { QUENZA_PRUEF_DATEI_GROESSE: String(groesse) } });
  const pid = agent.prozess.pid;
  const seite = await oeffneTechniker(ctx, w.technikerLink);
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, "t.kanaele.datei === 'open'"), "den Dateikanal", 30000);
    // Peak RSS from here on: what the transfers add, not what the start-up took.
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    const rssVorher = status(pid, "VmRSS");

    // To the customer: the page's form with a file from disk, as a technician sends one.
    await seite.setInputFiles("#dateiwahl", datei);
    let c0 = cpu(pid);
    let t0 = performance.now();
    await seite.evaluate(() => document.getElementById("dateiform").requestSubmit());
    const hin = await warteAufEnde(seite, "zum-kunden", null);
    const zumKunden = { sekunden: (performance.now() - t0) / 1000, cpu: cpu(pid) - c0 };
    if (hin.status !== "fertig") throw new Error(`zum Kunden: ${hin.status} ${hin.meldung}`);
    const ordner = path.join(agent.home, "quenza-pruefmodus-downloads");
    const angekommen = path.join(ordner, hin.gespeichertAls);
    if (statSync(angekommen).size !== groesse || hashVon(angekommen) !== hashVon(datei))
      throw new Error("zum Kunden: Inhalt weicht ab");
    rmSync(angekommen);
    const spitzeHin = status(pid, "VmHWM");
    writeFileSync(`/proc/${pid}/clear_refs`, "5");

    // To the technician: the test platform's file, accepted by the page.
    agent.aktion({ a: "datei-senden" });
    const angebot = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.richtung === "zum-techniker" && u.status === "angeboten"),
      "das Angebot des Kunden",
      FRIST,
    );
    c0 = cpu(pid);
    t0 = performance.now();
    await technik(seite, `t.dateiAntwort(${angebot.id}, true)`);
    const her = await warteAufEnde(seite, "zum-techniker", angebot.id);
    const zumTechniker = { sekunden: (performance.now() - t0) / 1000, cpu: cpu(pid) - c0 };
    // The test platform's file ends on a whole line, a few bytes past `groesse`.
    zumTechniker.bytes = her.groesse;
    if (her.status !== "fertig" || her.fortschritt !== her.groesse) throw new Error(`zum Techniker: ${her.status} ${her.meldung}`);
    const spitzeHer = status(pid, "VmHWM");
    const spitze = Math.max(spitzeHin, spitzeHer);
    for (const n of readdirSync(agent.home).filter((n) => n.startsWith("quenza-pruefdatei-")))
      rmSync(path.join(agent.home, n), { recursive: true, force: true });
    return { zumKunden, zumTechniker, rssVorher, spitze, spitzeHin, spitzeHer };
  } catch (e) {
    console.log("--- Protokoll des Agenten (Ende) ---\n" + agent.log.slice(-30).join("\n"));
    throw e;
  } finally {
    await seite.close();
    await agent.stopp();
    await w.stopp();
  }
}

// The plain channel: two pages of the same browser, the sender reads the file in large pieces
// and frames it as the page does, the receiver only counts.
const BASIS = `
window.basis = {
  async verbinde(angebot) {
    const pc = (this.pc = new RTCPeerConnection());
    const gesammelt = () => new Promise((r) => {
      if (pc.iceGatheringState === "complete") return r();
      pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r());
    });
    if (!angebot) {
      this.k = pc.createDataChannel("datei");
      this.k.binaryType = "arraybuffer";
      await pc.setLocalDescription(await pc.createOffer());
    } else {
      this.erhalten = 0;
      pc.addEventListener("datachannel", (e) => {
        e.channel.binaryType = "arraybuffer";
        e.channel.onmessage = (m) => { this.erhalten += m.data.byteLength - 5; };
        this.k = e.channel;
      });
      await pc.setRemoteDescription({ type: "offer", sdp: angebot });
      await pc.setLocalDescription(await pc.createAnswer());
    }
    await gesammelt();
    return pc.localDescription.sdp;
  },
  async antwort(sdp) {
    await this.pc.setRemoteDescription({ type: "answer", sdp });
    if (this.k.readyState !== "open") await new Promise((r) => this.k.addEventListener("open", r));
  },
  async sende() {
    const k = this.k;
    const datei = document.getElementById("wahl").files[0];
    k.bufferedAmountLowThreshold = 1024 * 1024;
    for (let ab = 0; ab < datei.size; ab += 4194304) {
      const stueck = new Uint8Array(await datei.slice(ab, ab + 4194304).arrayBuffer());
      for (let i = 0; i < stueck.length; i += 65536) {
        while (k.bufferedAmount > 4194304) await new Promise((r) => k.addEventListener("bufferedamountlow", r, { once: true }));
        const teil = stueck.subarray(i, i + 65536);
        const m = new Uint8Array(5 + teil.length);
        m[0] = 0x11;
        m.set(teil, 5);
        k.send(m.buffer);
      }
    }
  },
};`;

async function messeBasis(ctx, datei, groesse) {
  const [a, b] = [await ctx.newPage(), await ctx.newPage()];
  try {
    for (const s of [a, b]) await s.setContent(`<input id="wahl" type="file"><script>${BASIS}</script>`);
    const angebot = await a.evaluate(() => window.basis.verbinde(null));
    const antwort = await b.evaluate((o) => window.basis.verbinde(o), angebot);
    await a.evaluate((s) => window.basis.antwort(s), antwort);
    await b.waitForFunction(() => window.basis.k && window.basis.k.readyState === "open", null, { timeout: 30000 });
    await a.setInputFiles("#wahl", datei);
    const t0 = performance.now();
    await a.evaluate(() => window.basis.sende());
    await b.waitForFunction((n) => window.basis.erhalten >= n, groesse, { polling: 10, timeout: FRIST });
    return { sekunden: (performance.now() - t0) / 1000 };
  } finally {
    await a.close();
    await b.close();
  }
}

const mbs = (n, s) => n / MB / s;
const f = (x, d = 2) => x.toFixed(d);

async function haupt() {
  const ordner = tempOrdner("quenza-datei-bench");
  const klein = schreibeDatei(ordner, KLEIN);
  const gross = schreibeDatei(ordner, GROSS);
  const ctx = await starteBrowser();

  // A baseline before and after every round of the agent: on a shared machine the load may
  // change, and one transfer's speed varies a lot from run to run, so the figures are medians.
  const k = await messeAgent(ctx, KLEIN, klein);
  const basen = [await messeBasis(ctx, gross, GROSS)];
  const runden = [];
  for (let r = 0; r < RUNDEN; r++) {
    const g = await messeAgent(ctx, GROSS, gross);
    basen.push(await messeBasis(ctx, gross, GROSS));
    const basis = (mbs(GROSS, basen[r].sekunden) + mbs(GROSS, basen[r + 1].sekunden)) / 2;
    const hin = mbs(GROSS, g.zumKunden.sekunden);
    const her = mbs(g.zumTechniker.bytes, g.zumTechniker.sekunden);
    runden.push({
      g,
      basis,
      hin,
      her,
      cpuHin: (g.zumKunden.cpu * 1000) / (GROSS / MB),
      cpuHer: (g.zumTechniker.cpu * 1000) / (g.zumTechniker.bytes / MB),
    });
  }
  const m = (feld) => median(runden.map(feld));
  const spitze = Math.max(...runden.map((r) => r.g.spitze));
  const anstieg = (spitze - k.spitze) / MB;

  console.log(
    `Datei ${f(GROSS / MB, 0)} MB (klein ${f(KLEIN / MB, 0)} MB), Marken 1 MiB / 4 MiB, 64 KiB je Rahmen, ${RUNDEN} Runde(n)`,
  );
  console.log("Runde  Chromium↔Chromium MB/s   Seite → quenza MB/s (Verh.)   quenza → Seite MB/s (Verh.)   Agent-CPU ms/MB hin / her");
  runden.forEach((r, i) =>
    console.log(
      `${String(i + 1).padStart(5)}  ${f(r.basis).padStart(22)}   ${f(r.hin).padStart(19)} (${f(r.hin / r.basis)})` +
        `   ${f(r.her).padStart(19)} (${f(r.her / r.basis)})   ${f(r.cpuHin).padStart(7)} / ${f(r.cpuHer)}`,
    ),
  );
  const g = runden[runden.length - 1].g;
  console.log(
    `RSS von quenza: vor den Übertragungen ${f(g.rssVorher / MB, 1)} MB, Spitze ${f(spitze / MB, 1)} MB ` +
      `(mit ${f(KLEIN / MB, 0)} MB: vorher ${f(k.rssVorher / MB, 1)} MB, Spitze ${f(k.spitze / MB, 1)} MB)`,
  );
  console.log(`kennzahl datei_basis ${f(m((r) => r.basis))} MB/s`);
  console.log(`kennzahl datei_zum_kunden ${f(m((r) => r.hin))} MB/s`);
  console.log(`kennzahl datei_zum_techniker ${f(m((r) => r.her))} MB/s`);
  console.log(`kennzahl datei_zum_kunden_verhaeltnis ${f(m((r) => r.hin / r.basis))} x`);
  console.log(`kennzahl datei_zum_techniker_verhaeltnis ${f(m((r) => r.her / r.basis))} x`);
  console.log(`kennzahl datei_cpu_zum_kunden ${f(m((r) => r.cpuHin))} ms/MB`);
  console.log(`kennzahl datei_cpu_zum_techniker ${f(m((r) => r.cpuHer))} ms/MB`);
  console.log(`kennzahl datei_rss_spitze ${f(spitze / MB, 1)} MB`);
  console.log(`kennzahl datei_rss_anstieg_gross_gegen_klein ${f(anstieg, 1)} MB`);
}

await laufeEinmal(haupt);
