// Faults with the real programs: the network between both sides stops for a while, the workshop
// service goes away and comes back, the technician's browser dies in the middle of a large
// transfer, and the Downloads folder is full. Everything runs inside a private network namespace
// (`ip link set lo down` there stops all traffic between the namespace's addresses); the
// customer's program gets a mount namespace of its own with a small tmpfs as its Downloads folder.
// The measured times are printed as "Messung: …" lines.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import {
  agentImNetzRaum,
  beimAufraeumen,
  gleich,
  lauf,
  oeffneTechniker,
  pruefe,
  schlafe,
  starteAgent,
  starteBrowser,
  starteSitzung,
  starteWerkstatt,
  technik,
  test,
  warteBis,
  wirfMitProtokoll,
} from "./harness.mjs";

agentImNetzRaum(import.meta.url);

const messung = (was, wert) => console.log(`Messung: ${was}: ${wert}`);
const sekunden = (ms) => `${(ms / 1000).toFixed(1)} s`;

// All traffic inside the namespace, including that to the service, stops and flows again.
function netz(an) {
  execFileSync("ip", ["link", "set", "lo", an ? "up" : "down"]);
}

// Kills every Chromium process this test started, by id, the way a crash or a killed browser
// ends: without closing anything first.
function toeteBrowser() {
  const eltern = new Map();
  for (const n of readdirSync("/proc").filter((n) => /^\d+$/.test(n)))
    try {
      // the parent is the second field after the name in parentheses
      const stat = readFileSync(`/proc/${n}/stat`, "utf8");
      eltern.set(Number(n), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // already gone
    }
  const kinder = (pid) => [...eltern].filter(([, p]) => p === pid).map(([k]) => k);
  const offen = [process.pid];
  const chromium = [];
  while (offen.length)
    for (const k of kinder(offen.pop())) {
      offen.push(k);
      try {
        if (/chrom/i.test(readFileSync(`/proc/${k}/comm`, "utf8"))) chromium.push(k);
      } catch {
        // already gone
      }
    }
  pruefe(chromium.length > 0, "kein Chromium-Prozess gefunden");
  for (const k of chromium)
    try {
      process.kill(k, "SIGKILL");
    } catch {
      // already gone
    }
}

const hinweise = (agent) => (agent.letzte ? agent.letzte.chat.filter((z) => z.von === "hinweis").map((z) => z.text) : []);

async function verbunden(agent, seite, was) {
  const a = await agent.warteAufAnsicht((a) => a.zustand === "aktiv" && a.code, was, 60000);
  await warteBis(async () => (await technik(seite, "t.verbindung === 'connected' && t.code")) === a.code, was + " (Seite)");
  return a;
}

test("Netz 12 s weg: getrennt, Tasten los, von selbst wieder aktiv; länger weg: Neu verbinden", async () => {
  const { agent, seite } = await starteSitzung();
  beimAufraeumen(() => netz(true));
  try {
    const erst = await verbunden(agent, seite, "aktiv");
    await warteBis(() => technik(seite, "t.steuern && t.kanaele.eingabe === 'open'"), "den offenen Eingabekanal");
    pruefe(await technik(seite, "t.sendeEingabe({ t: 'taste', code: 'ControlLeft', unten: true })"), "Taste gesendet");
    pruefe(await technik(seite, "t.sendeEingabe({ t: 'maus', knopf: 0, unten: true, x: 0.5, y: 0.5 })"), "Knopf gesendet");
    await warteBis(
      () => agent.eingaben.includes("taste ControlLeft true") && agent.eingaben.some((e) => e.startsWith("maus 0 true")),
      "die gedrückte Taste und den gedrückten Knopf",
    );
    const eingabenVorher = agent.eingaben.length;

    // 12 s without any traffic: ICE reports disconnected, and recovers once packets flow again.
    netz(false);
    const weg = Date.now();
    await agent.warteAufAnsicht((a) => a.zustand === "getrennt", "getrennt", 20000);
    const bisGetrennt = Date.now() - weg;
    const losgelassen = agent.eingaben.slice(eingabenVorher);
    pruefe(losgelassen.includes("loslassen"), "alles losgelassen bei getrennt: " + JSON.stringify(losgelassen));
    await schlafe(Math.max(0, 12000 - (Date.now() - weg)));
    netz(true);
    const da = Date.now();
    const wieder = await agent.warteAufAnsicht((a) => a.zustand === "aktiv", "aktiv nach 12 s ohne Netz", 30000);
    const bisAktiv = Date.now() - da;
    gleich(wieder.seit, erst.seit, "seit bleibt");
    gleich(wieder.code, erst.code, "dieselbe Verbindung");
    messung("12 s Schnitt, bis getrennt", sekunden(bisGetrennt));
    messung("12 s Schnitt, nach Rückkehr bis aktiv (von selbst)", sekunden(bisAktiv));

    // Longer than the failure time: the connection has failed for good; "Neu verbinden" helps.
    netz(false);
    const weg2 = Date.now();
    await agent.warteAufAnsicht((a) => a.zustand === "getrennt", "getrennt beim langen Schnitt", 20000);
    const bisGetrennt2 = Date.now() - weg2;
    await schlafe(Math.max(0, 35000 - (Date.now() - weg2)));
    netz(true);
    const da2 = Date.now();
    await schlafe(3000);
    messung("35 s Schnitt, bis getrennt", sekunden(bisGetrennt2));
    messung("35 s Schnitt, 3 s nach Rückkehr", agent.zustand);
    await technik(seite, "t.neuVerbinden()");
    const neu = await agent.warteAufAnsicht(
      (a) => a.zustand === "aktiv" && a.code && a.code !== erst.code,
      "aktiv nach Neu verbinden",
      60000,
    );
    messung("35 s Schnitt, nach Rückkehr bis aktiv (mit Neu verbinden)", sekunden(Date.now() - da2));
    gleich(neu.seit, erst.seit, "seit bleibt auch nach Neu verbinden");
    gleich(neu.chat.filter((z) => z.text === "Die Werkstatt ist verbunden.").length, 1, "nur ein Hinweis");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

// A stand-in for the service's address: forwards every connection to the real service, and can
// go away (listener closed, every connection cut) and come back on the same port, the way a
// restarted service keeps its address and its stored sessions.
async function starteRelais(zielPort) {
  const verbindungen = new Set();
  const r = { port: 0, abrufe: [] };
  const server = net.createServer((c) => {
    const u = net.connect(zielPort, "127.0.0.1");
    verbindungen.add(c).add(u);
    c.on("data", (d) => {
      if (d.toString("latin1").startsWith("GET /api/public/quenza/agent/signal")) r.abrufe.push(Date.now());
    });
    c.pipe(u).pipe(c);
    const zu = () => {
      c.destroy();
      u.destroy();
      verbindungen.delete(c);
      verbindungen.delete(u);
    };
    c.on("error", zu).on("close", zu);
    u.on("error", zu).on("close", zu);
  });
  const lausche = () => new Promise((ok, fehler) => server.once("error", fehler).listen(r.port, "127.0.0.1", ok));
  await lausche();
  r.port = server.address().port;
  r.stopp = () => {
    server.close();
    for (const v of verbindungen) v.destroy();
    verbindungen.clear();
  };
  r.start = lausche;
  beimAufraeumen(r.stopp);
  return r;
}

test("Dienst weg und wieder da: das Postfach wartet 1, 2, 4, 8, 15 s, die Sitzung bleibt aktiv", async () => {
  const w = await starteWerkstatt({ einladung: true });
  const dienstPort = Number(new URL(w.dienst).port);
  const relais = await starteRelais(dienstPort);
  const agent = starteAgent(w.kundenLink.replace(`:${dienstPort}/`, `:${relais.port}/`));
  const seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
  try {
    const erst = await verbunden(agent, seite, "aktiv");
    const ansichtenVorher = agent.ansichten.length;
    const logVorher = agent.log.length;
    relais.stopp();
    const weg = Date.now();
    // Long enough for the fifth failure, whose pause is the 15 s cap.
    await warteBis(() => agent.log.slice(logVorher).some((l) => l.includes("Neuer Versuch in 15 s")), "die Pause von 15 s", 30000);
    const wegDauer = Date.now() - weg;
    await relais.start();
    const da = Date.now();
    const abrufeVorher = relais.abrufe.length;
    await warteBis(() => relais.abrufe.length > abrufeVorher, "den nächsten Abruf des Postfachs", 30000);
    const bisAbruf = relais.abrufe[abrufeVorher] - da;
    const pausen = agent.log
      .slice(logVorher)
      .map((l) => /Postfach: .* Neuer Versuch in (\d+) s\./.exec(l))
      .filter(Boolean)
      .map((m) => Number(m[1]));
    messung("Dienst weg, Pausen des Postfachs", pausen.join(", ") + " s");
    messung("Dienst weg für", sekunden(wegDauer));
    messung("Dienst wieder da, bis zum nächsten Abruf", sekunden(bisAbruf));
    gleich(pausen.slice(0, 5), [1, 2, 4, 8, 15], "Pausen");
    gleich(
      agent.ansichten.slice(ansichtenVorher).filter((a) => a.zustand !== "aktiv").map((a) => a.zustand),
      [],
      "die Sitzung bleibt aktiv",
    );
    // The mailbox is read again: "Neu verbinden" reaches the customer's program through it.
    await technik(seite, "t.neuVerbinden()");
    await agent.warteAufAnsicht((a) => a.zustand === "aktiv" && a.code !== erst.code, "aktiv nach Neu verbinden", 60000);
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

const MB = 1000 * 1000;

test("Browser stirbt mitten in 50 MB (beide Richtungen), Downloads voll: klare Meldung, keine Teildatei, es geht weiter", async () => {
  const w = await starteWerkstatt({ einladung: true });
  let downloads;
  const agent = starteAgent(w.kundenLink, {
    env: { QUENZA_PRUEF_DATEI: "1", QUENZA_PRUEF_DATEI_GROESSE: String(50 * MB) },
    // The test platform's Downloads folder is a tmpfs of 24 MB, seen only by the program: room for
    // what is in flight when a browser dies after 2 MB, not for 50 MB.
    vorsatz: (home) => {
      downloads = path.join(home, "quenza-pruefmodus-downloads");
      mkdirSync(downloads);
      return ["unshare", "-m", "--", "sh", "-c", 'mount -t tmpfs -o size=24m quenza-voll "$0" && exec "$@"', downloads];
    },
  });
  const imAgenten = () => `/proc/${agent.prozess.pid}/root${downloads}`;
  const dateienDort = () => readdirSync(imAgenten()).sort();
  try {
    let seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
    await verbunden(agent, seite, "aktiv");
    pruefe(
      readFileSync(`/proc/${agent.prozess.pid}/mounts`, "utf8").includes("quenza-voll"),
      "der tmpfs im Agenten",
    );

    // 1. From the customer: the test driver offers its 50 MB test file a few seconds after "aktiv".
    const angebot = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.richtung === "zum-techniker" && u.status === "angeboten"),
      "das Angebot des Kunden",
      30000,
    );
    gleich(angebot.groesse >= 50 * MB, true, "Größe der Prüfdatei");
    pruefe(await technik(seite, `t.dateiAntwort(${angebot.id}, true)`), "angenommen");
    await warteBis(async () => (await technik(seite, `t.dateien.find((u) => u.id === ${angebot.id}).fortschritt`)) > 5 * MB, "5 MB beim Techniker", 60000);
    const hinweiseVorher = hinweise(agent).length;
    toeteBrowser();
    const tot1 = Date.now();
    const meldung1 = await warteBis(
      () => hinweise(agent).slice(hinweiseVorher).find((h) => h.includes("Quenza Prüfdatei.txt")),
      "die Meldung beim Kunden (Senden)",
      45000,
    );
    messung("Browser tot beim Senden, Meldung nach", `${sekunden(Date.now() - tot1)}: ${meldung1}`);
    pruefe(!agent.letzte.uebertragung, "keine Karte mehr");

    // 2. To the customer: the browser dies after 2 MB of 50 MB.
    seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
    await verbunden(agent, seite, "aktiv mit dem zweiten Browser");
    await technik(seite, `(t.sendeDatei("Groß.bin", new Uint8Array(${50 * MB})), true)`);
    await agent.warteAufAnsicht(
      (a) => a.uebertragung && a.uebertragung.richtung === "zum-kunden" && a.uebertragung.fertig > 2 * MB,
      "2 MB beim Kunden",
      60000,
    );
    const hinweiseVorher2 = hinweise(agent).length;
    toeteBrowser();
    const tot2 = Date.now();
    gleich(dateienDort(), ["Groß.bin.teil"], "die Teildatei beim Tod des Browsers");
    const teilGroesse = statSync(path.join(imAgenten(), "Groß.bin.teil")).size;
    const meldung2 = await warteBis(
      () => hinweise(agent).slice(hinweiseVorher2).find((h) => h.includes("Groß.bin")),
      "die Meldung beim Kunden (Empfangen)",
      45000,
    );
    messung("Browser tot beim Empfangen, Meldung nach", `${sekunden(Date.now() - tot2)}: ${meldung2}`);
    messung("Browser tot beim Empfangen, Teildatei beim Tod / danach", `${teilGroesse} Bytes / ${JSON.stringify(dateienDort())}`);
    gleich(meldung2, "Die Übertragung von „Groß.bin“ wurde unterbrochen.", "Meldung");
    gleich(dateienDort(), [], "keine Teildatei übrig");

    // 3. Downloads full: 50 MB into 24 MB.
    seite = await oeffneTechniker(await starteBrowser(), w.technikerLink);
    await verbunden(agent, seite, "aktiv mit dem dritten Browser");
    const voll = await technik(seite, `t.sendeDatei("Voll.bin", new Uint8Array(${50 * MB}))`);
    const vollUeb = voll.find((u) => u.name === "Voll.bin");
    messung("Downloads voll, beim Techniker", `${vollUeb.status}: ${vollUeb.meldung}`);
    gleich(vollUeb.status, "fehler", "Status beim Techniker");
    gleich(vollUeb.meldung, "Im Ordner Downloads ist nicht genug Platz frei.", "Meldung beim Techniker");
    const zeile = await warteBis(() => hinweise(agent).find((h) => h.includes("Voll.bin")), "die Meldung beim Kunden (voll)");
    const bisVoll = Math.max(...agent.ansichten.map((a) => (a.uebertragung && a.uebertragung.name === "Voll.bin" ? a.uebertragung.fertig || 0 : 0)));
    messung("Downloads voll, beim Kunden", `${zeile} (zuletzt gezeigt: ${bisVoll} Bytes)`);
    gleich(zeile, "„Voll.bin“ wurde nicht gespeichert. Im Ordner Downloads ist nicht genug Platz frei.", "Meldung beim Kunden");
    gleich(dateienDort(), [], "keine Teildatei übrig");

    // 4. The session goes on: a file each way.
    const klein = "Nach dem Fehler\n".repeat(20000);
    const danach = (await technik(seite, `t.sendeDatei("Danach.txt", ${JSON.stringify(klein)})`)).find((u) => u.name === "Danach.txt");
    gleich(danach.status, "fertig", "die nächste Datei zum Kunden: " + danach.meldung);
    gleich(readFileSync(path.join(imAgenten(), "Danach.txt"), "utf8"), klein, "Inhalt beim Kunden");
    const bekannt = (await technik(seite, "t.dateien")).map((u) => u.id);
    agent.aktion({ a: "datei-senden" });
    const zweites = await warteBis(
      async () =>
        (await technik(seite, "t.dateien")).find((u) => u.richtung === "zum-techniker" && u.status === "angeboten" && !bekannt.includes(u.id)),
      "das zweite Angebot des Kunden",
      30000,
    );
    pruefe(await technik(seite, `t.dateiAntwort(${zweites.id}, true)`), "angenommen");
    const fertig = await warteBis(
      async () => (await technik(seite, "t.dateien")).find((u) => u.id === zweites.id && ["fertig", "fehler", "abgebrochen"].includes(u.status)),
      "das Ende der nächsten Datei zum Techniker",
      120000,
    );
    gleich(fertig.status, "fertig", "die nächste Datei zum Techniker: " + fertig.meldung);
    gleich(fertig.fortschritt, zweites.groesse, "alle Bytes");
    gleich(agent.zustand, "aktiv", "die Sitzung läuft weiter");
  } catch (e) {
    wirfMitProtokoll(agent, e);
  }
});

// A stand-in service on a raw socket: every request gets what `antwort(socket)` writes.
async function starteUnsinn(antwort) {
  const offen = new Set();
  const server = net.createServer((c) => {
    offen.add(c);
    c.on("close", () => offen.delete(c)).on("error", () => {});
    let kopf = "";
    c.on("data", (d) => {
      if (kopf.includes("\r\n\r\n")) return;
      kopf += d.toString("latin1");
      if (kopf.includes("\r\n\r\n")) antwort(c);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  beimAufraeumen(() => {
    server.close();
    for (const c of offen) c.destroy();
  });
  return `http://127.0.0.1:${server.address().port}/quenza/${"k".repeat(32)}`;
}

test("Dienst antwortet Unsinn, 5 MB, ohne Ende: klare Fehler, kein Hängen, kein Wachsen", async () => {
  const kopf = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const faelle = [
    {
      name: "kein HTTP",
      antwort: (c) => c.end(Buffer.concat([Buffer.from("\x16\x03\x01 kein HTTP\r\n\r\n"), Buffer.alloc(4096)])),
      fehler: "Die Werkstatt ist gerade nicht erreichbar. Bitte prüfen Sie Ihre Internetverbindung. (",
    },
    { name: "HTML", antwort: (c) => c.end(kopf + "<html>Wartung</html>"), fehler: "Die Antwort der Werkstatt ist unlesbar." },
    {
      name: "5 MB",
      antwort: (c) => c.end(kopf + '{"zustand":"' + "x".repeat(5 * MB) + '"}'),
      fehler: "Die Antwort der Werkstatt ist unlesbar.",
    },
    {
      name: "ohne Ende",
      antwort: (c) => {
        const stueck = Buffer.alloc(65536, 0x20);
        c.write(kopf + '{"zustand":"');
        const weiter = () => {
          while (!c.destroyed && c.write(stueck));
          if (!c.destroyed) c.once("drain", weiter);
        };
        weiter();
      },
      fehler: "Die Antwort der Werkstatt ist unlesbar.",
    },
  ];
  for (const f of faelle) {
    const link = await starteUnsinn(f.antwort);
    const start = Date.now();
    const agent = starteAgent(link);
    const a = await agent.warteAufAnsicht((a) => a.zustand === "fehler", "den Fehler bei " + f.name, 30000);
    const spitze = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${agent.prozess.pid}/status`, "utf8"));
    messung(`Dienst: ${f.name}`, `${sekunden(Date.now() - start)}, Spitze ${spitze ? Math.round(spitze[1] / 1024) : "?"} MB: ${a.fehler}`);
    gleich(a.fehler.slice(0, f.fehler.length), f.fehler, f.name);
    await agent.stopp();
    pruefe(agent.prozess.exitCode === 0, `${f.name}: das Programm endet sauber (${agent.prozess.exitCode}, ${agent.prozess.signalCode})`);
  }
});

await lauf();
