// The screen stream and the input as the technician gets them: the painted canvas against the test
// image's own formula, the pointer mark, typed text, chat both ways, a quality change and the
// customer withdrawing control. quenza (test image) + quenza-werkstatt + headless Chromium, all
// inside a private network namespace.
import {
  agentImNetzRaum,
  gleich,
  lauf,
  pruefe,
  schlafe,
  starteSitzung,
  technik,
  test,
  warteBis,
  wirfMitProtokoll,
} from "./harness.mjs";

agentImNetzRaum(import.meta.url);

// The test platform's picture of its main screen (1280 x 800), as red, green, blue.
const B = 1280;
const H = 800;
const hintergrund = (x, y) => [20, 30 + Math.floor((40 * x) / B), 40 + Math.floor((60 * y) / H)];
const BALKEN = [6, 182, 212];
const nahe = (p, soll, toleranz = 14) => p.every((c, i) => Math.abs(c - soll[i]) <= toleranz);
const istBalken = (p) => nahe(p, BALKEN, 40);
const istMarke = (p) => p[1] > 215; // the mark's green is 255, the rest stays below 190

// Runs of bar pixels in one painted row: [from, to) each.
function balkenLaeufe(reihe) {
  const laeufe = [];
  for (let x = 0; x < reihe.length; ) {
    if (!istBalken(reihe[x])) {
      x++;
      continue;
    }
    const von = x;
    while (x < reihe.length && istBalken(reihe[x])) x++;
    laeufe.push([von, x]);
  }
  return laeufe;
}

// One painted picture, read in one go so that no frame is painted in between.
const leseBild = (seite) =>
  technik(
    seite,
    `({ nr: t.nr, breite: t.breite, hoehe: t.hoehe,
        mitte: t.pixel(0, ${H / 2}, ${B}, 1), oben: t.pixel(0, ${H / 2 - 15}, ${B}, 1),
        unten: t.pixel(0, ${H / 2 + 15}, ${B}, 1), drueber: t.pixel(0, ${H / 2 - 30}, ${B}, 1),
        drunter: t.pixel(0, ${H / 2 + 30}, ${B}, 1),
        punkte: [[100, 100], [1200, 700], [700, 150], [40, 760]].map(([x, y]) => t.pixel(x, y)[0]) })`,
  );

// Where the bar starts in a painted picture; checks its colour, height and the background.
function pruefeBild(b) {
  gleich([b.breite, b.hoehe], [B, H], "Bildgröße");
  [[100, 100], [1200, 700], [700, 150], [40, 760]].forEach(([x, y], i) =>
    pruefe(nahe(b.punkte[i], hintergrund(x, y)), `Hintergrund bei ${x},${y}: ${b.punkte[i]} statt ${hintergrund(x, y)}`),
  );
  const laeufe = balkenLaeufe(b.mitte);
  gleich(laeufe.length, 1, "ein Balken in der Mittelzeile: " + JSON.stringify(laeufe));
  const [von, bis] = laeufe[0];
  pruefe(bis - von >= 56 && (bis - von <= 64 || bis === B), `Balkenbreite ${bis - von} ab ${von}`);
  pruefe(bis === B || (von + 2) % 8 <= 4, `Balken beginnt bei ${von}, nicht auf einem Vielfachen von 8`);
  for (const [name, reihe] of [["oben", b.oben], ["unten", b.unten]])
    gleich(JSON.stringify(balkenLaeufe(reihe).map(([v, e]) => [Math.abs(v - von) <= 2, Math.abs(e - bis) <= 2])), "[[true,true]]", `Balken ${name}`);
  for (const [name, reihe] of [["drüber", b.drueber], ["drunter", b.drunter]])
    gleich(balkenLaeufe(reihe).length, 0, `kein Balken ${name}`);
  return von;
}

