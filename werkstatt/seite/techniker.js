// The technician's page: connection, picture, input and control of one remote session.
// Everything that comes from the customer's program or the service is shown as text, never as HTML.

import { ausSdp, sicherheitscode } from "./code.js";
import { Dateien } from "./datei.js";
import { liesBildNachricht, Maler } from "./kacheln.js";
import { startZustand, zeigeStart } from "./start.js";
import { Dienst, Verbindung } from "./verbindung.js";

const $ = (id) => document.getElementById(id);
const PING_MS = 3000;
const STATUS_MS = 2000;
const MAX_ZEILEN = 200;

const z = {
  geheimnis: "",
  sitzung: "",
  einwilligung: null,
  grund: "",
  beendet: false,
  nach: 0,
  steuern: false,
  hallo: null,
  rtt: null,
  zeiger: null,
  bildlage: null, // the customer's frames per second and the picture's delay in ms
  chat: [],
  hinweise: [],
  ablageVomKunden: "",
  hardware: null,
  hardwareFehler: "",
  fehler: "",
  endeGrund: "",
  eingaben: 0,
  unlesbar: 0,
  empfangen: { steuer: 0, veraltet: 0 }, // control messages on the current / an old connection
};

let dienst = null;
let verbindung = null;
const leinwand = $("leinwand");
// Benchmarks and tests follow painting, pointer reports and pongs through these events.
const ereignis = (art, daten) => window.dispatchEvent(new CustomEvent("technik", { detail: { art, ...daten } }));
const maler = new Maler(leinwand, (m) => {
  neuZeichnen();
  ereignis("gemalt", { nr: m.nr, start: m.empfangen.start, ende: m.empfangen.ende });
});
const dateien = new Dateien({
  sendeSteuer: (m) => sendeSteuer(m),
  kanal: () => verbindung && verbindung.kanaele.datei,
  melde: () => zeigeDateien(),
});

const warte = (ms) => new Promise((r) => setTimeout(r, ms));

