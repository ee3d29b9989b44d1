// Signalling through the workshop service's mailbox and the peer connection to the customer.
// This side offers and opens all four channels; the customer's program only answers.

import { ausSdp, sicherheitscode } from "./code.js";

export const KANAELE = ["steuer", "eingabe", "bild", "datei"];

// An offer that got no answer for this long was dropped by the customer's side.
const ANTWORT_FRIST_MS = 15000;

export class Dienst {
  constructor(geheimnis) {
    this.geheimnis = geheimnis;
  }

  async anfrage(pfad, { methode = "GET", daten } = {}) {
    const init = { method: methode, headers: { Authorization: "Bearer " + this.geheimnis } };
    if (daten !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(daten);
    }
    const r = await fetch(pfad, init);
    let j = null;
    if (r.status !== 204) {
      try {
        j = await r.json();
      } catch {
        j = null;
      }
    }
    return { status: r.status, ok: r.ok, daten: j };
  }

  sitzung() {
    return this.anfrage("/api/werkstatt/sitzung");
  }
  sende(art, daten) {
    return this.anfrage("/api/werkstatt/signal", { methode: "POST", daten: { art, daten } });
  }
  hole(nach) {
    return this.anfrage("/api/werkstatt/signal?nach=" + nach);
  }
  beende() {
    return this.anfrage("/api/werkstatt/beenden", { methode: "POST" });
  }
}

function ufragAusKandidat(k) {
  if (!k) return "";
  if (k.usernameFragment) return k.usernameFragment;
  const m = /\sufrag\s+(\S+)/.exec(k.candidate || "");
  return m ? m[1] : "";
}

function ufragAusSdp(sdp) {
  const m = /^a=ice-ufrag:(\S+)/m.exec(sdp || "");
  return m ? m[1] : "";
}

// The selected candidate pair decides the way: a relay on either side means "relais".
export async function wegAusStatistik(pc) {
  try {
    const st = await pc.getStats();
    let paar = null;
    st.forEach((r) => {
      if (r.type === "transport" && r.selectedCandidatePairId) paar = st.get(r.selectedCandidatePairId);
    });
    if (!paar)
      st.forEach((r) => {
        if (!paar && r.type === "candidate-pair" && r.state === "succeeded" && r.nominated) paar = r;
      });
    if (!paar) return "direkt";
    const lokal = st.get(paar.localCandidateId);
    const fern = st.get(paar.remoteCandidateId);
    return lokal?.candidateType === "relay" || fern?.candidateType === "relay" ? "relais" : "direkt";
  } catch {
    return "direkt";
  }
}

// One peer connection at a time; `melde` hears about every change.
export class Verbindung {
  constructor(dienst, iceServers, melde) {
    this.dienst = dienst;
    this.iceServers = Array.isArray(iceServers) ? iceServers : [];
    this.melde = melde;
    this.pc = null;
    this.kanaele = {};
    this.zustand = "neu";
    this.weg = "";
    this.code = "";
    this.offen = []; // our posted offers still waiting for an answer, oldest first
    this.wartende = []; // candidates that came before the answer
    this.reihe = Promise.resolve();
  }

  // Posts one signal after the ones before it: separate requests may overtake each other, and the
  // customer's side drops candidates that arrive before their offer.
  inReihe(art, daten) {
    const r = this.reihe.then(() => this.dienst.sende(art, daten));
    this.reihe = r.catch(() => {});
    return r;
  }

