// The technician's page against the real workshop service, in headless Chromium, with a stand-in
// for the customer's program (the service-side mailbox from node, or a second browser page).
import { readFileSync } from "node:fs";
import {
  AgentPostfach,
  gleich,
  lauf,
  netzRaum,
  oeffneTechniker,
  pruefe,
  schlafe,
  schluesselAus,
  starteBrowser,
  starteWerkstatt,
  technik,
  technikerSitzung,
  geheimnisAus,
  test,
  warteBis,
} from "./harness.mjs";

netzRaum(import.meta.url);

const FALSCHER_AGENT = readFileSync(new URL("./falscher-agent.js", import.meta.url), "utf8");

// A page of the service's origin that runs the stand-in for the customer's program.
async function falscherAgent(ctx, w, optionen = {}) {
  const seite = await ctx.newPage();
  const url = w.dienst + "/e2e-agent";
  await seite.route(url, (r) =>
    r.fulfill({ contentType: "text/html; charset=utf-8", body: `<!doctype html><script>${FALSCHER_AGENT}</script>` }),
  );
  await seite.goto(url);
  await seite.evaluate(([k, o]) => window.agent.start(k, o), [schluesselAus(w.kundenLink), optionen]);
  return seite;
}

// Records what every data channel of a page sends and receives, for the report of a missing greeting.
const SPUR = `(() => {
  const spur = (window.__spur = []);
  const t0 = performance.now();
  const merke = (k, was, d) => {
    if (spur.length >= 300) spur.shift(); // the newest events are the telling ones
    spur.push([Math.round(performance.now() - t0), k.label, k.id, k.readyState, was, typeof d === "string" ? d.slice(0, 16) : d && d.byteLength]);
  };
  const beobachte = (k) => {
    if (k.__spur) return k;
    k.__spur = true;
    k.addEventListener("open", () => merke(k, "open"));
    k.addEventListener("close", () => merke(k, "close"));
    k.addEventListener("message", (e) => merke(k, "in", e.data));
    return k;
  };
  const senden = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    beobachte(this);
    merke(this, "aus", d);
    return senden.call(this, d);
  };
  const erzeuge = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...a) {
    return beobachte(erzeuge.apply(this, a));
  };
  const hoere = RTCPeerConnection.prototype.addEventListener;
  const Pc = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...a) {
    const pc = new Pc(...a);
    hoere.call(pc, "datachannel", (e) => { merke(e.channel, "angekündigt"); beobachte(e.channel); });
    return pc;
  };
  window.RTCPeerConnection.prototype = Pc.prototype;
})();`;

const agent = (seite, ausdruck) => seite.evaluate((a) => new Function("return (" + a + ")")(), ausdruck);

async function verbunden(seite, agentSeite) {
  const bericht = async () => {
    const s = await technik(seite, "JSON.stringify({v: t.verbindung, k: t.kanaele, h: !!t.hallo, e: t.empfangen, f: t.fehler})").catch(() => "?");
    const a = await agent(agentSeite, "JSON.stringify({z: agent.zustand, k: Object.fromEntries(Object.entries(agent.kanaele).map(([l, k]) => [l, k.readyState])), s: agent.signale, g: agent.gruesse, in: agent.steuerIn.map(m => m.t)})").catch(() => "?");
    const spur = async (x) => JSON.stringify(await x.evaluate(() => window.__spur || []).catch(() => "?"));
    return `Seite ${s}; Agent ${a}\nSpur der Seite ${await spur(seite)}\nSpur des Agenten ${await spur(agentSeite)}`;
  };
  const mitBericht = async (e) => {
    throw new Error(`${e.message}; ${await bericht()}`);
  };
  await warteBis(() => technik(seite, "t.verbindung === 'connected'"), "die Verbindung der Technikerseite").catch(mitBericht);
  await warteBis(() => agent(agentSeite, "agent.zustand === 'connected' && agent.code"), "die Verbindung des Agenten").catch(mitBericht);
  await warteBis(() => technik(seite, "Object.values(t.kanaele).every(s => s === 'open')"), "offene Kanäle").catch(mitBericht);
  // The stand-in avoids the browser's lost first send (see falscher-agent.js). Should a greeting
  // still go missing on that test-only path, both traces are reported and the stand-in greets once
  // more: the page is still held to taking a greeting on its current connection.
  const hallo = () => technik(seite, "t.hallo !== null");
  const erstes = await warteBis(hallo, "die Begrüßung", 8000).catch(() => false);
  if (erstes) return;
  console.error(`Hinweis: die Begrüßung fehlt nach 8 s, der Stellvertreter grüßt noch einmal; ${await bericht()}`);
  await agent(agentSeite, "agent.gruesseNochmal()");
  await warteBis(hallo, "die zweite Begrüßung").catch(mitBericht);
}