function zeit() {
  const d = new Date();
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

function setzeText(id, text) {
  $(id).textContent = text;
}

function zeigeFehler(text) {
  z.fehler = text;
  const p = $("fehler");
  p.textContent = text;
  p.hidden = !text;
}

function zeile(von, text) {
  z.chat.push({ von, text: String(text), zeit: zeit() });
  if (z.chat.length > MAX_ZEILEN) z.chat.splice(0, z.chat.length - MAX_ZEILEN);
  const ol = $("chat");
  const li = document.createElement("li");
  const t = document.createElement("span");
  t.className = "zeit";
  t.textContent = zeit();
  const v = document.createElement("span");
  v.className = "von";
  v.textContent = { werkstatt: "Sie:", kunde: "Kunde:", hinweis: "Hinweis:" }[von] || von;
  const x = document.createElement("span");
  x.textContent = String(text);
  if (von === "hinweis") li.className = "hinweis";
  li.append(t, v, x);
  ol.append(li);
  while (ol.children.length > MAX_ZEILEN) ol.firstElementChild.remove();
  ol.scrollTop = ol.scrollHeight;
}

// --- session state from the service

const SITZUNG_TEXTE = {
  WARTET: "Warte auf den Kunden.",
  ABGELEHNT: "Der Kunde hat abgelehnt.",
  BEENDET: "Die Sitzung ist beendet.",
  ABGELAUFEN: "Die Einladung ist abgelaufen.",
};

function sitzungsText() {
  if (z.sitzung === "ANGEMELDET") {
    const e = z.einwilligung;
    if (e && e.erlaubt)
      return e.steuern ? "Der Kunde hat eingewilligt: Sehen und bedienen." : "Der Kunde hat eingewilligt: Nur sehen.";
    return "Der Kunde hat sich angemeldet.";
  }
  const t = SITZUNG_TEXTE[z.sitzung] || (z.sitzung ? z.sitzung : "Wird geladen …");
  return z.grund && z.sitzung !== "WARTET" && z.sitzung !== "ANGEMELDET" ? t + " " + z.grund : t;
}

function uebernehmeSitzung(s) {
  if (!s || typeof s !== "object") return;
  if (typeof s.zustand === "string") z.sitzung = s.zustand;
  if ("einwilligung" in s) z.einwilligung = s.einwilligung;
  if (typeof s.grund === "string") z.grund = s.grund;
  if (typeof s.werkstatt === "string" || typeof s.techniker === "string")
    setzeText("namen", [s.werkstatt, s.techniker].filter(Boolean).join(" · "));
  if (["BEENDET", "ABGELEHNT", "ABGELAUFEN"].includes(z.sitzung)) sitzungVorbei();
  else if (z.sitzung === "ANGEMELDET" && verbindung && !verbindung.pc) verbinde(false);
  neuZeichnen();
}

function sitzungVorbei() {
  if (z.beendet) return;
  z.beendet = true;
  dateien.verbindungWeg();
  z.steuern = false;
  if (verbindung) verbindung.schliesse();
  neuZeichnen();
}

// --- connection

async function verbinde(neu) {
  if (z.beendet || !verbindung) return;
  maler.zuruecksetzen();
  dateien.verbindungWeg();
  z.steuern = false;
  z.hallo = null;
  z.rtt = null;
  z.zeiger = null;
  try {
    await verbindung.verbinde(neu);
  } catch (e) {
    zeigeFehler("Die Verbindung ließ sich nicht aufbauen: " + e.message);
  }
}

function aktuell(kanal) {
  return verbindung && Object.values(verbindung.kanaele).includes(kanal);
}

function melde(art, x) {
  if (art === "fehler") zeigeFehler(x);
  if (art === "kanal") bindeKanal(x.label, x.kanal);
  neuZeichnen();
}

function bindeKanal(label, k) {
  if (label === "steuer") {
    k.onmessage = (e) => {
      if (!aktuell(k)) return void z.empfangen.veraltet++;
      z.empfangen.steuer++;
      steuerNachricht(e.data);
    };
    k.onopen = () => aktuell(k) && ping();
    k.onclose = () => {
      if (!aktuell(k)) return;
      z.steuern = false;
      neuZeichnen();
    };
  } else if (label === "datei") {
    k.onmessage = (e) => {
      if (aktuell(k) && e.data instanceof ArrayBuffer) dateien.rahmen(e.data);
    };
  } else if (label === "bild") {
    k.onmessage = (e) => {
      if (aktuell(k) && e.data instanceof ArrayBuffer) maler.nachricht(e.data);
    };
  }
}

function sendeSteuer(obj) {
  const k = verbindung && verbindung.kanaele.steuer;
  if (!k || k.readyState !== "open") return false;
  k.send(JSON.stringify(obj));
  return true;
}

function ping() {
  sendeSteuer({ t: "ping", ts: performance.now() });
}

function text(v) {
  return typeof v === "string" ? v : "";
}

function steuerNachricht(daten) {
  let m;
  try {
    m = JSON.parse(typeof daten === "string" ? daten : new TextDecoder().decode(daten));
  } catch {
    z.unlesbar++;
    return;
  }
  if (!m || typeof m !== "object" || typeof m.t !== "string") return void z.unlesbar++;
  switch (m.t) {
    case "hallo":
      z.hallo = m;
      z.steuern = m.steuern === true;
      zeigeBildschirme();
      break;
    case "pong":
      if (typeof m.ts === "number" && m.ts > 0) {
        z.rtt = Math.max(0, performance.now() - m.ts);
        ereignis("pong", { rtt: z.rtt });
      }
      break;
    case "chat":
      if (text(m.text)) zeile("kunde", m.text);
      break;
    case "zwischenablage":
      z.ablageVomKunden = text(m.text);
      $("ablagevon").value = z.ablageVomKunden;
      zeile("hinweis", "Der Kunde hat seine Zwischenablage geschickt.");
      break;
    case "steuerung":
      z.steuern = m.erlaubt === true;
      zeile("hinweis", z.steuern ? "Der Kunde erlaubt die Steuerung." : "Der Kunde erlaubt nur noch das Zusehen.");
      break;
    case "hardware":
      z.hardware = m.bericht ?? null;
      z.hardwareFehler = "";
      $("bericht").textContent = JSON.stringify(m.bericht, null, 2);
      zeile("hinweis", "Der Hardwarebericht ist da.");
      break;
    case "hardware-fehler":
      z.hardwareFehler = text(m.text);
      $("bericht").textContent = z.hardwareFehler;
      zeile("hinweis", z.hardwareFehler);
      break;
    case "hinweis":
      z.hinweise.push(text(m.text));
      zeile("hinweis", text(m.text));
      break;
    case "zeiger":
      if (Number.isFinite(m.x) && Number.isFinite(m.y)) z.zeiger = { x: m.x, y: m.y };
      break;
    case "bildlage":
      if (Number.isFinite(m.bilder) && Number.isFinite(m.verzug) && m.bilder >= 0 && m.verzug >= 0)
        z.bildlage = { bilder: m.bilder, verzug: m.verzug };
      break;
    case "ende":
      z.endeGrund = text(m.grund);
      zeile("hinweis", "Der Kunde hat die Sitzung beendet." + (z.endeGrund ? " " + z.endeGrund : ""));
      sitzungVorbei();
      break;
    default:
      if (m.t.startsWith("datei-")) {
        if (m.t === "datei-angebot") zeile("hinweis", `Der Kunde möchte Ihnen „${text(m.name)}“ schicken.`);
        dateien.steuer(m);
      }
  }
  neuZeichnen();
  if (m.t === "zeiger" && z.zeiger) ereignis("zeiger", z.zeiger);
}

function zeigeBildschirme() {
  const s = $("bildschirme");
  s.replaceChildren();
  const liste = Array.isArray(z.hallo?.bildschirme) ? z.hallo.bildschirme : [];
  for (const b of liste) {
    if (!b || typeof b !== "object") continue;
    const o = document.createElement("option");
    o.value = text(b.id);
    o.textContent = `${text(b.name) || text(b.id)} (${Number(b.breite) || 0}×${Number(b.hoehe) || 0})`;
    o.selected = o.value === z.hallo.bildschirm;
    s.append(o);
  }
}

// --- files

const DATEI_STATUS = {
  angeboten: "wartet auf Antwort",
  empfange: "wird empfangen",
  sende: "wird gesendet",
  pruefe: "wird geprüft",
  fertig: "fertig",
  abgelehnt: "abgelehnt",
  abgebrochen: "abgebrochen",
  fehler: "fehlgeschlagen",
};

function knopf(beschriftung, f) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = beschriftung;
  b.onclick = f;
  return b;
}

