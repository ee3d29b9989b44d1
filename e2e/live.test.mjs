// The whole program: quenza (test image, automatic consent) + quenza-werkstatt + the technician's
// page in headless Chromium, all inside a private network namespace.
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

test("Agent aktiv, Seite verbunden, gleicher Sicherheitscode, Bild und Chat", async () => {
  const { agent, seite } = await starteSitzung();
  try {
    const aktiv = await agent.warteAufAnsicht((a) => a.zustand === "aktiv" && a.code, "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, "t.verbindung === 'connected' && t.code"), "die verbundene Seite", 30000);
    const code = await technik(seite, "t.code");
    pruefe(/^\d{3} \d{3}$/.test(code), "Code-Form: " + code);
    gleich(aktiv.code, code, "gleicher Code beim Kunden und in der Werkstatt");
    gleich(await technik(seite, "t.weg"), aktiv.weg, "gleicher Weg");

    await warteBis(() => technik(seite, "t.hallo && t.bilder > 0 && t.breite > 0"), "das erste Bild", 30000);
    // the stream's frame rate and delay, under the picture
    await warteBis(() => technik(seite, "t.bildlage !== null"), "die Lage des Bildes", 10000);
    await warteBis(
      async () => /Bilder\/s, Verzögerung \d+ ms/.test(await seite.textContent("#bildinfo")),
      "Bildrate und Verzögerung unter dem Bild",
      5000,
    );
    await technik(seite, "t.sendeChat('Hallo aus der Werkstatt')");
    await agent.warteAufAnsicht(
      (a) => a.chat.some((z) => z.von === "werkstatt" && z.text === "Hallo aus der Werkstatt"),
      "die Chatzeile beim Kunden",
    );

    await technik(seite, "t.ende()");
    await agent.warteAufAnsicht((a) => a.zustand === "beendet", "das Ende beim Kunden");
    gleich(seite.fehler, [], "Fehler der Seite");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

await lauf();