test("Sicherheitscode, Fingerabdruck und Kachelleser der Seite", async () => {
  const w = await starteWerkstatt();
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  const codes = await seite.evaluate(async () => {
    const c = window.technik.sicherheitscode;
    return [
      await c("AB:CD:EF", "01:23:45"),
      await c("01:23:45", "AB:CD:EF"),
      await c("ab:cd:ef", "01:23:45"),
      await c("00:00:00", "01:23:45"),
      await c("", "01:23:45"),
      await c("AB:CD:EF", ""),
    ];
  });
  gleich(codes, ["902 696", "902 696", "902 696", "000 034", "", ""], "Codes");

  const sdp = await seite.evaluate(() => {
    const f = window.technik.ausSdp;
    return [
      f("v=0\r\na=fingerprint:sha-256 ab:cd:ef  \r\na=x\r\n"),
      f("a=fingerprint:sha-1 11:22\na=FINGERPRINT:SHA-256 01:02\na=fingerprint:sha-256 03:04\n"),
      f("a=fingerprint:sha-1 11:22\n"),
      f(undefined),
    ];
  });
  gleich(sdp, ["AB:CD:EF", "01:02", "", ""], "Fingerabdrücke");

  const kacheln = await seite.evaluate(() => {
    const l = window.technik.liesBildNachricht;
    const b = (...x) => new Uint8Array(x).buffer;
    const k = l(b(2, 0x80, 0, 5, 0, 44, 0, 72, 0, 0xff, 0xd8, 0xff));
    return [
      l(b(1, 7, 0, 0, 0, 0x80, 0x07, 0x38, 0x04)),
      { ...k, jpeg: Array.from(k.jpeg) },
      l(b(3, 0xff, 0xff, 0xff, 0xff)),
      l(b(1, 1, 0, 0)),
      l(b(2, 0, 0, 0, 0, 1, 0, 1, 0)),
      l(b(2, 0, 0, 0, 0, 0, 0, 1, 0, 0xff)),
      l(b(9, 0, 0, 0, 0, 0, 0, 0, 0)),
      l(b()),
    ];
  });
  gleich(
    kacheln,
    [
      { art: 1, nr: 7, breite: 1920, hoehe: 1080 },
      { art: 2, x: 128, y: 5, b: 44, h: 72, jpeg: [0xff, 0xd8, 0xff] },
      { art: 3, nr: 4294967295 },
      null,
      null,
      null,
      null,
      null,
    ],
    "Bildnachrichten",
  );
  gleich(seite.fehler, [], "Fehler der Seite");
});

test("Der Maler einer nachhinkenden Seite dekodiert nur wenige Bilder voraus und verliert keines", async () => {
  const w = await starteWerkstatt();
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  const r = await seite.evaluate(async () => {
    // Decoding stalls until the test lets it go: the page falls behind a stream of ten frames.
    const echt = window.createImageBitmap;
    let offen = 0;
    let hoechst = 0;
    const freigaben = [];
    window.createImageBitmap = (blob) => {
      hoechst = Math.max(hoechst, ++offen);
      return new Promise((fertig) => freigaben.push(() => (offen--, fertig(echt(blob)))));
    };
    const m = new window.technik.Maler(document.createElement("canvas"));
    const b = (...x) => new Uint8Array(x).buffer;
    for (let nr = 1; nr <= 10; nr++) {
      m.nachricht(b(1, nr, 0, 0, 0, 64, 0, 64, 0));
      for (let i = 0; i < 5; i++) m.nachricht(b(2, 8 * i, 0, 0, 0, 8, 0, 8, 0, 0xff, 0xd8, 0xff));
      m.nachricht(b(3, nr, 0, 0, 0));
    }
    const voraus = hoechst;
    for (let i = 0; i < 500 && m.bilder < 10; i++) {
      freigaben.splice(0).forEach((f) => f());
      await new Promise((weiter) => setTimeout(weiter, 10));
    }
    window.createImageBitmap = echt;
    return { voraus, bilder: m.bilder, nr: m.nr, kacheln: m.verlauf.map((v) => v.kacheln) };
  });
  // Two frames of five tiles decode ahead (the one painting and the next), not all fifty.
  pruefe(r.voraus <= 10, "höchstens zwei Bilder voraus dekodiert, es waren " + r.voraus + " Kacheln");
  gleich(r.bilder, 10, "alle Bilder gemalt");
  gleich(r.nr, 10, "das letzte Bild zuletzt");
  gleich(r.kacheln, Array(10).fill(5), "jedes Bild mit allen Kacheln");
});