function zeigeDateien() {
  const ul = $("dateiliste");
  ul.replaceChildren();
  for (const u of dateien.liste) {
    const li = document.createElement("li");
    const kopf = document.createElement("div");
    kopf.textContent = `${u.richtung === "zum-kunden" ? "→ an den Kunden" : "← vom Kunden"}: „${u.name}“ (${u.groesse} Bytes)`;
    const stand = document.createElement("div");
    const weit = u.richtung === "zum-kunden" ? u.gesendet : u.erhalten;
    const prozent = u.groesse > 0 ? Math.floor((100 * weit) / u.groesse) : 100;
    stand.textContent = (DATEI_STATUS[u.status] || u.status) + (u.status === "sende" || u.status === "empfange" ? ` – ${prozent} %` : "") + (u.meldung ? " – " + u.meldung : "");
    li.append(kopf, stand);
    if (u.richtung === "zum-techniker" && u.status === "angeboten" && !u.vorbei)
      li.append(knopf("Annehmen", () => dateien.antworte(u.id, true)), knopf("Ablehnen", () => dateien.antworte(u.id, false)));
    else if (!u.vorbei) li.append(knopf("Abbrechen", () => dateien.abbrechen(u.id)));
    if (u.url) {
      const a = document.createElement("a");
      a.href = u.url;
      a.download = u.name;
      a.textContent = "Speichern";
      li.append(a);
    }
    ul.append(li);
  }
}

