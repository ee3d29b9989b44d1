// The tile stream of the "bild" channel: start (1), tile (2) and end (3) messages, little-endian.

// One message as a record, or null when it is malformed.
export function liesBildNachricht(puffer) {
  if (!(puffer instanceof ArrayBuffer)) return null;
  const v = new DataView(puffer);
  if (v.byteLength < 1) return null;
  const art = v.getUint8(0);
  if (art === 1 && v.byteLength >= 9)
    return { art, nr: v.getUint32(1, true), breite: v.getUint16(5, true), hoehe: v.getUint16(7, true) };
  if (art === 2 && v.byteLength > 9) {
    const k = {
      art,
      x: v.getUint16(1, true),
      y: v.getUint16(3, true),
      b: v.getUint16(5, true),
      h: v.getUint16(7, true),
      jpeg: new Uint8Array(puffer, 9),
    };
    return k.b > 0 && k.h > 0 ? k : null;
  }
  if (art === 3 && v.byteLength >= 5) return { art, nr: v.getUint32(1, true) };
  return null;
}

// A tile's picture, decoded by the browser; null when it is not a picture.
function dekodiere(jpeg) {
  return createImageBitmap(new Blob([jpeg], { type: "image/jpeg" })).catch(() => null);
}

// While fewer complete frames than this wait to be painted, tiles are decoded as they arrive;
// behind them, tiles keep their bytes and are decoded when their frame's turn comes. Every decode
// holds a Blob and a bitmap in the browser (shared memory, a descriptor each): a page that falls
// behind a full-screen stream would otherwise hold thousands, and the browser ran out of them.
const VORAUS = 2;

// Paints frames onto a canvas. Tiles are decoded as they arrive, but frames are drawn whole
// and strictly in arrival order, so a slow decode never lets an older tile cover a newer one.
export class Maler {
  constructor(leinwand, gemalt) {
    this.leinwand = leinwand;
    this.ctx = leinwand.getContext("2d");
    this.gemalt = gemalt || (() => {});
    this.kette = Promise.resolve();
    this.offen = null;
    this.bilder = 0;
    this.bytes = 0;
    this.verworfen = 0;
    this.breite = 0;
    this.hoehe = 0;
    this.nr = 0;
    this.wartend = 0; // complete frames not yet painted
    // The last painted frames (number, size, tiles), newest last.
    this.verlauf = [];
  }

  nachricht(puffer) {
    this.bytes += puffer.byteLength || 0;
    const m = liesBildNachricht(puffer);
    if (!m) {
      this.verworfen++;
      return;
    }
    if (m.art === 1) {
      if (this.offen) this.verwirf(this.offen);
      this.offen = { nr: m.nr, breite: m.breite, hoehe: m.hoehe, kacheln: [], start: performance.now() };
    } else if (m.art === 2) {
      if (!this.offen) return void this.verworfen++;
      const k = { x: m.x, y: m.y, b: m.b, h: m.h, jpeg: m.jpeg, bild: null };
      if (this.wartend < VORAUS) k.bild = dekodiere(m.jpeg);
      this.offen.kacheln.push(k);
    } else {
      const f = this.offen;
      this.offen = null;
      if (!f || f.nr !== m.nr) {
        if (f) this.verwirf(f);
        this.verworfen++;
        return;
      }
      f.ende = performance.now();
      this.wartend++;
      this.kette = this.kette
        .then(() => this.male(f))
        .catch(() => {}) // a frame that failed must not stop the ones after it
        .then(() => void this.wartend--);
    }
  }

  // A new connection starts a new stream: forget a half-received frame.
  zuruecksetzen() {
    if (this.offen) this.verwirf(this.offen);
    this.offen = null;
  }

  verwirf(f) {
    for (const k of f.kacheln) if (k.bild) k.bild.then((b) => b && b.close());
  }

  async male(f) {
    if (f.breite !== this.breite || f.hoehe !== this.hoehe) {
      this.leinwand.width = f.breite;
      this.leinwand.height = f.hoehe;
      this.breite = f.breite;
      this.hoehe = f.hoehe;
    }
    for (const k of f.kacheln) if (!k.bild) k.bild = dekodiere(k.jpeg);
    for (const k of f.kacheln) {
      const b = await k.bild;
      if (!b) {
        this.verworfen++;
        continue;
      }
      this.ctx.drawImage(b, k.x, k.y, k.b, k.h);
      b.close();
    }
    this.nr = f.nr;
    // When the newest painted frame began and finished arriving (performance.now()).
    this.empfangen = { start: f.start, ende: f.ende };
    this.bilder++;
    this.verlauf.push({ nr: f.nr, breite: f.breite, hoehe: f.hoehe, kacheln: f.kacheln.length });
    if (this.verlauf.length > 300) this.verlauf.splice(0, this.verlauf.length - 300);
    this.gemalt(this);
  }
}
