// Files in both directions: control messages on "steuer", contents as frames on "datei"
// (kind 0x11, transfer number big-endian, up to 64 KiB of payload).
import { Pruefsumme } from "./pruefsumme.js";

const ART = 0x11;
const NUTZLAST = 65536;
export const GROESSTE = 2147483648;
const PUFFER_VOLL = 4 * 1024 * 1024;
const PUFFER_NIEDRIG = 1024 * 1024;
const ENDE_FRIST_MS = 30000;
// A file is read this much at a time; received bytes go into a Blob after this many, which the
// browser may keep on disk. Neither direction holds a whole file in the page's memory.
export const LESEN = 4 * 1024 * 1024;
export const SAMMELN = 8 * 1024 * 1024;
// Received bytes are copied into a buffer of this size, which then moves to the hashing worker
// without a copy (cloning the frames themselves cost as much as hashing them here).
const PRUEFEN = 1024 * 1024;
// The list is drawn again at most this often while bytes flow.
const FORTSCHRITT_MS = 150;

export function rahmen(id, daten) {
  const m = new Uint8Array(5 + daten.length);
  const v = new DataView(m.buffer);
  v.setUint8(0, ART);
  v.setUint32(1, id, false);
  m.set(daten, 5);
  return m.buffer;
}

export function liesRahmen(puffer) {
  if (!(puffer instanceof ArrayBuffer) || puffer.byteLength < 5 || puffer.byteLength > 5 + NUTZLAST) return null;
  const v = new DataView(puffer);
  if (v.getUint8(0) !== ART) return null;
  return { id: v.getUint32(1, false), daten: new Uint8Array(puffer, 5) };
}

// Waits until at most `grenze` bytes wait in the channel's send buffer; false when the transfer
// ended or the channel closed meanwhile.
async function platz(k, u, grenze) {
  while (!u.vorbei && k.readyState === "open" && k.bufferedAmount > grenze) {
    k.bufferedAmountLowThreshold = grenze ? PUFFER_NIEDRIG : 0;
    await new Promise((r) => {
      const weiter = () => {
        clearTimeout(t);
        k.removeEventListener("bufferedamountlow", weiter);
        r();
      };
      const t = setTimeout(weiter, 50);
      k.addEventListener("bufferedamountlow", weiter);
    });
  }
  return !u.vorbei && k.readyState === "open";
}

// The pieces of a File or Blob, at most `groesse` bytes each, in order. The next piece is read
// while the caller works on the current one, so at most two are in memory.
export async function* stuecke(datei, groesse = LESEN) {
  const lies = (ab) => {
    const p = datei.slice(ab, Math.min(ab + groesse, datei.size)).arrayBuffer();
    p.catch(() => {}); // a piece nobody awaits any more must not report its failure
    return p;
  };
  let laufend = datei.size > 0 ? lies(0) : null;
  for (let ab = 0; laufend; ) {
    const puffer = await laufend;
    ab += groesse;
    laufend = ab < datei.size ? lies(ab) : null;
    yield new Uint8Array(puffer);
  }
}

const nr = (v) => (Number.isInteger(v) && v >= 0 && v <= 0xffffffff ? v : null);
const text = (v) => (typeof v === "string" ? v : "");

// One record per transfer, in `liste`; `melde()` is called after every change.
export class Dateien {
  constructor({ sendeSteuer, kanal, melde }) {
    this.sendeSteuer = sendeSteuer;
    this.kanal = kanal;
    this.melde = melde || (() => {});
    this.liste = [];
    this.naechste = 1; // ours are odd, the customer's are even
    this.gemeldet = 0;
  }

  // Progress is drawn at most every FORTSCHRITT_MS; the records are always up to date.
  fortschritt() {
    const jetzt = performance.now();
    if (jetzt - this.gemeldet < FORTSCHRITT_MS) return;
    this.gemeldet = jetzt;
    this.melde();
  }

  finde(id, richtung) {
    return this.liste.find((u) => u.id === id && u.richtung === richtung && !u.vorbei);
  }

  ende(u, status, meldung) {
    u.vorbei = true;
    u.status = status;
    u.meldung = meldung || "";
    if (u.teile) {
      u.teile = [];
      u.gesammelt = [];
      u.zuPruefen = null;
    }
    if (u.pruefsumme) u.pruefsumme.beende();
    clearTimeout(u.frist);
    if (u.warte) u.warte({ ok: false, grund: u.meldung });
    this.melde();
  }

