// The worker behind `Pruefsumme`: hashes the pieces it is given, in order, and tells after each
// message how many bytes it has taken, so the page can bound what waits here.
import { Sha256 } from "./sha256.js";

const sha = new Sha256();
let gehasht = 0;

self.onmessage = (e) => {
  const m = e.data;
  if (m.teile) {
    for (const t of m.teile) {
      sha.update(t);
      gehasht += t.length;
    }
    self.postMessage({ gehasht });
  } else if (m.ende) {
    self.postMessage({ gehasht, hex: sha.hex() });
  }
};