$("dateiform").addEventListener("submit", (e) => {
  e.preventDefault();
  const f = $("dateiwahl").files[0];
  if (f) dateien.sende(f);
  $("dateiwahl").value = "";
});

// --- input: fractions of the streamed picture, only while the customer allows control

function sendeEingabe(obj) {
  if (!z.steuern) return false;
  const k = verbindung && verbindung.kanaele.eingabe;
  if (!k || k.readyState !== "open") return false;
  k.send(JSON.stringify(obj));
  z.eingaben++;
  return true;
}

// The canvas is scaled with object-fit: contain, so the picture sits inside a letterbox.
function bildRechteck() {
  const r = leinwand.getBoundingClientRect();
  const cw = leinwand.width;
  const ch = leinwand.height;
  if (!cw || !ch || !r.width || !r.height) return null;
  const s = Math.min(r.width / cw, r.height / ch);
  const w = cw * s;
  const h = ch * s;
  return { links: r.left + (r.width - w) / 2, oben: r.top + (r.height - h) / 2, w, h, r };
}

function bruch(e) {
  const b = bildRechteck();
  if (!b) return null;
  const klemme = (v) => Math.min(1, Math.max(0, v));
  return { x: klemme((e.clientX - b.links) / b.w), y: klemme((e.clientY - b.oben) / b.h) };
}

let gedrueckt = 0;

leinwand.addEventListener("contextmenu", (e) => e.preventDefault());
leinwand.addEventListener("mousedown", (e) => {
  leinwand.focus();
  e.preventDefault();
  const p = bruch(e);
  if (!p || e.button > 2) return;
  gedrueckt |= 1 << e.button;
  sendeEingabe({ t: "maus", knopf: e.button, unten: true, x: p.x, y: p.y });
});
// Released outside the picture too, so no button stays held on the customer's computer.
window.addEventListener("mouseup", (e) => {
  if (!(gedrueckt & (1 << e.button))) return;
  gedrueckt &= ~(1 << e.button);
  const p = bruch(e);
  if (p) sendeEingabe({ t: "maus", knopf: e.button, unten: false, x: p.x, y: p.y });
});
leinwand.addEventListener("mousemove", (e) => {
  const p = bruch(e);
  if (p) sendeEingabe({ t: "bewegen", x: p.x, y: p.y });
});
leinwand.addEventListener(
  "wheel",
  (e) => {
    e.preventDefault();
    const f = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? leinwand.getBoundingClientRect().height : 1;
    sendeEingabe({ t: "rad", dx: e.deltaX * f, dy: e.deltaY * f });
  },
  { passive: false },
);
leinwand.addEventListener("keydown", (e) => {
  // Ctrl/Cmd+V pastes the technician's text instead (see "paste").
  if ((e.ctrlKey || e.metaKey) && e.code === "KeyV") return;
  e.preventDefault();
  if (e.code) sendeEingabe({ t: "taste", code: e.code, unten: true });
});
leinwand.addEventListener("keyup", (e) => {
  e.preventDefault();
  if (e.code) sendeEingabe({ t: "taste", code: e.code, unten: false });
});
leinwand.addEventListener("paste", (e) => {
  e.preventDefault();
  const t = e.clipboardData ? e.clipboardData.getData("text/plain") : "";
  if (t) sendeEingabe({ t: "text", text: t });
});
const loslassen = () => {
  gedrueckt = 0;
  sendeEingabe({ t: "loslassen" });
};
leinwand.addEventListener("blur", loslassen);
window.addEventListener("blur", loslassen);