  // A control message whose type begins with "datei-".
  steuer(m) {
    const id = nr(m.id);
    if (id === null) return;
    if (m.t === "datei-angebot") {
      if (m.richtung && m.richtung !== "zum-techniker") return;
      const groesse = Number.isSafeInteger(m.groesse) && m.groesse >= 0 ? m.groesse : -1;
      const u = { id, richtung: "zum-techniker", name: text(m.name) || "datei", groesse, erhalten: 0, teile: [], teilBytes: 0, gesammelt: [], zuPruefen: null, pruefBytes: 0, status: "angeboten" };
      if (groesse < 0 || groesse > GROESSTE) {
        this.sendeSteuer({ t: "datei-antwort", id, ok: false, grund: "Die Datei ist größer als 2 GB." });
        u.status = "abgelehnt";
        u.vorbei = true;
      }
      this.liste.push(u);
    } else if (m.t === "datei-ende") {
      const u = this.finde(id, "zum-techniker");
      if (!u || u.status !== "empfange" || u.sha !== undefined) return;
      u.sha = text(m.sha256).toLowerCase();
      if (u.erhalten >= u.groesse) this.abschliessen(u);
      else u.frist = setTimeout(() => this.fehlerBeimEmpfang(u, "Die Datei kam nicht vollständig an."), ENDE_FRIST_MS);
    } else if (m.t === "datei-abbruch") {
      const u = this.liste.find((x) => x.id === id && !x.vorbei);
      if (u) this.ende(u, "abgebrochen", "Der Kunde hat die Übertragung abgebrochen.");
    } else if (m.t === "datei-antwort" || m.t === "datei-fertig") {
      const u = this.finde(id, "zum-kunden");
      if (u && u.warte && u.wartetAuf === m.t) {
        const w = u.warte;
        u.warte = null;
        w({ ok: m.ok === true, grund: text(m.grund), name: text(m.name) });
      } else if (u && m.t === "datei-fertig" && m.ok !== true && u.status === "sende") {
        // The customer's side gave up while frames were still going out (a full disk, say).
        this.ende(u, "fehler", text(m.grund));
      }
    }
    this.melde();
  }

  antworte(id, ok) {
    const u = this.finde(id, "zum-techniker");
    if (!u || u.status !== "angeboten") return false;
    if (!ok) {
      this.sendeSteuer({ t: "datei-antwort", id, ok: false, grund: "Die Werkstatt hat die Datei abgelehnt." });
      this.ende(u, "abgelehnt");
      return true;
    }
    u.status = "empfange";
    u.pruefsumme = new Pruefsumme();
    this.sendeSteuer({ t: "datei-antwort", id, ok: true });
    this.melde();
    return true;
  }

  rahmen(puffer) {
    const r = liesRahmen(puffer);
    if (!r) return;
    const u = this.finde(r.id, "zum-techniker");
    if (!u || u.status !== "empfange") return;
    if (u.erhalten + r.daten.length > u.groesse)
      return this.fehlerBeimEmpfang(u, "Es kamen mehr Daten an als angekündigt.");
    u.teile.push(r.daten);
    u.teilBytes += r.daten.length;
    if (u.teilBytes >= SAMMELN) {
      u.gesammelt.push(new Blob(u.teile));
      u.teile = [];
      u.teilBytes = 0;
    }
    for (let ab = 0; ab < r.daten.length; ) {
      u.zuPruefen ??= new Uint8Array(PRUEFEN);
      const n = Math.min(r.daten.length - ab, PRUEFEN - u.pruefBytes);
      u.zuPruefen.set(r.daten.subarray(ab, ab + n), u.pruefBytes);
      u.pruefBytes += n;
      ab += n;
      if (u.pruefBytes === PRUEFEN) this.zurPruefung(u);
    }
    u.erhalten += r.daten.length;
    if (u.sha !== undefined && u.erhalten >= u.groesse) this.abschliessen(u);
    else this.fortschritt();
  }

  fehlerBeimEmpfang(u, grund) {
    if (u.vorbei) return;
    this.sendeSteuer({ t: "datei-fertig", id: u.id, ok: false, grund });
    this.ende(u, "fehler", grund);
  }

  zurPruefung(u) {
    if (u.pruefBytes) u.pruefsumme.dazu([u.zuPruefen.subarray(0, u.pruefBytes)], true);
    u.zuPruefen = null;
    u.pruefBytes = 0;
  }

  async abschliessen(u) {
    clearTimeout(u.frist);
    u.status = "pruefe";
    this.melde();
    const blob = new Blob([...u.gesammelt, ...u.teile], { type: "application/octet-stream" });
    u.teile = [];
    u.gesammelt = [];
    if (u.vorbei) return;
    this.zurPruefung(u);
    let hex;
    try {
      hex = await u.pruefsumme.hex();
    } catch (e) {
      // Ended meanwhile (cancel, lost connection), or the worker failed.
      return this.fehlerBeimEmpfang(u, e.message);
    }
    if (u.vorbei) return;
    if (hex !== u.sha) return this.fehlerBeimEmpfang(u, "Die Prüfsumme der Datei stimmt nicht.");
    u.blob = blob;
    u.url = URL.createObjectURL(blob);
    this.sendeSteuer({ t: "datei-fertig", id: u.id, ok: true, name: u.name });
    this.ende(u, "fertig");
  }