test("Eine Antwort vor dem eigenen Setzen des Angebots wird nicht verworfen", async () => {
  const w = await starteWerkstatt();
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  const ergebnis = await seite.evaluate(async () => {
    const { Verbindung } = await import("/techniker/verbindung.js");
    // A peer connection whose offer is set only when the test says so.
    let setze;
    const gesetzt = new Promise((r) => (setze = r));
    const antworten = [];
    class Pc {
      constructor() {
        this.signalingState = "stable";
        this.remoteDescription = null;
      }
      createDataChannel(label) {
        return { label, readyState: "connecting", close() {} };
      }
      async createOffer() {
        return { type: "offer", sdp: "v=0\r\na=ice-ufrag:abcd\r\n" };
      }
      async setLocalDescription() {
        await gesetzt;
        this.signalingState = "have-local-offer";
      }
      async setRemoteDescription(d) {
        antworten.push(d.sdp);
        this.remoteDescription = d;
        this.signalingState = "stable";
      }
      close() {}
    }
    const echt = window.RTCPeerConnection;
    window.RTCPeerConnection = Pc;
    try {
      const gesendet = [];
      const v = new Verbindung({ sende: async (art) => (gesendet.push(art), { ok: true }) }, [], () => {});
      const verbinden = v.verbinde(false);
      while (!gesendet.includes("offer")) await new Promise((r) => setTimeout(r, 5));
      const antwort = v.nachricht({ art: "answer", daten: { type: "answer", sdp: "v=0\r\na=ice-ufrag:efgh\r\n" } });
      await new Promise((r) => setTimeout(r, 20));
      setze();
      await Promise.all([verbinden, antwort]);
      return antworten;
    } finally {
      window.RTCPeerConnection = echt;
    }
  });
  gleich(ergebnis, ["v=0\r\na=ice-ufrag:efgh\r\n"], "die Antwort wurde gesetzt");
});

test("Link ohne oder mit falschem Schlüssel", async () => {
  const w = await starteWerkstatt();
  const ctx = await starteBrowser();
  // without a secret the page is the workshop's start view
  const ohne = await oeffneTechniker(ctx, w.dienst + "/techniker/");
  await ohne.waitForSelector("#anmeldung", { state: "visible" });
  gleich(await technik(ohne, "t.fehler"), "", "keine Fehlermeldung");
  const falsch = await oeffneTechniker(ctx, w.dienst + "/techniker/#falsch");
  await warteBis(() => technik(falsch, "t.fehler"), "die Fehlermeldung");
  gleich(await technik(falsch, "t.fehler"), "Dieser Technikerlink ist ungültig.");
});

test("Angebot und Kandidaten erreichen das Postfach des Agenten; Neu verbinden", async () => {
  const w = await starteWerkstatt({ halten: 2 });
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  await warteBis(() => technik(seite, "t.sitzung === 'WARTET'"), "den Sitzungszustand");
  gleich(await technik(seite, "t.verbindung"), "keine", "kein Angebot, solange der Kunde fehlt");

  const p = await new AgentPostfach(w.dienst, schluesselAus(w.kundenLink)).anmelden();
  await p.einwilligen(false);
  await warteBis(() => technik(seite, "t.einwilligung && t.einwilligung.erlaubt"), "die Einwilligung");
  const angebot = await p.warteAuf((l) => l.find((n) => n.art === "offer"), "das Angebot");
  gleich(angebot.daten.type, "offer");
  pruefe(/^m=application .* webrtc-datachannel/m.test(angebot.daten.sdp), "ein Datenkanal-Abschnitt im Angebot");
  pruefe(/^a=fingerprint:sha-256 /m.test(angebot.daten.sdp), "SHA-256-Fingerabdruck im Angebot");
  const ice = await p.warteAuf((l) => l.find((n) => n.art === "ice"), "einen Kandidaten");
  pruefe(ice.daten.candidate.includes(" 10.213.0."), "Host-Kandidat im eigenen Netz: " + ice.daten.candidate);
  pruefe(typeof ice.daten.sdpMid === "string" && "sdpMLineIndex" in ice.daten, "RTCIceCandidateInit");
  for (const n of p.nachrichten)
    if (n.art === "ice") pruefe(!/ (?!10\.213\.0\.)\d+\.\d+\.\d+\.\d+ /.test(n.daten.candidate), "fremde Adresse: " + n.daten.candidate);
  gleich(await technik(seite, "t.sitzung"), "ANGEMELDET");

  await technik(seite, "t.neuVerbinden()");
  const zweites = await p.warteAuf((l) => l.filter((n) => n.art === "offer")[1], "das zweite Angebot");
  const arten = p.nachrichten.map((n) => n.art);
  pruefe(arten.lastIndexOf("neu") > arten.indexOf("offer") && arten.lastIndexOf("neu") < arten.lastIndexOf("offer"), "neu vor dem zweiten Angebot: " + arten);
  pruefe(zweites.daten.sdp !== angebot.daten.sdp, "ein frisches Angebot");
});