test("Bild, Zeigermarke, Tippen, Chat, Qualität und entzogene Steuerung", async () => {
  const { agent, seite } = await starteSitzung();
  try {
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "den Zustand aktiv", 60000);
    await warteBis(() => technik(seite, "t.hallo && t.steuern && t.bilder > 0 && t.breite === 1280"), "das erste Bild", 30000);

    // The mark follows the technician's pointer, and "zeiger" reports where it is.
    for (const [x, y] of [[0.25, 0.75], [0.75, 0.25]]) {
      pruefe(await technik(seite, `t.sendeEingabe({ t: "bewegen", x: ${x}, y: ${y} })`), "Bewegung gesendet");
      const px = x * B, py = y * H;
      await warteBis(async () => istMarke((await technik(seite, `t.pixel(${px}, ${py})`))[0]), `die Marke bei ${px},${py}`);
      await warteBis(async () => {
        const z = await technik(seite, "t.zeiger");
        return z && Math.abs(z.x - x) < 0.01 && Math.abs(z.y - y) < 0.01;
      }, `die Zeigerposition ${x},${y}`);
    }
    const alt = (await technik(seite, "t.pixel(320, 600)"))[0];
    pruefe(nahe(alt, hintergrund(320, 600)), `die alte Stelle der Marke ist wieder Hintergrund: ${alt}`);

    // The painted canvas is the test image, and the bar moves.
    const erstes = await leseBild(seite);
    const x0 = pruefeBild(erstes);
    await warteBis(async () => (await technik(seite, "t.nr")) > erstes.nr + 2, "weitere Bilder");
    const x1 = pruefeBild(await leseBild(seite));
    pruefe(x1 !== x0, `der Balken bewegt sich (${x0} → ${x1})`);

    // Typed text arrives as text, umlauts and ß included.
    await seite.fill("#tipptext", "Grüße");
    await seite.click("#tippen button");
    await warteBis(() => agent.eingaben.includes("text Grüße"), "den getippten Text beim Agenten");

    // Chat both ways.
    await technik(seite, "t.sendeChat('Hallo aus der Werkstatt')");
    await agent.warteAufAnsicht((a) => a.chat.some((z) => z.von === "werkstatt" && z.text === "Hallo aus der Werkstatt"), "die Chatzeile beim Kunden");
    agent.aktion({ a: "chat", text: "Hallo vom Kunden <b>" });
    await warteBis(() => technik(seite, "t.chat.some((z) => z.von === 'kunde' && z.text === 'Hallo vom Kunden <b>')"), "die Chatzeile in der Werkstatt");

    // A new quality stage restarts the stream: frame 1, whole, 1280 wide.
    const vorher = await technik(seite, "t.bilder");
    await technik(seite, "t.setzeQualitaet('schnell')");
    const neue = async () => {
      const { v, n } = await technik(seite, "({ v: t.verlauf, n: t.bilder })");
      return v.slice(Math.max(0, v.length - (n - vorher)));
    };
    await warteBis(async () => {
      const n = await neue();
      return n.some((b) => b.nr === 1) && n.at(-1).nr >= 3;
    }, "den Neubeginn bei Bild 1");
    const nachher = await neue();
    const i = nachher.findIndex((b) => b.nr === 1);
    gleich(nachher[i], { nr: 1, breite: 1280, hoehe: 800, kacheln: 70 }, "erstes Bild nach dem Wechsel");
    for (const b of nachher.slice(i)) gleich([b.breite, b.hoehe], [1280, 800], "Größe nach dem Wechsel");
    pruefe(nachher.slice(i).every((b, k) => b.nr === k + 1), "fortlaufende Nummern: " + JSON.stringify(nachher.slice(i).map((b) => b.nr)));

    // The customer withdraws control: keys and buttons are released, and nothing arrives any more,
    // not even what a page sends past its own switch.
    const vorEntzug = agent.eingaben.length;
    agent.aktion({ a: "steuerung", erlaubt: false });
    await warteBis(async () => (await technik(seite, "t.steuern")) === false, "die entzogene Steuerung auf der Seite");
    await warteBis(() => agent.eingaben.slice(vorEntzug).includes("loslassen"), "das Loslassen beim Entzug");
    gleich(await technik(seite, "t.sendeEingabe({ t: 'text', text: 'verboten' })"), false, "die Seite sendet nicht");
    pruefe(await technik(seite, `t.roh("eingabe", JSON.stringify({ t: "text", text: "verboten" }))`), "roh gesendet");
    pruefe(await technik(seite, `t.roh("eingabe", JSON.stringify({ t: "bewegen", x: 0.5, y: 0.5 }))`), "roh gesendet");
    await schlafe(1500);
    const nachEntzug = agent.eingaben.length;
    agent.aktion({ a: "steuerung", erlaubt: true });
    await warteBis(() => technik(seite, "t.steuern"), "die zurückgegebene Steuerung");
    pruefe(await technik(seite, `t.roh("eingabe", JSON.stringify({ t: "text", text: "wieder da" }))`), "roh gesendet");
    await warteBis(() => agent.eingaben.includes("text wieder da"), "die Eingabe nach dem Zurückgeben");
    gleich(agent.eingaben.slice(vorEntzug, nachEntzug).filter((e) => e !== "loslassen"), [], "Eingaben ohne Erlaubnis");
    pruefe(!agent.eingaben.includes("text verboten"), "nichts Verbotenes angekommen");
    gleich(seite.fehler, [], "Fehler der Seite");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

await lauf();
