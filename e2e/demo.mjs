// The demo: the workshop service, the customer's program (test image, automatic consent) and
// the technician's page in headless Chromium, all inside a private network namespace. It runs
// about 15 seconds of a session (pointer, typing, chat, quality "scharf" and back), then prints
// what happened and leaves screenshots of the technician's page in a folder it names.
// What did not happen is reported as such; the demo itself fails only when it cannot run at all.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import {
  AGENT,
  BUILD,
  WERKSTATT,
  agentDa,
  aufraeumen,
  netzRaum,
  oeffneTechniker,
  schlafe,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  warteBis,
} from "./harness.mjs";

for (const p of [AGENT, WERKSTATT]) {
  if (!existsSync(p)) {
    console.log(`Quenza-Demo: ${p} fehlt, erst bauen (./dev build release).`);
    process.exit(1);
  }
}
netzRaum(import.meta.url);

const stempel = new Date().toISOString().replace(/[:.]/g, "-").slice(0, 19);
const ORDNER = path.join(process.env.QUENZA_ERGEBNISSE || path.join(BUILD, "ergebnisse"), "demo-" + stempel);
mkdirSync(ORDNER, { recursive: true });

// Clock ticks per second of the CPU times in /proc.
const TICK = (() => {
  try {
    return Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
  } catch {
    return 100;
  }
})();
const zeilen = [];
const ergebnis = (was, wert) => zeilen.push([was, wert]);
const fehlte = [];

// Agent CPU seconds so far, from /proc/<pid>/stat (utime + stime).
function cpuSekunden(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const felder = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return (Number(felder[11]) + Number(felder[12])) / TICK;
  } catch {
    return null;
  }
}

let bildNr = 0;
async function bildschirmfoto(seite, name) {
  const datei = path.join(ORDNER, `${String(++bildNr).padStart(2, "0")}-${name}.png`);
  try {
    await seite.screenshot({ path: datei });
  } catch (e) {
    fehlte.push(`Bildschirmfoto ${name}: ${e.message}`);
  }
}

// Runs a step; a failure is noted, not thrown.
async function schritt(was, f) {
  try {
    return await f();
  } catch (e) {
    fehlte.push(`${was}: ${e.message.split("\n")[0]}`);
    return undefined;
  }
}