// --- drawing the page

let zeichnenGeplant = false;
function neuZeichnen() {
  if (zeichnenGeplant) return;
  zeichnenGeplant = true;
  requestAnimationFrame(() => {
    zeichnenGeplant = false;
    zeichne();
  });
}

const VERBINDUNG_TEXTE = {
  neu: "Wird aufgebaut …",
  connecting: "Verbinde …",
  connected: "Verbunden",
  disconnected: "Unterbrochen",
  failed: "Fehlgeschlagen",
  closed: "Geschlossen",
  geschlossen: "Getrennt",
};

function zeichne() {
  // Measured before the texts below change: read after them, it forces a layout on every frame.
  const b = bildRechteck();
  setzeText("sitzung", sitzungsText());
  const v = verbindung;
  setzeText("verbindung", v && v.pc ? VERBINDUNG_TEXTE[v.zustand] || v.zustand : z.beendet ? "Beendet" : "–");
  setzeText("weg", v && v.weg ? (v.weg === "relais" ? "über Relais" : "direkt") : "–");
  setzeText("code", v && v.code ? v.code : "–");
  setzeText("rtt", z.rtt === null ? "–" : Math.round(z.rtt) + " ms");
  const st = $("steuerung");
  st.textContent = z.steuern ? "Steuerung erlaubt" : "Nur ansehen";
  st.classList.toggle("an", z.steuern);
  // The customer's program takes clipboard text only while it allows control.
  for (const id of ["cmdtab", "cmdleer", "tipptext", "ablagesenden"]) $(id).disabled = !z.steuern;
  $("neu").disabled = z.beendet || z.sitzung !== "ANGEMELDET";
  $("ende").disabled = z.beendet;
  const h = z.hallo;
  setzeText("rechner", h ? `${text(h.rechner)} – ${text(h.system)} – Quenza ${text(h.version)}` : "");
  const lage = z.bildlage
    ? `, ${Math.round(z.bildlage.bilder)} Bilder/s, Verzögerung ${Math.round(z.bildlage.verzug)} ms`
    : "";
  setzeText("bildinfo", maler.bilder ? `${maler.breite}×${maler.hoehe}, Bild ${maler.nr}${lage}` : "");
  $("leer").hidden = maler.bilder > 0;
  const zg = $("zeiger");
  if (z.zeiger && b && maler.bilder > 0) {
    zg.hidden = false;
    zg.style.left = b.links - b.r.left + z.zeiger.x * b.w + "px";
    zg.style.top = b.oben - b.r.top + z.zeiger.y * b.h + "px";
  } else zg.hidden = true;
}
// The stage also changes size when the texts around it wrap differently; the pointer mark follows.
new ResizeObserver(neuZeichnen).observe(leinwand);

// --- controls

function sendeChat(t) {
  const s = String(t).trim();
  if (!s) return false;
  if (!sendeSteuer({ t: "chat", text: s })) return false;
  zeile("werkstatt", s);
  return true;
}

$("chatform").addEventListener("submit", (e) => {
  e.preventDefault();
  if (sendeChat($("chattext").value)) $("chattext").value = "";
});
$("tippen").addEventListener("submit", (e) => {
  e.preventDefault();
  const t = $("tipptext").value;
  if (t && sendeEingabe({ t: "text", text: t })) $("tipptext").value = "";
});
$("cmdtab").onclick = () => sendeEingabe({ t: "kombination", name: "cmd-tab" });
$("cmdleer").onclick = () => sendeEingabe({ t: "kombination", name: "cmd-leertaste" });
$("qualitaet").onchange = (e) => sendeSteuer({ t: "qualitaet", stufe: e.target.value });
$("bildschirme").onchange = (e) => sendeSteuer({ t: "bildschirm", id: e.target.value });
$("vollbild").onclick = () => sendeSteuer({ t: "vollbild" });
$("hardware").onclick = () => {
  if (sendeSteuer({ t: "hardware-start" })) $("bericht").textContent = "Warte auf die Zustimmung des Kunden …";
};
$("ablagesenden").onclick = () => {
  const t = $("ablagean").value;
  if (t && z.steuern && sendeSteuer({ t: "zwischenablage", text: t })) zeile("hinweis", "Text an die Zwischenablage des Kunden geschickt.");
};
$("kopieren").onclick = async () => {
  try {
    await navigator.clipboard.writeText(z.ablageVomKunden);
  } catch {
    $("ablagevon").select();
  }
};
$("neu").onclick = () => verbinde(true);
$("ende").onclick = () => beende();

