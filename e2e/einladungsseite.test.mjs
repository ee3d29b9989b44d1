// The invitation link opened in a browser, against the real workshop service in headless
// Chromium: the page for a fresh, a used, an expired and an unknown invitation; "Programm öffnen"
// leads to exactly the invitation link; hostile names stay text; the start view says what the
// customer will see.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  AgentPostfach,
  BUILD,
  erzeugeEinladung,
  gleich,
  lauf,
  netzRaum,
  pruefe,
  schluesselAus,
  starteBrowser,
  starteWerkstatt,
  tempOrdner,
  test,
} from "./harness.mjs";

netzRaum(import.meta.url);

const BILDER = path.join(process.env.QUENZA_ERGEBNISSE || path.join(BUILD, "ergebnisse"), "einladungsseite");
mkdirSync(BILDER, { recursive: true });

const BOESE = {
  werkstatt: `Radio <img src=x onerror="window.boese=1">Müller & Söhne`,
  techniker: `"><script>window.boese=2</script>Frau Berg`,
  zweck: `</p><iframe src="https://example.invalid/"></iframe>Drucker 'einrichten'`,
};

async function oeffne(ctx, url) {
  const seite = await ctx.newPage();
  seite.fehler = [];
  seite.on("pageerror", (e) => seite.fehler.push(String(e)));
  seite.on("console", (m) => m.type() === "error" && seite.fehler.push(m.text()));
  const antwort = await seite.goto(url);
  return { seite, antwort };
}

// What the page shows, read from the DOM, with a check that nothing of the names became markup.
const inhalt = (seite) =>
  seite.evaluate(() => ({
    titel: document.querySelector("h1")?.textContent,
    werkstatt: document.getElementById("werkstatt")?.textContent,
    techniker: document.getElementById("techniker")?.textContent,
    zweck: document.getElementById("zweck")?.textContent,
    knopf: document.getElementById("oeffnen")?.textContent,
    ziel: document.getElementById("oeffnen")?.getAttribute("href"),
    paket: document.getElementById("paket")?.getAttribute("href") ?? null,
    befehl: document.getElementById("befehl")?.textContent,
    hinweis: document.getElementById("hinweis")?.textContent ?? null,
    fremd: document.querySelectorAll("script, img, iframe, object, embed, link, form").length,
    boese: window.boese ?? null,
  }));

// The target of "Programm öffnen", decoded as Quenza decodes the scheme form.
function zielAus(href) {
  const u = new URL(href);
  gleich([u.protocol, u.host], ["td-quenza:", "verbinden"], "Form des Programmlinks");
  return u.searchParams.get("ziel");
}

test("Frische Einladung: Programm öffnen, Paket, Befehl; Namen bleiben Text", async () => {
  const pakete = tempOrdner("quenza-pakete");
  writeFileSync(path.join(pakete, "quenza_1.0.0_amd64.deb"), "!<arch>\ndebian-binary");
  const w = await starteWerkstatt({ einladung: false, pakete });
  const n = await erzeugeEinladung(w, BOESE);
  const ctx = await starteBrowser();
  const { seite, antwort } = await oeffne(ctx, n.kundenLink);
  gleich(antwort.status(), 200, "Status");
  pruefe(antwort.headers()["content-security-policy"].startsWith("default-src 'none'"), "strenge CSP");
  const i = await inhalt(seite);
  gleich([i.werkstatt, i.techniker, i.zweck], [BOESE.werkstatt, BOESE.techniker, BOESE.zweck], "Namen als Text");
  gleich([i.fremd, i.boese], [0, null], "kein Markup aus den Namen");
  gleich(i.knopf, "Programm öffnen");
  gleich(zielAus(i.ziel), n.kundenLink, "der Knopf führt zum Einladungslink");
  gleich(i.paket, "/pakete/quenza_1.0.0_amd64.deb", "Paket zum Herunterladen");
  gleich(i.befehl, "sudo apt install ./quenza_1.0.0_amd64.deb");
  // The style is the page's own (allowed by its hash): the button is drawn as a button.
  const farbe = await seite.$eval("#oeffnen", (a) => getComputedStyle(a).backgroundColor);
  gleich(farbe, "rgb(29, 95, 191)", "Stil trotz CSP");
  const deb = await fetch(new URL(i.paket, w.dienst));
  gleich([deb.status, await deb.text()], [200, "!<arch>\ndebian-binary"], "das Paket");
  await seite.screenshot({ path: path.join(BILDER, "frisch.png"), fullPage: true });
  gleich(seite.fehler, [], "Fehler der Seite (auch CSP-Verstöße)");

  // The long address gives the same page, its button leads to the long form.
  const lang = `${w.dienst}/api/public/quenza/${n.schluessel}`;
  const l = await oeffne(ctx, lang);
  gleich(zielAus((await inhalt(l.seite)).ziel), lang, "langer Link");
  // The program's own request still gets its JSON.
  const api = await fetch(lang, { headers: { Accept: "application/json" } });
  gleich([api.status, (await api.json()).zustand], [200, "WARTET"], "Antwort an das Programm");
});

