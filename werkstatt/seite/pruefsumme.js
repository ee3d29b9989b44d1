// SHA-256 of a file's bytes, computed in a Worker: the page's main thread, which runs the data
// channel and the send loop, does not spend ~6 ms per MB on it. Pieces are hashed in the order
// they are given.
import { Sha256 } from "./sha256.js";

export class Pruefsumme {
  constructor() {
    this.gegeben = 0; // bytes handed to the worker
    this.gehasht = 0; // bytes it has taken
    this.wartende = []; // [limit, resolve] of `hoechstens`
    this.fehler = null;
    this.ergebnis = null; // { ok, nein } of `hex`
    try {
      this.werk = new Worker(new URL("./pruefwerk.js", import.meta.url), { type: "module" });
    } catch {
      // A browser without module workers still gets its files, hashed here.
      this.sha = new Sha256();
      return;
    }
    this.werk.onmessage = (e) => {
      this.gehasht = e.data.gehasht;
      if (e.data.hex !== undefined && this.ergebnis) {
        this.ergebnis.ok(e.data.hex);
        this.ergebnis = null;
        this.beende();
      }
      this.wecke();
    };
    this.werk.onerror = this.werk.onmessageerror = (e) => {
      e.preventDefault?.();
      this.scheitere(new Error("Die Prüfsumme ließ sich nicht berechnen."));
    };
  }

  // Feeds Uint8Arrays. With `uebergeben` their buffers move to the worker without a copy and are
  // empty here afterwards; otherwise the worker gets a copy.
  dazu(teile, uebergeben = false) {
    if (this.sha) {
      for (const t of teile) this.sha.update(t);
      return;
    }
    if (this.fehler) return;
    for (const t of teile) this.gegeben += t.length;
    this.werk.postMessage({ teile }, uebergeben ? [...new Set(teile.map((t) => t.buffer))] : []);
  }

  // Resolves once at most `grenze` bytes wait for the worker (or it has stopped).
  hoechstens(grenze) {
    if (this.sha || this.fehler || this.gegeben - this.gehasht <= grenze) return Promise.resolve();
    return new Promise((r) => this.wartende.push([grenze, r]));
  }

  // The digest of everything fed, as 64 lower-case hexadecimal digits.
  hex() {
    if (this.sha) return Promise.resolve(this.sha.hex());
    if (this.fehler) return Promise.reject(this.fehler);
    return new Promise((ok, nein) => {
      this.ergebnis = { ok, nein };
      this.werk.postMessage({ ende: true });
    });
  }

  // Stops the worker; what it still had is dropped.
  beende() {
    if (this.werk && !this.fehler) this.scheitere(new Error("beendet"));
  }

  scheitere(fehler) {
    this.fehler = fehler;
    this.werk.terminate();
    if (this.ergebnis) this.ergebnis.nein(fehler);
    this.ergebnis = null;
    this.wecke();
  }

  wecke() {
    const offen = this.gegeben - this.gehasht;
    this.wartende = this.wartende.filter(([grenze, r]) => {
      if (!this.fehler && offen > grenze) return true;
      r();
      return false;
    });
  }
}
