// The start view of the technician's page against the real workshop service, in headless
// Chromium: sign in with the service's key, invite, copy the customer's link, follow and open
// the session; pages of other sites get nothing.
import { mkdirSync } from "node:fs";
import path from "node:path";
import {
  AgentPostfach,
  BUILD,
  gleich,
  lauf,
  netzRaum,
  pruefe,
  schluesselAus,
  starteBrowser,
  starteWerkstatt,
  test,
  warteBis,
} from "./harness.mjs";

netzRaum(import.meta.url);

// Screenshots of the start view, for a look by eye.
const BILDER = path.join(process.env.QUENZA_ERGEBNISSE || path.join(BUILD, "ergebnisse"), "startseite");

async function neueSeite(ctx, url) {
  const seite = await ctx.newPage();
  seite.fehler = [];
  seite.on("pageerror", (e) => seite.fehler.push(String(e)));
  seite.on("console", (m) => m.type() === "error" && seite.fehler.push(m.text()));
  await seite.goto(url);
  return seite;
}

const sichtbar = (seite, sel) => seite.waitForSelector(sel, { state: "visible" });
const zellen = (seite, tabelle) =>
  seite.$$eval(`#${tabelle} tbody tr`, (zeilen) => zeilen.map((z) => [...z.cells].map((c) => c.textContent)));

async function liste(w) {
  const r = await fetch(w.dienst + "/api/werkstatt/einladungen", {
    headers: { Authorization: "Bearer " + w.werkstattSchluessel },
  });
  gleich(r.status, 200, "Liste beim Dienst");
  return (await r.json()).sitzungen;
}

test("Einladung anlegen, Link kopieren, Sitzung in der Liste öffnen", async () => {
  const w = await starteWerkstatt({ einladung: false });
  pruefe(/^[A-Za-z0-9_-]{40,}$/.test(w.werkstattSchluessel || ""), "der Schlüssel steht in der Startzeile");
  gleich(w.startseite, w.dienst + "/techniker/", "Startseite in der Startzeile");
  const ctx = await starteBrowser();
  await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: w.dienst });
  const seite = await neueSeite(ctx, w.startseite);
  await sichtbar(seite, "#anmeldung");
  pruefe(await seite.isHidden("body > header"), "keine Sitzungsansicht ohne Technikerlink");

  await seite.fill("#werkstattschluessel", "falsch-falsch-falsch-falsch");
  await seite.click("#anmeldung button[type=submit]");
  await warteBis(async () => (await seite.textContent("#startfehler")) === "Der Werkstattschlüssel stimmt nicht.", "die Abweisung");
  pruefe(await seite.isHidden("#verwaltung"), "mit falschem Schlüssel keine Verwaltung");

  await seite.fill("#werkstattschluessel", w.werkstattSchluessel);
  await seite.click("#anmeldung button[type=submit]");
  await sichtbar(seite, "#einladungform");
  pruefe(await seite.isHidden("#startfehler"), "die alte Fehlermeldung ist weg");
  await seite.fill("#e-werkstatt", "Radio Müller");
  await seite.fill("#e-techniker", "Frau Berg");
  await seite.fill("#e-zweck", "Drucker <b>einrichten</b>");
  await seite.click("#einladungform button[type=submit]");
  await sichtbar(seite, "#neueeinladung");
  const link = await seite.inputValue("#kundenlink");
  pruefe(link.startsWith(w.dienst + "/quenza/") && /^[A-Za-z0-9_-]{32}$/.test(schluesselAus(link)), `Kundenlink ${link}`);

  await seite.click("#linkkopieren");
  await warteBis(async () => (await seite.textContent("#kopiert")) === "Link kopiert.", "die Bestätigung");
  gleich(await seite.evaluate(() => navigator.clipboard.readText()), link, "der Link in der Zwischenablage");

  await warteBis(async () => (await zellen(seite, "offeneliste")).length === 1, "die offene Sitzung");
  gleich((await zellen(seite, "offeneliste"))[0].slice(1), ["Radio Müller", "Frau Berg", "Drucker <b>einrichten</b>", "Wartet auf den Kunden", "Öffnen"]);
  gleich(await seite.$$eval("#offeneliste b", (l) => l.length), 0, "Text bleibt Text");
  gleich((await zellen(seite, "beendeteliste")).length, 0, "nichts Beendetes");

  // the customer's program takes the invitation up
  const p = await new AgentPostfach(w.dienst, schluesselAus(link)).anmelden();
  await p.einwilligen(true);
  await warteBis(async () => (await zellen(seite, "offeneliste"))[0]?.[4] === "Läuft: Sehen und bedienen", "den Stand der Sitzung");

  mkdirSync(BILDER, { recursive: true });
  await seite.screenshot({ path: path.join(BILDER, "einladung.png"), fullPage: true });
  const tabFehler = [];
  ctx.once("page", (t) => t.on("pageerror", (e) => tabFehler.push(String(e))));
  const [tab] = await Promise.all([ctx.waitForEvent("page"), seite.click("#offeneliste a.oeffnen")]);
  await tab.waitForFunction(() => window.technik && window.technik.sitzung === "ANGEMELDET");
  gleich(await tab.textContent("#namen"), "Radio Müller · Frau Berg");
  pruefe(await tab.isHidden("#start"), "die Sitzung zeigt keine Startansicht");

  await tab.evaluate(() => window.technik.ende());
  await warteBis(async () => (await zellen(seite, "beendeteliste")).length === 1, "die beendete Sitzung");
  gleich((await zellen(seite, "offeneliste")).length, 0, "keine offene mehr");
  gleich((await zellen(seite, "beendeteliste"))[0][4], "Beendet – Die Werkstatt hat die Sitzung beendet.");

  // reloaded, the tab still knows the key; signed out, it forgets it
  await seite.reload();
  await sichtbar(seite, "#verwaltung");
  await warteBis(async () => (await zellen(seite, "beendeteliste")).length === 1, "die Liste nach dem Neuladen");
  await seite.click("#abmelden");
  await sichtbar(seite, "#anmeldung");
  gleich(await seite.evaluate(() => sessionStorage.length), 0, "der Schlüssel ist vergessen");
  pruefe(!(await seite.content()).includes(w.werkstattSchluessel), "der Schlüssel steht nicht in der Seite");
  // the one refused sign-in is the only complaint
  gleich(seite.fehler.filter((f) => !/status of 401/.test(f)), [], "Fehler der Startseite");
  gleich(tabFehler, [], "Fehler der Sitzungsseite");
});