  abbrechen(id) {
    const u = this.liste.find((x) => x.id === id && !x.vorbei);
    if (!u) return false;
    this.sendeSteuer({ t: "datei-abbruch", id });
    this.ende(u, "abgebrochen", "Sie haben die Übertragung abgebrochen.");
    return true;
  }

  // Sends a File or Blob to the customer; resolves with the transfer record when it is over.
  async sende(datei, name = datei.name || "datei") {
    const id = this.naechste;
    this.naechste += 2;
    const u = { id, richtung: "zum-kunden", name, groesse: datei.size, gesendet: 0, status: "angeboten" };
    this.liste.push(u);
    if (datei.size > GROESSTE) {
      this.ende(u, "fehler", "Die Datei ist größer als 2 GB.");
      return u;
    }
    const warte = (art) =>
      new Promise((r) => {
        u.wartetAuf = art;
        u.warte = r;
      });
    const antwort = warte("datei-antwort");
    if (!this.sendeSteuer({ t: "datei-angebot", id, name, groesse: datei.size, richtung: "zum-kunden" })) {
      this.ende(u, "fehler", "Keine Verbindung zum Kunden.");
      return u;
    }
    this.melde();
    const a = await antwort;
    if (u.vorbei) return u;
    if (!a.ok) {
      this.ende(u, "abgelehnt", a.grund);
      return u;
    }
    u.status = "sende";
    const k = this.kanal();
    if (!k || k.readyState !== "open") {
      this.ende(u, "fehler", "Keine Verbindung zum Kunden.");
      return u;
    }
    // One pass over the file, read in large pieces and sent 64 KiB at a time; a piece that has
    // gone out moves to the hashing worker, at most two pieces wait there. Every way out goes
    // through `ende`, which stops the worker.
    const pruefsumme = (u.pruefsumme = new Pruefsumme());
    const abgerissen = () => {
      if (!u.vorbei) this.ende(u, "fehler", "Die Verbindung ist abgerissen.");
      return u;
    };
    try {
      for await (const stueck of stuecke(datei)) {
        for (let i = 0; i < stueck.length; i += NUTZLAST) {
          if (!(await platz(k, u, PUFFER_VOLL))) return abgerissen();
          const teil = stueck.subarray(i, i + NUTZLAST);
          try {
            k.send(rahmen(id, teil));
          } catch {
            return abgerissen();
          }
          u.gesendet += teil.length;
          this.fortschritt();
        }
        if (u.vorbei) return u;
        pruefsumme.dazu([stueck], true);
        await pruefsumme.hoechstens(2 * LESEN);
      }
    } catch {
      // The file was changed, moved or became unreadable while it was being sent.
      if (u.vorbei) return u;
      this.sendeSteuer({ t: "datei-abbruch", id });
      this.ende(u, "fehler", "Die Datei ließ sich nicht lesen.");
      return u;
    }
    this.melde();
    // The customer allows 30 s after "datei-ende" for the rest of the frames; with up to 4 MiB
    // still queued that is too short below about 1 Mbit/s. So the end waits for an empty buffer.
    if (!(await platz(k, u, 0))) return abgerissen();
    let sha256;
    try {
      sha256 = await pruefsumme.hex();
    } catch (e) {
      if (u.vorbei) return u;
      this.sendeSteuer({ t: "datei-abbruch", id });
      this.ende(u, "fehler", e.message);
      return u;
    }
    if (u.vorbei) return u;
    const fertig = warte("datei-fertig");
    this.sendeSteuer({ t: "datei-ende", id, sha256 });
    const f = await fertig;
    if (u.vorbei) return u;
    u.gespeichertAls = f.name;
    if (f.ok) this.ende(u, "fertig");
    else this.ende(u, "fehler", f.grund);
    return u;
  }

  // A new connection loses whatever was running.
  verbindungWeg() {
    for (const u of this.liste) if (!u.vorbei) this.ende(u, "fehler", "Die Verbindung ist abgerissen.");
  }

  zustand() {
    return this.liste.map((u) => ({
      id: u.id,
      richtung: u.richtung,
      name: u.name,
      groesse: u.groesse,
      fortschritt: u.richtung === "zum-kunden" ? u.gesendet : u.erhalten,
      status: u.status,
      meldung: u.meldung || "",
      gespeichertAls: u.gespeichertAls || "",
    }));
  }
}