test("Ohne Paket beim Dienst: nur Dateiname und Befehl", async () => {
  const w = await starteWerkstatt({ einladung: true });
  const { seite } = await oeffne(await starteBrowser(), w.kundenLink);
  const i = await inhalt(seite);
  gleich(i.paket, null, "kein Download");
  gleich(i.befehl, "sudo apt install ./quenza_1.0.0_amd64.deb");
  await seite.screenshot({ path: path.join(BILDER, "ohne-paket.png"), fullPage: true });
});

test("Verwendete, abgelaufene und unbekannte Einladung: der Satz des Dienstes", async () => {
  const w = await starteWerkstatt({ einladung: true });
  await new AgentPostfach(w.dienst, schluesselAus(w.kundenLink)).anmelden();
  const alt = await starteWerkstatt({ einladung: true, gueltig: 0 });
  const ctx = await starteBrowser();
  const faelle = [
    ["verwendet", w.kundenLink, 200, "Diese Einladung wurde schon verwendet."],
    [
      "abgelaufen",
      alt.kundenLink,
      410,
      "Diese Einladung ist abgelaufen. Bitte lassen Sie sich von der Werkstatt einen neuen Link schicken.",
    ],
    ["unbekannt", `${w.dienst}/quenza/${"x".repeat(32)}`, 404, "Diese Einladung gibt es nicht."],
  ];
  for (const [name, link, status, satz] of faelle) {
    const { seite, antwort } = await oeffne(ctx, link);
    gleich(antwort.status(), status, `Status ${name}`);
    const i = await inhalt(seite);
    gleich([i.hinweis, i.ziel ?? null], [satz, null], `${name}: Satz, kein Knopf`);
    await seite.screenshot({ path: path.join(BILDER, `${name}.png`), fullPage: true });
    gleich(seite.fehler.filter((f) => !/status of 4\d\d/.test(f)), [], `Fehler der Seite ${name}`);
  }
});

test("Die Startseite zeigt den Link und sagt, was der Kunde sieht", async () => {
  const w = await starteWerkstatt({ einladung: false });
  const ctx = await starteBrowser();
  const seite = await ctx.newPage();
  await seite.goto(w.startseite);
  await seite.fill("#werkstattschluessel", w.werkstattSchluessel);
  await seite.click("#anmeldung button[type=submit]");
  await seite.click("#einladungform button[type=submit]");
  await seite.waitForSelector("#neueeinladung", { state: "visible" });
  const link = await seite.inputValue("#kundenlink");
  pruefe(link.startsWith(w.dienst + "/quenza/"), `Kundenlink ${link}`);
  const satz = await seite.textContent("#kundensicht");
  pruefe(satz.includes("„Programm öffnen“") && satz.includes("installiert"), satz);
  await seite.screenshot({ path: path.join(BILDER, "startseite.png"), fullPage: true });
});

await lauf();