test("Eine fremde Seite kann weder einladen noch die Liste lesen", async () => {
  const w = await starteWerkstatt({ einladung: false });
  const ctx = await starteBrowser();
  // the same service under another name is another site
  const fremd = await neueSeite(ctx, `http://localhost:${new URL(w.dienst).port}/techniker/`);
  const ergebnis = await fremd.evaluate(
    async ([ziel, k]) => {
      const aus = {};
      const versuche = async (name, init) => {
        try {
          aus[name] = (await fetch(ziel + "/api/werkstatt/einladungen", init)).status;
        } catch {
          aus[name] = "gesperrt";
        }
      };
      const kopf = { Authorization: "Bearer " + k, "Content-Type": "application/json" };
      await versuche("einladen", { method: "POST", headers: kopf, body: "{}" });
      await versuche("lesen", { headers: { Authorization: "Bearer " + k } });
      await versuche("formular", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: "{}" });
      return aus;
    },
    [w.dienst, w.werkstattSchluessel],
  );
  gleich([ergebnis.einladen, ergebnis.lesen], ["gesperrt", "gesperrt"], "Antworten an die fremde Seite");
  // a simple request goes out unasked; the page learns nothing of the answer
  pruefe([0, "gesperrt"].includes(ergebnis.formular), `formular: ${ergebnis.formular}`);
  gleich((await liste(w)).length, 0, "keine Einladung angelegt");
});

test("Technikerlink mit kaputtem Schlüssel", async () => {
  const w = await starteWerkstatt({ einladung: false });
  const seite = await neueSeite(await starteBrowser(), w.dienst + "/techniker/#%E0%A4%A");
  await seite.waitForFunction(() => window.technik && window.technik.fehler);
  gleich(await seite.evaluate(() => window.technik.fehler), "Dieser Technikerlink ist ungültig.");
  gleich(seite.fehler, [], "Fehler der Seite");
});

lauf();
