// Six-digit security code that both people read aloud: derived from the two DTLS fingerprints,
// so that a man in the middle (who must present fingerprints of his own) shows a different code.

const fingerabdruck = /^a=fingerprint:sha-256 ([0-9A-F:]+)\s*$/im;

// The SHA-256 fingerprint of an SDP text in upper case, or "" when it has none.
export function ausSdp(sdp) {
  const m = fingerabdruck.exec(typeof sdp === "string" ? sdp : "");
  return m ? m[1].toUpperCase() : "";
}

// "ddd ddd" from two fingerprints, the same whichever side is local; "" if one is missing.
export async function sicherheitscode(a, b) {
  if (!a || !b) return "";
  const [x, y] = [a.toUpperCase(), b.toUpperCase()].sort((p, q) => (p < q ? -1 : p > q ? 1 : 0));
  const bytes = new TextEncoder().encode(x + "\n" + y);
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  const n = ((d[0] << 16) | (d[1] << 8) | d[2]) % 1000000;
  const s = String(n).padStart(6, "0");
  return s.slice(0, 3) + " " + s.slice(3);
}
