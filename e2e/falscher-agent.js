// A stand-in for the customer's program, run in a browser page of the service's origin:
// registers through the agent API, answers the technician's offers and plays the customer's
// side of the four channels. Tests drive it through window.agent.
(() => {
  const a = {
    agentSchluessel: "",
    nach: 0,
    pc: null,
    zustand: "keine",
    code: "",
    kanaele: {},
    steuerIn: [],
    eingabeIn: [],
    signale: [],
    angebote: 0,
    iceVorAntwort: false,
    steuern: true,
    laeuft: true,
  };

  async function post(pfad, daten) {
    const r = await fetch("/api/public/quenza/agent/" + pfad, {
      method: "POST",
      headers: { Authorization: "Bearer " + a.agentSchluessel, "Content-Type": "application/json" },
      body: JSON.stringify(daten),
    });
    return r.status;
  }
  const sende = (art, daten) => post("signal", { art, daten });

  function schliesse() {
    if (a.pc) a.pc.close();
    a.pc = null;
    a.kanaele = {};
    a.zustand = "keine";
  }

  async function beantworte(angebot) {
    schliesse();
    a.angebote++;
    const pc = new RTCPeerConnection({ iceServers: [] });
    a.pc = pc;
    const frueh = [];
    let antwortGesendet = false;
    pc.onicecandidate = (e) => {
      if (a.pc !== pc) return;
      const daten = e.candidate ? e.candidate.toJSON() : null;
      if (a.iceVorAntwort && !antwortGesendet) return void frueh.push(daten);
      if (daten) sende("ice", daten);
      else sende("ice-ende", {});
    };
    pc.onconnectionstatechange = async () => {
      if (a.pc !== pc) return;
      a.zustand = pc.connectionState;
      if (pc.connectionState === "connected") {
        const c = await import("/techniker/code.js");
        a.code = await c.sicherheitscode(c.ausSdp(pc.localDescription.sdp), c.ausSdp(pc.remoteDescription.sdp));
      }
    };
    pc.ondatachannel = (e) => {
      const k = e.channel;
      k.binaryType = "arraybuffer";
      a.kanaele[k.label] = k;
      if (k.label === "steuer") {
        k.onopen = () =>
          k.send(
            JSON.stringify({
              t: "hallo",
              version: "1.0.0",
              system: "testsystem 1",
              rechner: "<b>Prüfrechner</b>",
              bildschirme: [
                { id: "1", name: "Haupt", breite: 320, hoehe: 200, skalierung: 1, haupt: true },
                { id: "2", name: "Zweiter", breite: 640, hoehe: 480, skalierung: 1, haupt: false },
              ],
              bildschirm: "1",
              steuern: a.steuern,
            }),
          );
        k.onmessage = (m) => {
          const n = JSON.parse(m.data);
          a.steuerIn.push(n);
          if (n.t === "ping") k.send(JSON.stringify({ t: "pong", ts: n.ts }));
        };
      } else if (k.label === "eingabe") {
        k.onmessage = (m) => a.eingabeIn.push(JSON.parse(m.data));
      }
    };
    await pc.setRemoteDescription(angebot);
    await pc.setLocalDescription(await pc.createAnswer());
    if (a.iceVorAntwort)
      await new Promise((r) => {
        if (pc.iceGatheringState === "complete") r();
        pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && r());
      });
    if (a.iceVorAntwort) for (const d of frueh) await (d ? sende("ice", d) : sende("ice-ende", {}));
    await sende("answer", { type: "answer", sdp: pc.localDescription.sdp });
    antwortGesendet = true;
  }

  async function schleife() {
    while (a.laeuft) {
      const r = await fetch("/api/public/quenza/agent/signal?nach=" + a.nach, {
        headers: { Authorization: "Bearer " + a.agentSchluessel },
      });
      const p = await r.json();
      for (const n of p.nachrichten) {
        a.nach = Math.max(a.nach, n.seq);
        a.signale.push(n.art);
        if (n.art === "offer") await beantworte(n.daten);
        else if (n.art === "neu") schliesse();
        else if (n.art === "ice" && a.pc && n.daten.candidate) await a.pc.addIceCandidate(n.daten).catch(() => {});
      }
      if (p.zustand !== "OFFEN") {
        a.laeuft = false;
        a.ende = p.zustand;
      }
    }
  }

  a.start = async (schluessel, { steuern = true, iceVorAntwort = false } = {}) => {
    a.steuern = steuern;
    a.iceVorAntwort = iceVorAntwort;
    const r = await fetch(`/api/public/quenza/${schluessel}/anmelden`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ programm: { name: "falscher-agent" } }),
    });
    a.agentSchluessel = (await r.json()).agentSchluessel;
    await post("einwilligung", { erlaubt: true, steuern });
    schleife();
  };

  a.sendeSteuer = (obj) => a.kanaele.steuer.send(JSON.stringify(obj));

  // One frame: start, a tile per entry {x, y, b, h, farbe}, end. Returns the bytes sent.
  a.sendeBild = async (nr, breite, hoehe, kacheln) => {
    const k = a.kanaele.bild;
    const start = new DataView(new ArrayBuffer(9));
    start.setUint8(0, 1);
    start.setUint32(1, nr, true);
    start.setUint16(5, breite, true);
    start.setUint16(7, hoehe, true);
    let bytes = 9 + 5;
    k.send(start.buffer);
    for (const t of kacheln) {
      const c = new OffscreenCanvas(t.b, t.h);
      const g = c.getContext("2d");
      g.fillStyle = t.farbe;
      g.fillRect(0, 0, t.b, t.h);
      const jpeg = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.9 })).arrayBuffer());
      const m = new Uint8Array(9 + jpeg.length);
      const v = new DataView(m.buffer);
      v.setUint8(0, 2);
      v.setUint16(1, t.x, true);
      v.setUint16(3, t.y, true);
      v.setUint16(5, t.b, true);
      v.setUint16(7, t.h, true);
      m.set(jpeg, 9);
      k.send(m.buffer);
      bytes += m.length;
    }
    const ende = new DataView(new ArrayBuffer(5));
    ende.setUint8(0, 3);
    ende.setUint32(1, nr, true);
    k.send(ende.buffer);
    return bytes;
  };

  window.agent = a;
})();