test("Sitzung mit einem Stellvertreter des Agenten: Code, Bild, Eingabe, Steuerung, Ende", async () => {
  const w = await starteWerkstatt();
  const ctx = await starteBrowser();
  await ctx.addInitScript(SPUR);
  const seite = await oeffneTechniker(ctx, w.technikerLink);
  const ag = await falscherAgent(ctx, w);
  await verbunden(seite, ag);

  const code = await technik(seite, "t.code");
  pruefe(/^\d{3} \d{3}$/.test(code), "Code-Form: " + code);
  gleich(await agent(ag, "agent.code"), code, "gleicher Code auf beiden Seiten");
  gleich(await technik(seite, "t.weg"), "direkt");
  await warteBis(() => seite.locator("#code").textContent().then((t) => t === code), "den angezeigten Code");
  gleich(await technik(seite, "t.steuern"), true);
  // The greeting may still be on its way when the code is shown.
  const rechner = "<b>Prüfrechner</b> – testsystem 1 – Quenza 1.0.0";
  await warteBis(() => seite.locator("#rechner").textContent().then((t) => t === rechner), "die Angaben des Rechners");
  gleich(await seite.locator("#bildschirme option").allTextContents(), ["Haupt (320×200)", "Zweiter (640×480)"]);

  // ping and pong
  await warteBis(() => technik(seite, "typeof t.rtt === 'number'"), "die Antwortzeit");

  // chat both ways; hostile text stays text
  const boese = '<img src=x onerror="window.boese=1">';
  await agent(ag, `agent.sendeSteuer({t: "chat", text: ${JSON.stringify(boese)}})`);
  await warteBis(() => technik(seite, "t.chat.some(z => z.von === 'kunde')"), "die Chatzeile");
  gleich((await technik(seite, "t.chat.filter(z => z.von === 'kunde')"))[0].text, boese);
  await seite.waitForTimeout(100);
  gleich(await seite.locator("#chat img").count(), 0, "kein HTML aus dem Chat");
  gleich(await seite.evaluate(() => window.boese), undefined);
  await seite.fill("#chattext", "  Guten Tag  ");
  await seite.press("#chattext", "Enter");

  // clipboard both ways, hardware report as text
  await agent(ag, `agent.sendeSteuer({t: "zwischenablage", text: "vom Kunden"})`);
  await warteBis(() => technik(seite, "t.zwischenablage === 'vom Kunden'"), "die Zwischenablage des Kunden");
  gleich(await seite.inputValue("#ablagevon"), "vom Kunden");
  await seite.fill("#ablagean", "für den Kunden");
  await seite.click("#ablagesenden");
  await seite.click("#hardware");
  await agent(ag, `agent.sendeSteuer({t: "hardware", bericht: {modell: "<script>x</script>"}})`);
  await warteBis(() => technik(seite, "t.hardware"), "den Hardwarebericht");
  pruefe((await seite.locator("#bericht").textContent()).includes('"modell": "<script>x</script>"'), "Bericht als Text");
  await agent(ag, `agent.sendeSteuer({t: "hardware-fehler", text: "Der Kunde hat die Hardwareprüfung abgelehnt."})`);
  await warteBis(() => technik(seite, "t.hardwareFehler"), "den Hardwarefehler");
  gleich(await seite.locator("#bericht").textContent(), "Der Kunde hat die Hardwareprüfung abgelehnt.");

  // quality, screen and full picture
  await seite.selectOption("#qualitaet", "schnell");
  await seite.selectOption("#bildschirme", "2");
  await seite.click("#vollbild");
  await warteBis(() => agent(ag, "agent.steuerIn.some(m => m.t === 'vollbild')"), "vollbild beim Agenten");
  const steuer = (await agent(ag, "agent.steuerIn")).filter((m) => m.t !== "ping");
  gleich(steuer, [
    { t: "chat", text: "Guten Tag" },
    { t: "zwischenablage", text: "für den Kunden" },
    { t: "hardware-start" },
    { t: "qualitaet", stufe: "schnell" },
    { t: "bildschirm", id: "2" },
    { t: "vollbild" },
  ]);
  pruefe((await agent(ag, "agent.steuerIn.find(m => m.t === 'ping')")).ts > 0, "ping mit ts");

  // picture: a full 320×200 frame in six tiles, then one changed tile
  const grau = [];
  for (const y of [0, 128]) for (const x of [0, 128, 256]) grau.push({ x, y, b: Math.min(128, 320 - x), h: Math.min(128, 200 - y), farbe: "#808080" });
  let gesendet = await agent(ag, `agent.sendeBild(1, 320, 200, ${JSON.stringify(grau)})`);
  gesendet += await agent(ag, `agent.sendeBild(2, 320, 200, [{x: 128, y: 0, b: 128, h: 128, farbe: "#ff0000"}])`);
  await warteBis(() => technik(seite, "t.bilder === 2"), "zwei gemalte Bilder");
  gleich(await technik(seite, "[t.breite, t.hoehe, t.nr, t.bytes, t.verworfen]"), [320, 200, 2, gesendet, 0]);
  const farben = await seite.evaluate(() => {
    const g = document.getElementById("leinwand").getContext("2d");
    return [[60, 60], [190, 60], [300, 180]].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  });
  const nahe = (ist, soll) => ist.every((v, i) => Math.abs(v - soll[i]) < 12);
  pruefe(nahe(farben[0], [128, 128, 128]) && nahe(farben[1], [255, 0, 0]) && nahe(farben[2], [128, 128, 128]), "Farben " + JSON.stringify(farben));

  // pointer mark
  await agent(ag, `agent.sendeSteuer({t: "zeiger", x: 0.5, y: 0.25})`);
  await warteBis(() => technik(seite, "t.zeiger && t.zeiger.x === 0.5"), "den Zeiger");
  await warteBis(() => seite.locator("#zeiger").isVisible(), "die Zeigermarke");
  const markeAnDerStelle = async () => {
    const [b, marke] = await Promise.all([seite.locator("#leinwand").boundingBox(), seite.locator("#zeiger").boundingBox()]);
    const f = Math.min(b.width / 320, b.height / 200);
    const x = b.x + (b.width - 320 * f) / 2 + 0.5 * 320 * f;
    const y = b.y + (b.height - 200 * f) / 2 + 0.25 * 200 * f;
    return Math.abs(marke.x + marke.width / 2 - x) < 2 && Math.abs(marke.y + marke.height / 2 - y) < 2;
  };
  pruefe(await markeAnDerStelle(), "Zeigermarke an der Stelle");
  // The mark follows the stage within a few frames when it changes size, without a new "zeiger".
  const dreiBilder = () => seite.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
  const fenster = seite.viewportSize();
  for (const groesse of [{ width: 700, height: 900 }, fenster]) {
    await seite.setViewportSize(groesse);
    await dreiBilder();
    pruefe(await markeAnDerStelle(), `Zeigermarke an der Stelle bei ${groesse.width}×${groesse.height}`);
  }
  const box = await seite.locator("#leinwand").boundingBox();
  const s = Math.min(box.width / 320, box.height / 200);

  // input as fractions of the picture
  const bx = box.x + (box.width - 320 * s) / 2;
  const by = box.y + (box.height - 200 * s) / 2;
  await seite.mouse.move(bx + 0.75 * 320 * s, by + 0.5 * 200 * s);
  await seite.mouse.down({ button: "right" });
  await seite.mouse.up({ button: "right" });
  await seite.keyboard.down("KeyA");
  await seite.keyboard.up("KeyA");
  await seite.mouse.wheel(0, 120);
  await seite.click("#cmdtab");
  await seite.fill("#tipptext", "Hallo Welt");
  await seite.press("#tipptext", "Enter");
  await warteBis(() => agent(ag, "agent.eingabeIn.some(m => m.t === 'text')"), "den getippten Text");
  const ein = await agent(ag, "agent.eingabeIn");
  const maus = ein.filter((m) => m.t === "maus");
  gleich(maus.map((m) => [m.knopf, m.unten]), [[2, true], [2, false]], "rechte Maustaste");
  pruefe(Math.abs(maus[0].x - 0.75) < 0.01 && Math.abs(maus[0].y - 0.5) < 0.01, "Position " + JSON.stringify(maus[0]));
  pruefe(ein.some((m) => m.t === "bewegen"), "Bewegung");
  gleich(ein.filter((m) => m.t === "taste"), [{ t: "taste", code: "KeyA", unten: true }, { t: "taste", code: "KeyA", unten: false }]);
  gleich(ein.filter((m) => m.t === "rad").map((m) => m.dy), [120]);
  // The click on the button took the focus from the picture: everything held is released first.
  const ab = ein.findIndex((m) => m.t === "loslassen");
  pruefe(ab >= 0 && ab < ein.findIndex((m) => m.t === "kombination"), "loslassen beim Fokuswechsel");
  gleich(ein.filter((m) => m.t === "kombination" || m.t === "text"), [{ t: "kombination", name: "cmd-tab" }, { t: "text", text: "Hallo Welt" }]);

  // the customer withdraws control: nothing more goes out
  await agent(ag, `agent.sendeSteuer({t: "steuerung", erlaubt: false})`);
  await warteBis(() => technik(seite, "t.steuern === false"), "das Ende der Steuerung");
  await warteBis(() => seite.locator("#steuerung").textContent().then((t) => t === "Nur ansehen"), "die Anzeige Nur ansehen");
  const vorher = (await agent(ag, "agent.eingabeIn")).length;
  gleich(await technik(seite, "t.sendeEingabe({t: 'loslassen'})"), false);
  await seite.mouse.click(bx + 10, by + 10);
  await seite.keyboard.press("KeyB");
  await technik(seite, "t.sendeSteuer({t: 'ping', ts: 1})");
  await warteBis(() => agent(ag, "agent.steuerIn.some(m => m.ts === 1)"), "den Ping danach");
  gleich((await agent(ag, "agent.eingabeIn")).length, vorher, "keine Eingabe ohne Erlaubnis");

  // files both ways: several frames with a short last one
  const inhalt = (n, c) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + ((i * c) % 26))).join("");
  const anKunden = inhalt(150000, 7);
  const ergebnis = await technik(seite, `t.sendeDatei("an den kunden.txt", ${JSON.stringify(anKunden)})`);
  const raus = ergebnis.find((u) => u.richtung === "zum-kunden");
  gleich([raus.id, raus.status, raus.fortschritt, raus.gespeichertAls], [1, "fertig", 150000, "gespeichert-an den kunden.txt"]);
  const beimKunden = await agent(ag, "agent.empfang[1]");
  gleich([beimKunden.richtung, beimKunden.groesse, beimKunden.ergebnis.ok, beimKunden.ergebnis.text === anKunden], ["zum-kunden", 150000, true, true]);
  gleich(await agent(ag, "agent.rahmen"), 3, "drei Rahmen");

  const vomKunden = inhalt(70000, 3);
  const gesendetVomKunden = agent(ag, `agent.sendeDatei(2, "<i>bericht</i>.log", ${JSON.stringify(vomKunden)})`);
  await warteBis(() => technik(seite, "t.dateien.some(u => u.id === 2 && u.status === 'angeboten')"), "das Angebot des Kunden");
  await seite.getByRole("button", { name: "Annehmen" }).click();
  const antworten = await gesendetVomKunden;
  gleich(antworten.antwort.ok, true);
  gleich([antworten.fertig.ok, antworten.fertig.name], [true, "<i>bericht</i>.log"]);
  gleich(await technik(seite, "t.dateiText(2)"), vomKunden, "Inhalt beim Techniker");
  gleich(await seite.locator("#dateiliste a").last().getAttribute("download"), "<i>bericht</i>.log");
  gleich(await seite.locator("#dateiliste i").count(), 0, "Dateiname als Text");

  const falsch = agent(ag, `agent.sendeDatei(4, "falsch.bin", "abc", {falscheSumme: true})`);
  await warteBis(() => technik(seite, "t.dateien.some(u => u.id === 4 && u.status === 'angeboten')"), "das zweite Angebot");
  await technik(seite, "t.dateiAntwort(4, true)");
  gleich((await falsch).fertig, { t: "datei-fertig", id: 4, ok: false, grund: "Die Prüfsumme der Datei stimmt nicht." });
  const abgelehnt = agent(ag, `agent.sendeDatei(6, "nein.bin", "x")`);
  await warteBis(() => technik(seite, "t.dateien.some(u => u.id === 6)"), "das dritte Angebot");
  await technik(seite, "t.dateiAntwort(6, false)");
  gleich((await abgelehnt).antwort.ok, false);

  // the technician ends the session
  await seite.click("#ende");
  await warteBis(() => agent(ag, "agent.steuerIn.some(m => m.t === 'ende')"), "ende beim Agenten");
  await warteBis(() => agent(ag, "agent.ende === 'BEENDET'"), "das Postfach BEENDET");
  await warteBis(() => technik(seite, "t.beendet"), "das Ende auf der Seite");
  gleich((await technikerSitzung(w.dienst, geheimnisAus(w.technikerLink))).zustand, "BEENDET");
  gleich(seite.fehler, [], "Fehler der Seite");
});

