// The worker behind `Pruefsumme`: hashes the pieces it is given, in order, and tells after each
// message how many bytes it has taken, so the page can bound what waits here.
import { Sha256 } from "./sha256.js";

const STUFE = 65536;
const sha = new Sha256();
let gehasht = 0;

self.onmessage = (e) => {
  const m = e.data;
  if (m.teile) {
    // In steps of 64 KiB: a fresh worker that hashes 4 MiB in one call stays in V8's slower
    // tiers and took three to five times as long; many shorter calls get the optimised code.
    for (const t of m.teile)
      for (let i = 0; i < t.length; i += STUFE) sha.update(t.subarray(i, i + STUFE));
    for (const t of m.teile) gehasht += t.length;
    self.postMessage({ gehasht });
  } else if (m.ende) {
    self.postMessage({ gehasht, hex: sha.hex() });
  }
};