async function beende() {
  sendeSteuer({ t: "ende" });
  // Give the message a moment to leave before the connection goes.
  const k = verbindung && verbindung.kanaele.steuer;
  for (let i = 0; i < 20 && k && k.readyState === "open" && k.bufferedAmount > 0; i++) await warte(25);
  if (dienst) await dienst.beende().catch(() => {});
  z.sitzung = "BEENDET";
  zeile("hinweis", "Sie haben die Sitzung beendet.");
  sitzungVorbei();
}

// --- mailbox and service status

async function postfach() {
  while (!z.beendet) {
    let r;
    try {
      r = await dienst.hole(z.nach);
    } catch {
      await warte(2000);
      continue;
    }
    if (!r.ok || !r.daten) {
      if (r.status === 401) return zeigeFehler("Dieser Technikerlink ist ungültig.");
      await warte(2000);
      continue;
    }
    const p = r.daten;
    const liste = Array.isArray(p.nachrichten) ? p.nachrichten : [];
    for (const n of liste) {
      if (!Number.isFinite(n?.seq) || n.seq <= z.nach) continue;
      z.nach = n.seq;
      await verbindung.nachricht(n);
    }
    uebernehmeSitzung({ zustand: p.sitzung, einwilligung: p.einwilligung });
    if (p.zustand && p.zustand !== "OFFEN") sitzungVorbei();
  }
}

async function status() {
  while (!z.beendet) {
    try {
      const r = await dienst.sitzung();
      if (r.ok) uebernehmeSitzung(r.daten);
    } catch {
      // the next round tries again
    }
    await warte(STATUS_MS);
  }
}

async function start() {
  // The page loads once per session: a new fragment (a link opened in this tab) starts anew.
  window.addEventListener("hashchange", () => location.reload());
  try {
    z.geheimnis = decodeURIComponent(location.hash.slice(1));
  } catch {
    z.geheimnis = "";
  }
  // Without a technician's secret this is the workshop's start view.
  if (!location.hash.slice(1)) return zeigeStart();
  if (!z.geheimnis) {
    zeigeFehler("Dieser Technikerlink ist ungültig.");
    return;
  }
  dienst = new Dienst(z.geheimnis);
  let r;
  try {
    r = await dienst.sitzung();
  } catch {
    zeigeFehler("Der Werkstatt-Dienst ist nicht erreichbar.");
    return;
  }
  if (!r.ok) {
    zeigeFehler(r.status === 401 ? "Dieser Technikerlink ist ungültig." : text(r.daten?.error) || "Der Werkstatt-Dienst antwortet nicht richtig.");
    return;
  }
  verbindung = new Verbindung(dienst, r.daten.iceServers, melde);
  // Messages already in the mailbox belong to an earlier visit of this page.
  if (Number.isSafeInteger(r.daten?.zuletzt) && r.daten.zuletzt > 0) z.nach = r.daten.zuletzt;
  uebernehmeSitzung(r.daten);
  postfach();
  status();
  setInterval(() => {
    ping();
    neuZeichnen();
  }, PING_MS);
}

