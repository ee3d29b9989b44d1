// The real program against the local workshop service and the technician's page: registration,
// the live connection with its security code, a reconnect, and the loss of the technician.
import {
  agentImNetzRaum,
  geheimnisAus,
  gleich,
  lauf,
  oeffneTechniker,
  pruefe,
  starteAgent,
  starteBrowser,
  starteWerkstatt,
  technik,
  technikerSitzung,
  test,
  warteBis,
  wirfMitProtokoll,
} from "./harness.mjs";

agentImNetzRaum(import.meta.url);

test("Agent meldet sich an und wartet; der Dienst kennt die Einwilligung", async () => {
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink);
  await agent.warteAufAnsicht((a) => a.zustand === "warte" && a.werkstatt, "den Zustand warte");
  const s = await warteBis(async () => {
    const s = await technikerSitzung(w.dienst, geheimnisAus(w.technikerLink));
    return s.einwilligung && s.einwilligung.erlaubt ? s : null;
  }, "die Einwilligung beim Dienst");
  gleich(s.zustand, "ANGEMELDET");
  gleich(s.einwilligung.steuern, true);
  gleich(s.programm.version, "1.0.0");
});

test("Verbindung, gleicher Code, neu verbinden, Abbruch der Werkstatt", async () => {
  const w = await starteWerkstatt({ einladung: true });
  const agent = starteAgent(w.kundenLink);
  const browser = await starteBrowser();
  const seite = await oeffneTechniker(browser, w.technikerLink);
  try {
    const erst = await agent.warteAufAnsicht((a) => a.zustand === "aktiv" && a.code, "aktiv", 60000);
    await warteBis(() => technik(seite, "t.verbindung === 'connected' && t.code"), "die verbundene Seite");
    gleich(await technik(seite, "t.code"), erst.code, "gleicher Code");
    pruefe(/^\d{3} \d{3}$/.test(erst.code), "Code-Form " + erst.code);

    await technik(seite, "t.neuVerbinden()");
    const zweit = await agent.warteAufAnsicht(
      (a) => a.zustand === "aktiv" && a.code && a.code !== erst.code,
      "aktiv mit neuem Code",
      60000,
    );
    await warteBis(
      async () => (await technik(seite, "t.verbindung === 'connected' && t.code")) === zweit.code,
      "die Seite mit dem neuen Code",
    );
    gleich(zweit.seit, erst.seit, "seit bleibt beim ersten Mal");
    gleich(zweit.chat.filter((z) => z.text === "Die Werkstatt ist verbunden.").length, 1, "nur ein Hinweis");

    const weg = Date.now();
    await browser.close();
    await agent.warteAufAnsicht((a) => a.zustand === "getrennt", "getrennt nach dem Ende des Browsers", 40000);
    console.log(`getrennt nach ${((Date.now() - weg) / 1000).toFixed(1)} s`);
  } catch (e) {
    wirfMitProtokoll(agent, e, 30);
  }
});

await lauf();