// Notes, for every "datei-ende" the page sends, how many bytes still wait in its "datei" channel.
const PUFFER_BEI_ENDE = `(() => {
  const kanaele = {};
  window.__pufferBeiEnde = [];
  const erzeuge = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...a) {
    const k = erzeuge.apply(this, a);
    kanaele[k.label] = k;
    return k;
  };
  const senden = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (d) {
    if (typeof d === "string" && d.includes('"datei-ende"')) window.__pufferBeiEnde.push(kanaele.datei.bufferedAmount);
    return senden.call(this, d);
  };
})();`;

test("Prüfsumme in Stücken gleich der von WebCrypto", async () => {
  const w = await starteWerkstatt();
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  const abweichend = await seite.evaluate(async () => {
    const { Sha256 } = await import("/techniker/sha256.js");
    const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, "0")).join("");
    const falsch = [];
    for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 131075]) {
      const daten = Uint8Array.from({ length: n }, (_, i) => (i * 31 + (i >> 8)) & 255);
      const soll = hex(await crypto.subtle.digest("SHA-256", daten));
      // whole, and in uneven pieces
      const ganz = new Sha256().update(daten).hex();
      const s = new Sha256();
      for (let ab = 0, schritt = 1; ab < n; ab += schritt, schritt = (schritt * 7 + 3) % 97) s.update(daten.subarray(ab, ab + schritt));
      if (ganz !== soll || s.hex() !== soll) falsch.push(n);
    }
    return falsch;
  });
  gleich(abweichend, [], "Längen mit falscher Prüfsumme");
});

