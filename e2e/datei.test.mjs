// Files both ways through the real stack: the test platform's own file goes to the technician's
// page, and a file of the page lands in the test Downloads folder of the customer's program.
// quenza (test mode, QUENZA_PRUEF_DATEI) + quenza-werkstatt + headless Chromium, all inside a
// private network namespace.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import path from "node:path";
import {
  agentImNetzRaum,
  gleich,
  lauf,
  pruefe,
  starteSitzung,
  technik,
  test,
  warteBis,
  wirfMitProtokoll,
} from "./harness.mjs";

agentImNetzRaum(import.meta.url);

test("Datei vom Kunden zur Werkstatt und von der Werkstatt zum Kunden", async () => {
  const { agent, seite } = await starteSitzung({ env: { QUENZA_PRUEF_DATEI: "1" } });
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);

    // The start-up's test driver chooses the test file a few seconds after "aktiv".
    const angebot = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.richtung === "zum-techniker" && u.status === "angeboten"),
      "das Angebot des Kunden",
      30000,
    );
    gleich(angebot.name, "Quenza Prüfdatei.txt", "Name der Prüfdatei");
    gleich(angebot.id, 2, "die erste Nummer des Kunden");
    const ordner = readdirSync(agent.home).find((n) => n.startsWith("quenza-pruefdatei-"));
    pruefe(ordner, "der Ordner der Prüfdatei im TMPDIR des Agenten");
    const pruefdatei = readFileSync(path.join(agent.home, ordner, "Quenza Prüfdatei.txt"));
    pruefe(pruefdatei.length >= 300000, `Größe der Prüfdatei ${pruefdatei.length}`);
    gleich(angebot.groesse, pruefdatei.length, "angekündigte Größe");
    await warteBis(
      () => agent.ansichten.some((a) => a.uebertragung && a.uebertragung.wartet && a.uebertragung.richtung === "zum-techniker"),
      "die wartende Karte beim Kunden",
    );

    pruefe(await technik(seite, `t.dateiAntwort(${angebot.id}, true)`), "angenommen");
    const fertig = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.id === angebot.id && ["fertig", "fehler", "abgebrochen"].includes(u.status)),
      "das Ende der Übertragung in der Werkstatt",
      30000,
    );
    gleich(fertig.status, "fertig", "Status in der Werkstatt: " + fertig.meldung);
    gleich(fertig.fortschritt, pruefdatei.length, "empfangene Bytes");
    gleich(await technik(seite, `t.dateiText(${angebot.id})`), pruefdatei.toString("utf8"), "Inhalt in der Werkstatt");
    await agent.warteAufAnsicht(
      (a) => !a.uebertragung && a.chat.some((z) => z.text === "Datei gesendet: „Quenza Prüfdatei.txt“."),
      "die Bestätigung beim Kunden",
    );

    // The other way: the page's file is accepted by the test driver and stored.
    const inhalt = "Grüße aus der Werkstatt\n".repeat(5000);
    const liste = await technik(seite, `t.sendeDatei("Grüße.txt", ${JSON.stringify(inhalt)})`);
    const zumKunden = liste.find((u) => u.richtung === "zum-kunden");
    gleich(zumKunden.status, "fertig", "Status des Sendens: " + zumKunden.meldung);
    gleich(zumKunden.gespeichertAls, "Grüße.txt", "gespeicherter Name");
    const ziel = path.join(agent.home, "quenza-pruefmodus-downloads", "Grüße.txt");
    pruefe(existsSync(ziel), "die Datei im Downloads-Ordner des Prüfmodus");
    gleich(readFileSync(ziel, "utf8"), inhalt, "Inhalt beim Kunden");
    gleich(
      readdirSync(path.dirname(ziel)).filter((n) => n.endsWith(".teil")),
      [],
      "keine Teildatei übrig",
    );
    const zeile = (
      await agent.warteAufAnsicht(
        (a) => a.chat.some((z) => z.text === "Datei gespeichert: „Grüße.txt“ im Ordner Downloads."),
        "die Zeile der gespeicherten Datei",
      )
    ).chat.find((z) => z.text.startsWith("Datei gespeichert"));
    gleich(zeile.datei, 1, "Nummer der gespeicherten Datei");
    agent.aktion({ a: "zeige-datei", nr: 1 });
    await warteBis(() => agent.eingaben.some((e) => e === "datei zeigen " + ziel), "das Zeigen der Datei");
    gleich(seite.fehler, [], "Fehler der Seite");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

await lauf();
