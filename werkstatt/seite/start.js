// The start view of the technician's page: the workshop signs in with the service's own key,
// creates invitations, copies the customer's link and opens its sessions.
// The key stays in this tab's session storage and travels only in the Authorization header.

const $ = (id) => document.getElementById(id);
const SPEICHER = "quenza-werkstattschluessel";
const LISTE_MS = 2000;
const OFFEN = ["WARTET", "ANGEMELDET"];

const z = { schluessel: "", sitzungen: [], link: "", fehler: "", kopiert: "", angemeldet: false };
let takt = null;

function text(v) {
  return typeof v === "string" ? v : "";
}

function zeigeFehler(t) {
  z.fehler = t;
  const p = $("startfehler");
  p.textContent = t;
  p.hidden = !t;
}

async function anfrage(pfad, { methode = "GET", daten } = {}) {
  const init = { method: methode, headers: { Authorization: "Bearer " + z.schluessel }, cache: "no-store" };
  if (daten !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(daten);
  }
  const r = await fetch(pfad, init);
  let j = null;
  try {
    j = await r.json();
  } catch {
    j = null;
  }
  return { status: r.status, ok: r.ok, daten: j };
}

function standText(s) {
  switch (s.zustand) {
    case "WARTET":
      return "Wartet auf den Kunden";
    case "ANGEMELDET":
      if (s.einwilligung && s.einwilligung.erlaubt)
        return s.einwilligung.steuern ? "Läuft: Sehen und bedienen" : "Läuft: Nur sehen";
      return "Kunde hat sich angemeldet";
    case "ABGELEHNT":
      return "Abgelehnt";
    case "BEENDET":
      return "Beendet";
    case "ABGELAUFEN":
      return "Abgelaufen";
    default:
      return text(s.zustand);
  }
}