test("Dateien in Stücken: gelesen, gesendet und empfangen, ohne die ganze Datei im Speicher, gehasht außerhalb des Hauptfadens", async () => {
  const w = await starteWerkstatt();
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  const e = await seite.evaluate(async () => {
    const { Dateien, stuecke, rahmen, liesRahmen } = await import("/techniker/datei.js");
    const hex = async (d) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", d)), (x) => x.toString(16).padStart(2, "0")).join("");
    const muster = (n, s) => Uint8Array.from({ length: n }, (_, i) => (i * s + (i >> 12)) & 255);
    const gleich = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
    const MiB = 1024 * 1024;
    const e = {};
    // The main thread's share of the hashing: the worker has a module instance of its own.
    const { Sha256 } = await import("/techniker/sha256.js");
    const update = Sha256.prototype.update;
    e.hierGehasht = 0;
    Sha256.prototype.update = function (daten) {
      e.hierGehasht += daten.length;
      return update.call(this, daten);
    };
    const vorbei = async (u) => {
      while (!u.vorbei) await new Promise((r) => setTimeout(r, 5));
    };

    // A file of 9 MiB and 3 bytes whose reads are counted.
    const quelle = muster(9 * MiB + 3, 13);
    const blob = new Blob([quelle]);
    let lesungen = 0;
    const datei = { size: quelle.length, slice: (a, b) => { lesungen++; return blob.slice(a, b); } };
    const teile = [];
    for await (const s of stuecke(datei, 4 * MiB)) teile.push(s);
    e.stueckGroessen = teile.map((s) => s.length);
    e.stueckeGleich = gleich(new Uint8Array(await new Blob(teile).arrayBuffer()), quelle);
    e.stueckeLeer = [];
    for await (const s of stuecke(new Blob([]))) e.stueckeLeer.push(s.length);

    // Sending: the customer answers at once; frames are collected.
    lesungen = 0;
    const raus = [];
    const kanal = { readyState: "open", bufferedAmount: 0, send: (m) => raus.push(liesRahmen(m).daten.slice()), addEventListener() {}, removeEventListener() {} };
    const steuer = [];
    const d = new Dateien({
      kanal: () => kanal,
      sendeSteuer: (m) => {
        steuer.push(m);
        if (m.t === "datei-angebot" && m.richtung === "zum-kunden") queueMicrotask(() => d.steuer({ t: "datei-antwort", id: m.id, ok: true }));
        if (m.t === "datei-ende") queueMicrotask(() => d.steuer({ t: "datei-fertig", id: m.id, ok: true, name: "x.bin" }));
        return true;
      },
    });
    const gesendet = await d.sende(datei, "x.bin");
    e.senden = [gesendet.status, gesendet.gesendet];
    e.lesungenBeimSenden = lesungen;
    e.rahmenGleich = gleich(new Uint8Array(await new Blob(raus).arrayBuffer()), quelle);
    e.groessterRahmen = Math.max(...raus.map((r) => r.length));
    e.shaGleich = steuer.find((m) => m.t === "datei-ende").sha256 === (await hex(quelle));

    // A file that cannot be read further (moved, changed on disk): the transfer ends with a
    // message and the customer hears of it.
    const kaputt = {
      size: quelle.length,
      slice: (a, b) => (a >= 4 * MiB ? { arrayBuffer: () => Promise.reject(new DOMException("weg", "NotReadableError")) } : blob.slice(a, b)),
    };
    const k = await d.sende(kaputt, "kaputt.bin");
    e.lesefehler = [k.status, k.meldung, k.gesendet, steuer.filter((m) => m.t === "datei-abbruch").map((m) => m.id)];

    // Receiving 40 MiB: what the page holds as arrays stays bounded; the Blob is whole.
    const n = 40 * MiB + 5;
    const rein = muster(n, 7);
    d.steuer({ t: "datei-angebot", id: 2, name: "r.bin", groesse: n, richtung: "zum-techniker" });
    d.antworte(2, true);
    const u = d.liste.find((x) => x.id === 2);
    e.hoechstensInArrays = 0;
    for (let ab = 0; ab < n; ab += 65536) {
      d.rahmen(rahmen(2, rein.subarray(ab, ab + 65536)));
      e.hoechstensInArrays = Math.max(e.hoechstensInArrays, u.teile.reduce((s, t) => s + t.length, 0));
    }
    d.steuer({ t: "datei-ende", id: 2, sha256: await hex(rein) });
    await vorbei(u);
    e.empfangen = [u.status, u.meldung, u.blob && u.blob.size];
    e.blobGleich = u.blob ? gleich(new Uint8Array(await u.blob.arrayBuffer()), rein) : false;

    // One byte in the middle changed on the way: the worker's sum must not match.
    const echt = muster(3 * MiB + 1, 5);
    const sha = await hex(echt);
    echt[echt.length >> 1] ^= 1;
    d.steuer({ t: "datei-angebot", id: 4, name: "k.bin", groesse: echt.length, richtung: "zum-techniker" });
    d.antworte(4, true);
    d.steuer({ t: "datei-ende", id: 4, sha256: sha });
    for (let ab = 0; ab < echt.length; ab += 65536) d.rahmen(rahmen(4, echt.subarray(ab, ab + 65536)));
    const k4 = d.liste.find((x) => x.id === 4);
    await vorbei(k4);
    e.verfaelscht = [k4.status, k4.meldung, !!k4.blob];
    e.fertig = steuer.filter((m) => m.t === "datei-fertig").map((m) => [m.id, m.ok, m.grund || ""]);
    Sha256.prototype.update = update;
    return e;
  });
  const MiB = 1024 * 1024;
  gleich(e.stueckGroessen, [4 * MiB, 4 * MiB, MiB + 3], "Stücke des Lesers");
  pruefe(e.stueckeGleich, "die Stücke ergeben die Datei");
  gleich(e.stueckeLeer, [], "eine leere Datei hat keine Stücke");
  gleich(e.senden, ["fertig", 9 * MiB + 3], "Senden");
  pruefe(e.lesungenBeimSenden <= 3, `Lesungen beim Senden: ${e.lesungenBeimSenden}, erwartet höchstens 3`);
  pruefe(e.rahmenGleich && e.groessterRahmen === 65536, `Rahmen (größter ${e.groessterRahmen})`);
  pruefe(e.shaGleich, "Prüfsumme in datei-ende");
  gleich(e.lesefehler, ["fehler", "Die Datei ließ sich nicht lesen.", 4 * MiB, [3]], "Lesefehler beim Senden");
  pruefe(e.hoechstensInArrays <= 16 * MiB, `beim Empfang ${e.hoechstensInArrays} Bytes in Arrays`);
  gleich(e.empfangen, ["fertig", "", 40 * MiB + 5], "Empfang");
  pruefe(e.blobGleich, "Inhalt des empfangenen Blobs");
  gleich(e.verfaelscht, ["fehler", "Die Prüfsumme der Datei stimmt nicht.", false], "ein verfälschtes Byte");
  gleich(e.fertig, [[2, true, ""], [4, false, "Die Prüfsumme der Datei stimmt nicht."]], "datei-fertig");
  gleich(e.hierGehasht, 0, "auf dem Hauptfaden gehashte Bytes");
  gleich(seite.fehler, [], "Fehler der Seite");
});