// Read-only state and a few actions for automated tests.
window.technik = Object.freeze({
  get geheimnis() { return z.geheimnis; },
  get sitzung() { return z.sitzung; },
  get einwilligung() { return z.einwilligung; },
  get beendet() { return z.beendet; },
  get verbindung() { return verbindung && verbindung.pc ? verbindung.zustand : "keine"; },
  get weg() { return verbindung ? verbindung.weg : ""; },
  get code() { return verbindung ? verbindung.code : ""; },
  get kanaele() {
    const k = verbindung ? verbindung.kanaele : {};
    return Object.fromEntries(Object.entries(k).map(([l, c]) => [l, c.readyState]));
  },
  get bilder() { return maler.bilder; },
  get bytes() { return maler.bytes; },
  get verworfen() { return maler.verworfen; },
  get breite() { return maler.breite; },
  get hoehe() { return maler.hoehe; },
  get nr() { return maler.nr; },
  get verlauf() { return maler.verlauf.map((b) => ({ ...b })); },
  // The painted picture's pixels of a rectangle of the frame, row by row, as [r, g, b].
  pixel: (x, y, b = 1, h = 1) => {
    const d = leinwand.getContext("2d").getImageData(x, y, b, h).data;
    const aus = [];
    for (let i = 0; i < d.length; i += 4) aus.push([d[i], d[i + 1], d[i + 2]]);
    return aus;
  },
  get chat() { return z.chat.map((r) => ({ ...r })); },
  get hinweise() { return [...z.hinweise]; },
  get rtt() { return z.rtt; },
  get steuern() { return z.steuern; },
  get hallo() { return z.hallo ? structuredClone(z.hallo) : null; },
  get zeiger() { return z.zeiger ? { ...z.zeiger } : null; },
  get bildlage() { return z.bildlage ? { ...z.bildlage } : null; },
  get zwischenablage() { return z.ablageVomKunden; },
  get hardware() { return z.hardware ? structuredClone(z.hardware) : null; },
  get hardwareFehler() { return z.hardwareFehler; },
  get endeGrund() { return z.endeGrund; },
  get fehler() { return z.fehler; },
  get empfangen() { return { ...z.empfangen, unlesbar: z.unlesbar }; },
  get eingaben() { return z.eingaben; },
  get dateien() { return dateien.zustand(); },
  get lokaleSdp() { return verbindung?.pc?.localDescription?.sdp || ""; },
  get ferneSdp() { return verbindung?.pc?.remoteDescription?.sdp || ""; },
  sendeChat,
  sendeSteuer,
  sendeEingabe,
  // Sends on a channel as it is, past the page's own checks: what a misbehaving page could do.
  roh: (label, text) => {
    const k = verbindung && verbindung.kanaele[label];
    if (!k || k.readyState !== "open") return false;
    k.send(text);
    return true;
  },
  ping,
  setzeQualitaet: (stufe) => {
    $("qualitaet").value = stufe;
    return sendeSteuer({ t: "qualitaet", stufe });
  },
  waehleBildschirm: (id) => sendeSteuer({ t: "bildschirm", id }),
  vollbild: () => sendeSteuer({ t: "vollbild" }),
  hardwareStart: () => sendeSteuer({ t: "hardware-start" }),
  sendeZwischenablage: (t) => sendeSteuer({ t: "zwischenablage", text: String(t) }),
  neuVerbinden: () => verbinde(true),
  sendeDatei: (name, inhalt) => dateien.sende(new Blob([inhalt]), name).then(() => dateien.zustand()),
  dateiAntwort: (id, ok) => dateien.antworte(id, ok),
  dateiAbbrechen: (id) => dateien.abbrechen(id),
  dateiText: (id) => dateien.liste.find((u) => u.id === id && u.blob)?.blob.text() ?? null,
  ende: () => beende(),
  sicherheitscode,
  ausSdp,
  liesBildNachricht,
  Maler,
  start: startZustand,
});

start();