function zeitText(rfc) {
  const d = new Date(text(rfc));
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString("de-DE", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// Only links of this service are offered: the list comes from it, but an address is an address.
function eigenerLink(l) {
  try {
    const u = new URL(text(l), location.href);
    return u.origin === location.origin && u.pathname === "/techniker/" && u.hash.length > 1 ? u.href : "";
  } catch {
    return "";
  }
}

function zelle(tr, inhalt) {
  const td = document.createElement("td");
  if (inhalt instanceof Node) td.append(inhalt);
  else td.textContent = inhalt;
  tr.append(td);
}

function zeichneListe(tbody, sitzungen) {
  const zeilen = sitzungen.map((s) => {
    const tr = document.createElement("tr");
    zelle(tr, zeitText(s.erstellt));
    zelle(tr, text(s.werkstatt));
    zelle(tr, text(s.techniker));
    zelle(tr, text(s.zweck));
    zelle(tr, standText(s) + (s.grund && !OFFEN.includes(s.zustand) ? " – " + text(s.grund) : ""));
    const link = eigenerLink(s.technikerLink);
    const a = document.createElement("a");
    a.textContent = "Öffnen";
    a.className = "oeffnen";
    if (link) {
      a.href = link;
      a.target = "_blank";
      a.rel = "noopener noreferrer";
    }
    zelle(tr, a);
    return tr;
  });
  tbody.replaceChildren(...zeilen);
}

function zeichne() {
  $("anmeldung").hidden = z.angemeldet;
  $("verwaltung").hidden = !z.angemeldet;
  $("abmelden").hidden = !z.angemeldet;
  const offen = z.sitzungen.filter((s) => OFFEN.includes(s.zustand));
  const vorbei = z.sitzungen.filter((s) => !OFFEN.includes(s.zustand));
  zeichneListe($("offeneliste").tBodies[0], offen);
  zeichneListe($("beendeteliste").tBodies[0], vorbei);
  $("offeneliste").hidden = offen.length === 0;
  $("beendeteliste").hidden = vorbei.length === 0;
  $("keineoffenen").hidden = offen.length > 0;
  $("keinebeendeten").hidden = vorbei.length > 0;
  $("neueeinladung").hidden = !z.link;
  $("kundenlink").value = z.link;
  $("kopiert").textContent = z.kopiert;
}

function abmelden(grund = "") {
  z.schluessel = "";
  z.angemeldet = false;
  z.sitzungen = [];
  z.link = "";
  z.kopiert = "";
  sessionStorage.removeItem(SPEICHER);
  clearInterval(takt);
  takt = null;
  zeigeFehler(grund);
  zeichne();
}

// Reads the list; true when the key was accepted.
async function ladeListe() {
  let r;
  try {
    r = await anfrage("/api/werkstatt/einladungen");
  } catch {
    zeigeFehler("Der Werkstatt-Dienst ist nicht erreichbar.");
    return z.angemeldet;
  }
  if (r.status === 401) {
    abmelden("Der Werkstattschlüssel stimmt nicht.");
    return false;
  }
  if (!r.ok || !Array.isArray(r.daten?.sitzungen)) {
    zeigeFehler(text(r.daten?.error) || "Der Werkstatt-Dienst antwortet nicht richtig.");
    return z.angemeldet;
  }
  if (z.fehler === "Der Werkstatt-Dienst ist nicht erreichbar.") zeigeFehler("");
  z.sitzungen = r.daten.sitzungen.filter((s) => s && typeof s === "object");
  zeichne();
  return true;
}

async function anmelden(schluessel) {
  z.schluessel = schluessel.trim();
  if (!z.schluessel) return;
  zeigeFehler("");
  if (!(await ladeListe())) return;
  z.angemeldet = true;
  sessionStorage.setItem(SPEICHER, z.schluessel);
  $("werkstattschluessel").value = "";
  zeichne();
  if (!takt) takt = setInterval(ladeListe, LISTE_MS);
}

async function einladen() {
  const daten = {
    werkstatt: $("e-werkstatt").value.trim(),
    techniker: $("e-techniker").value.trim(),
    zweck: $("e-zweck").value.trim(),
  };
  let r;
  try {
    r = await anfrage("/api/werkstatt/einladungen", { methode: "POST", daten });
  } catch {
    return zeigeFehler("Der Werkstatt-Dienst ist nicht erreichbar.");
  }
  if (r.status === 401) return abmelden("Der Werkstattschlüssel stimmt nicht.");
  if (!r.ok || !r.daten) return zeigeFehler(text(r.daten?.error) || "Die Einladung ließ sich nicht anlegen.");
  zeigeFehler("");
  z.link = text(r.daten.kundenLink);
  z.kopiert = "";
  const oeffnen = $("neueoeffnen");
  const link = eigenerLink(r.daten.technikerLink);
  if (link) oeffnen.href = link;
  else oeffnen.removeAttribute("href");
  $("e-zweck").value = "";
  zeichne();
  await ladeListe();
}

async function kopiere() {
  const feld = $("kundenlink");
  let ok = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(z.link);
      ok = true;
    }
  } catch {
    ok = false;
  }
  if (!ok) {
    // Pages served without a secure context have no clipboard API.
    feld.focus();
    feld.select();
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
  }
  z.kopiert = ok ? "Link kopiert." : "Bitte den markierten Link mit Strg+C kopieren.";
  if (!ok) {
    feld.focus();
    feld.select();
  }
  zeichne();
}

export function zeigeStart() {
  document.title = "Quenza – Einladungen";
  for (const el of document.querySelectorAll("body > header, body > main")) el.hidden = true;
  $("start").hidden = false;
  $("anmeldung").addEventListener("submit", (e) => {
    e.preventDefault();
    anmelden($("werkstattschluessel").value);
  });
  $("einladungform").addEventListener("submit", (e) => {
    e.preventDefault();
    einladen();
  });
  $("linkkopieren").addEventListener("click", kopiere);
  $("kundenlink").addEventListener("focus", (e) => e.target.select());
  $("abmelden").addEventListener("click", () => abmelden());
  zeichne();
  const gemerkt = sessionStorage.getItem(SPEICHER);
  if (gemerkt) anmelden(gemerkt);
  else $("werkstattschluessel").focus();
}

// Read-only state for automated tests; never the key itself.
export const startZustand = Object.freeze({
  get angemeldet() { return z.angemeldet; },
  get sitzungen() { return structuredClone(z.sitzungen); },
  get link() { return z.link; },
  get fehler() { return z.fehler; },
  get kopiert() { return z.kopiert; },
});