test('"datei-ende" erst, wenn der Sendepuffer leer ist', async () => {
  const w = await starteWerkstatt();
  const ctx = await starteBrowser();
  await ctx.addInitScript(SPUR);
  await ctx.addInitScript(PUFFER_BEI_ENDE);
  const seite = await oeffneTechniker(ctx, w.technikerLink);
  const ag = await falscherAgent(ctx, w);
  await verbunden(seite, ag);

  // Twice the page's 4 MiB queue and a short last frame: the sender keeps its queue full to the end.
  const groesse = 8 * 1024 * 1024 + 3;
  const ergebnis = await seite.evaluate(async (n) => {
    const daten = Uint8Array.from({ length: n }, (_, i) => (i * 7 + (i >> 16)) & 255);
    return window.technik.sendeDatei("gross.bin", daten);
  }, groesse);
  const raus = ergebnis.find((u) => u.richtung === "zum-kunden");
  gleich([raus.status, raus.fortschritt, raus.meldung], ["fertig", groesse, ""], "Senden");
  const beimKunden = await agent(ag, "({ ok: agent.empfang[1].ergebnis.ok, erhalten: agent.empfang[1].erhalten })");
  gleich(beimKunden, { ok: true, erhalten: groesse }, "beim Kunden, mit der Prüfsumme von WebCrypto verglichen");
  gleich(await seite.evaluate(() => window.__pufferBeiEnde), [0], "Bytes im Sendepuffer bei datei-ende");
  gleich(seite.fehler, [], "Fehler der Seite");
});