  // Throws the old connection away and offers a fresh one. `neu` tells the customer's side first.
  async verbinde(neu) {
    if (neu) await this.inReihe("neu", {}).catch(() => {});
    this.schliesse();
    const pc = new RTCPeerConnection({ iceServers: this.iceServers });
    this.pc = pc;
    this.wartende = [];
    this.zustand = "neu";
    this.weg = "";
    this.code = "";
    this.kanaele = {};
    for (const label of KANAELE) {
      const k = pc.createDataChannel(label);
      if (label === "bild" || label === "datei") k.binaryType = "arraybuffer";
      this.kanaele[label] = k;
      this.melde("kanal", { label, kanal: k });
    }
    pc.onicecandidate = (e) => {
      if (this.pc !== pc || !e.candidate || !e.candidate.candidate) return;
      this.inReihe("ice", e.candidate.toJSON()).catch(() => {});
    };
    pc.onconnectionstatechange = () => this.zustandGeaendert(pc);
    // The offer is queued before the first candidate can be: candidates come only after
    // setLocalDescription, and the reply to createOffer is the offer that will be set.
    const angebot = await pc.createOffer();
    if (this.pc !== pc) return;
    const gesendet = this.inReihe("offer", { type: angebot.type, sdp: angebot.sdp });
    const lokal = pc.setLocalDescription(angebot);
    // The answer may come back before the offer is set here.
    this.offen.push({ pc, zeit: Date.now(), lokal: lokal.catch(() => {}) });
    await lokal;
    const r = await gesendet.catch(() => ({ ok: false, daten: null }));
    if (!r.ok) this.melde("fehler", (r.daten && r.daten.error) || "Das Angebot ließ sich nicht senden.");
    this.melde("zustand");
  }

  schliesse() {
    const pc = this.pc;
    this.pc = null;
    if (pc) {
      pc.onicecandidate = null;
      pc.onconnectionstatechange = null;
      pc.close();
    }
    this.zustand = "geschlossen";
    this.melde("zustand");
  }

  async zustandGeaendert(pc) {
    if (this.pc !== pc) return;
    this.zustand = pc.connectionState;
    if (pc.connectionState === "connected") {
      const weg = await wegAusStatistik(pc);
      const code = await sicherheitscode(ausSdp(pc.localDescription?.sdp), ausSdp(pc.remoteDescription?.sdp));
      if (this.pc !== pc) return;
      this.weg = weg;
      this.code = code;
    }
    this.melde("zustand");
  }

  // One mailbox message from the customer's side.
  async nachricht(n) {
    if (!n || typeof n !== "object") return;
    if (n.art === "answer") return this.antwort(n.daten);
    if (n.art === "ice") return this.kandidat(n.daten);
    if (n.art === "ice-ende") return this.kandidat(null);
  }

  // The mailbox carries no link between an offer and its answer, but the customer's side answers
  // offers in order: an answer belongs to the oldest offer still waiting, and it is used only when
  // that is the current connection's offer.
  async antwort(daten) {
    if (!daten || daten.type !== "answer" || typeof daten.sdp !== "string") return;
    const jetzt = Date.now();
    while (this.offen.length > 1 && jetzt - this.offen[0].zeit > ANTWORT_FRIST_MS) this.offen.shift();
    const ziel = this.offen.shift();
    if (ziel) await ziel.lokal;
    const pc = this.pc;
    if (!ziel || ziel.pc !== pc || pc.signalingState !== "have-local-offer") return;
    try {
      await pc.setRemoteDescription({ type: "answer", sdp: daten.sdp });
    } catch (e) {
      this.melde("fehler", "Die Antwort des Kunden ist unbrauchbar: " + e.message);
      return;
    }
    const ufrag = ufragAusSdp(daten.sdp);
    const liste = this.wartende;
    this.wartende = [];
    for (const k of liste) await this.fuegeHinzu(pc, k, ufrag);
  }

  async kandidat(daten) {
    const pc = this.pc;
    if (!pc) return;
    if (daten !== null && (!daten || typeof daten.candidate !== "string" || !daten.candidate)) return;
    if (!pc.remoteDescription) {
      this.wartende.push(daten);
      return;
    }
    await this.fuegeHinzu(pc, daten, ufragAusSdp(pc.remoteDescription.sdp));
  }

  async fuegeHinzu(pc, k, ufrag) {
    if (this.pc !== pc) return;
    try {
      if (k === null) return await pc.addIceCandidate();
      // Candidates of an answer that was not used carry another ufrag.
      const u = ufragAusKandidat(k);
      if (u && ufrag && u !== ufrag) return;
      await pc.addIceCandidate({
        candidate: k.candidate,
        sdpMid: k.sdpMid ?? null,
        sdpMLineIndex: k.sdpMLineIndex ?? null,
        usernameFragment: k.usernameFragment ?? null,
      });
    } catch {
      // A candidate the browser cannot use changes nothing.
    }
  }
}