async function demo() {
  console.log("Quenza-Demo: startet Werkstatt-Dienst, Agent und Technikerseite …");
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink);
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);

  const aktiv = await schritt("Zustand aktiv beim Kunden", () =>
    agent.warteAufAnsicht((a) => a.zustand === "aktiv" && a.code, "den Zustand aktiv", 60000),
  );
  await schritt("verbundene Technikerseite", () =>
    warteBis(() => technik(seite, "t.verbindung === 'connected' && t.code"), "die verbundene Seite", 30000),
  );
  await schritt("erstes Bild auf der Seite", () =>
    warteBis(() => technik(seite, "t.bilder > 0 && t.breite > 0"), "das erste Bild", 30000),
  );
  await bildschirmfoto(seite, "verbunden");

  // --- about 15 seconds of a session, measured from here
  const t0 = Date.now();
  const cpu0 = cpuSekunden(agent.prozess.pid);
  const vorher = await technik(seite, "({ bilder: t.bilder, bytes: t.bytes })");

  // pointer: the technician moves the mouse; the test image draws the mark there and the agent
  // reports the position back as "zeiger"
  let eingaben = 0;
  for (let i = 0; i <= 20; i++) {
    const x = 0.2 + 0.6 * (i / 20);
    const y = 0.3 + 0.4 * Math.sin(i / 3);
    if (await technik(seite, `t.sendeEingabe({ t: "bewegen", x: ${x}, y: ${y} })`)) eingaben++;
    await schlafe(100);
  }
  const zeiger = await technik(seite, "t.zeiger");
  for (const e of [
    { t: "maus", knopf: 0, unten: true, x: 0.5, y: 0.5 },
    { t: "maus", knopf: 0, unten: false, x: 0.5, y: 0.5 },
    { t: "text", text: "Hallo vom Techniker" },
    { t: "taste", code: "Enter", unten: true },
    { t: "taste", code: "Enter", unten: false },
  ])
    if (await technik(seite, `t.sendeEingabe(${JSON.stringify(e)})`)) eingaben++;
  await bildschirmfoto(seite, "zeiger");

  await technik(seite, "t.sendeChat('Guten Tag, hier ist die Werkstatt.')");
  const chatAngekommen = await schritt("Chat beim Kunden", () =>
    agent.warteAufAnsicht(
      (a) => a.chat.some((z) => z.von === "werkstatt" && z.text === "Guten Tag, hier ist die Werkstatt."),
      "die Chatzeile beim Kunden",
      5000,
    ),
  );
  await technik(seite, "t.ping()");

  // quality: a new stream run starts again at frame number 1
  const qualitaet = async (stufe) => {
    const nrVorher = await technik(seite, "t.nr");
    await technik(seite, `t.setzeQualitaet(${JSON.stringify(stufe)})`);
    return schritt(`Bildstufe „${stufe}“`, () =>
      warteBis(() => technik(seite, `t.nr > 0 && t.nr < ${nrVorher}`), `den Neustart des Bildes mit „${stufe}“`, 3000),
    );
  };
  const scharf = await qualitaet("scharf");
  await schlafe(3000);
  await bildschirmfoto(seite, "scharf");
  const zurueck = await qualitaet("auto");
  await technik(seite, "t.ping()");

  const rest = 15000 - (Date.now() - t0);
  if (rest > 0) await schlafe(rest);
  const dauer = (Date.now() - t0) / 1000;
  const cpu1 = cpuSekunden(agent.prozess.pid);
  const nachher = await technik(seite, "({ bilder: t.bilder, bytes: t.bytes, breite: t.breite, hoehe: t.hoehe, rtt: t.rtt, code: t.code, weg: t.weg, verworfen: t.verworfen })");
  await bildschirmfoto(seite, "ende");

  // --- the end: the technician ends the session
  await technik(seite, "t.ende()");
  const ende = await schritt("Ende beim Kunden", () =>
    agent.warteAufAnsicht((a) => a.zustand === "beendet", "das Ende beim Kunden", 10000),
  );
  await bildschirmfoto(seite, "beendet");

  const zustaende = [];
  for (const a of agent.ansichten) if (zustaende[zustaende.length - 1] !== a.zustand) zustaende.push(a.zustand);
  const bilder = nachher.bilder - vorher.bilder;
  const bytes = nachher.bytes - vorher.bytes;
  ergebnis("Zustände des Agenten", zustaende.join(" → "));
  ergebnis("Sicherheitscode Kunde", aktiv ? aktiv.code : "–");
  ergebnis("Sicherheitscode Werkstatt", nachher.code || "–");
  ergebnis("Codes gleich", aktiv && aktiv.code === nachher.code ? "ja" : "NEIN");
  ergebnis("Verbindungsweg", nachher.weg || "–");
  ergebnis("Bild", `${nachher.breite} × ${nachher.hoehe}`);
  ergebnis("Messdauer", `${dauer.toFixed(1)} s`);
  ergebnis("Bilder auf der Seite", `${nachher.bilder} insgesamt, ${bilder} in der Messung (${nachher.verworfen} verworfen)`);
  ergebnis("Bilder pro Sekunde", (bilder / dauer).toFixed(1));
  ergebnis("Bytes auf der Seite", `${nachher.bytes} insgesamt, ${(bytes / dauer / 1000).toFixed(0)} kB/s in der Messung`);
  ergebnis("Umlaufzeit (ping)", nachher.rtt === null ? "nicht gemessen (keine Antwort auf ping)" : `${Math.round(nachher.rtt)} ms`);
  ergebnis(
    "CPU des Agenten",
    cpu0 === null || cpu1 === null ? "nicht lesbar" : `${(((cpu1 - cpu0) / dauer) * 100).toFixed(0)} % eines Kerns (${(cpu1 - cpu0).toFixed(2)} s in ${dauer.toFixed(1)} s)`,
  );
  ergebnis("Eingaben gesendet", eingaben ? `${eingaben} von 26` : "keine (die Seite erhielt keine Steuererlaubnis)");
  ergebnis("Zeiger vom Agenten", zeiger ? `x ${zeiger.x.toFixed(3)}, y ${zeiger.y.toFixed(3)}` : "keine Zeigermeldung erhalten");
  ergebnis("Chat beim Kunden", chatAngekommen ? "angekommen" : "nicht angekommen");
  ergebnis("Bildstufe „scharf“ und zurück", scharf && zurueck ? "Bild neu gestartet, beide Male" : "kein Neustart des Bildes gesehen");
  ergebnis("Ende beim Kunden", ende ? "beendet" : "nicht gesehen");
  ergebnis("Fehler der Seite", seite.fehler.length ? seite.fehler.join(" | ") : "keine");
  ergebnis("Bildschirmfotos", ORDNER);
}

let code = 0;
try {
  await demo();
} catch (e) {
  fehlte.push(`Demo abgebrochen: ${e.message}`);
  code = 1;
} finally {
  await aufraeumen();
}
const breite = Math.max(...zeilen.map(([w]) => w.length), 10);
console.log("\nQuenza-Demo, Zusammenfassung");
for (const [w, v] of zeilen) console.log(`  ${w.padEnd(breite)}  ${v}`);
if (fehlte.length) {
  console.log("\nNicht geschehen:");
  for (const f of fehlte) console.log("  - " + f);
}
console.log("\nAlle gestarteten Prozesse sind beendet.");
process.exit(code);