test("Kandidaten vor der Antwort; Neu verbinden; Ende durch den Kunden", async () => {
  const w = await starteWerkstatt();
  const ctx = await starteBrowser();
  await ctx.addInitScript(SPUR);
  const seite = await oeffneTechniker(ctx, w.technikerLink);
  const ag = await falscherAgent(ctx, w, { iceVorAntwort: true, steuern: false });
  await verbunden(seite, ag);
  gleich(await technik(seite, "t.steuern"), false);
  const erster = await technik(seite, "t.code");
  gleich(await agent(ag, "agent.code"), erster);

  await technik(seite, "t.neuVerbinden()");
  await warteBis(() => agent(ag, "agent.angebote === 2"), "das zweite Angebot beim Agenten");
  await verbunden(seite, ag);
  gleich(await agent(ag, "agent.signale.filter(a => a !== 'ice')"), ["offer", "neu", "offer"]);
  gleich(await agent(ag, "agent.code"), await technik(seite, "t.code"), "gleicher Code nach dem Neuverbinden");
  await agent(ag, `agent.sendeBild(1, 100, 50, [{x: 0, y: 0, b: 100, h: 50, farbe: "#0000ff"}])`);
  await warteBis(() => technik(seite, "t.bilder === 1 && t.breite === 100"), "ein Bild über die neue Verbindung");

  // A reloaded page must not take the answers meant for its predecessor, even when reading the
  // whole mailbox is slow (as with a long session on a loaded machine).
  await seite.route(/\/api\/werkstatt\/signal\?nach=0$/, async (r) => {
    await schlafe(2000);
    await r.continue().catch(() => {});
  });
  await seite.reload();
  await seite.waitForFunction(() => window.technik);
  await warteBis(() => agent(ag, "agent.angebote === 3"), "das dritte Angebot beim Agenten");
  await verbunden(seite, ag);
  gleich(await agent(ag, "agent.code"), await technik(seite, "t.code"), "gleicher Code nach dem Neuladen");

  await agent(ag, `agent.sendeSteuer({t: "ende", grund: "Der Kunde hat die Sitzung beendet."})`);
  await warteBis(() => technik(seite, "t.beendet"), "das Ende auf der Seite");
  gleich(await technik(seite, "t.endeGrund"), "Der Kunde hat die Sitzung beendet.");
  gleich(seite.fehler, [], "Fehler der Seite");
});

await lauf();
