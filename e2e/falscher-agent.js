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
    dateiAnnehmen: true,
    empfang: {}, // id -> { name, groesse, teile, erhalten, ergebnis }
    dateiWarte: {}, // "art/id" -> resolve
  };

  const hex = async (b) =>
    Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", await b.arrayBuffer())), (x) =>
      x.toString(16).padStart(2, "0"),
    ).join("");

  async function dateiSteuer(n) {
    const k = a.kanaele.steuer;
    if (n.t === "datei-angebot") {
      a.empfang[n.id] = { name: n.name, groesse: n.groesse, richtung: n.richtung, teile: [], erhalten: 0 };
      k.send(JSON.stringify(a.dateiAnnehmen ? { t: "datei-antwort", id: n.id, ok: true } : { t: "datei-antwort", id: n.id, ok: false, grund: "Der Kunde hat die Datei abgelehnt." }));
    } else if (n.t === "datei-ende") {
      const e = a.empfang[n.id];
      for (let i = 0; i < 100 && e.erhalten < e.groesse; i++) await new Promise((r) => setTimeout(r, 50));
      const b = new Blob(e.teile);
      const sha = await hex(b);
      e.ergebnis = { text: await b.text(), ok: sha === n.sha256 && e.erhalten === e.groesse, sha256: n.sha256 };
      k.send(JSON.stringify(e.ergebnis.ok ? { t: "datei-fertig", id: n.id, ok: true, name: "gespeichert-" + e.name } : { t: "datei-fertig", id: n.id, ok: false, grund: "Die Prüfsumme stimmt nicht." }));
    } else {
      const w = a.dateiWarte[n.t + "/" + n.id];
      if (w) w(n);
    }
  }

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

  function hallo(k) {
    a.gruesse = (a.gruesse || 0) + 1;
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
        // Greets with the answer to the page's first message (the page pings as its channel opens),
        // not at once: a message that Chromium sends from inside the datachannel event, on a channel
        // it reports open, now and then never arrives while later ones do (traced on both pages).
        let gegruesst = false;
        k.onmessage = (m) => {
          const n = JSON.parse(m.data);
          if (!gegruesst) {
            gegruesst = true;
            hallo(k);
          }
          a.steuerIn.push(n);
          if (n.t === "ping") k.send(JSON.stringify({ t: "pong", ts: n.ts }));
          if (n.t.startsWith("datei-")) dateiSteuer(n);
        };
      } else if (k.label === "datei") {
        k.onmessage = (m) => {
          const v = new DataView(m.data);
          const e = a.empfang[v.getUint32(1, false)];
          a.rahmen = (a.rahmen || 0) + 1;
          if (!e || v.getUint8(0) !== 0x11) return;
          e.teile.push(new Uint8Array(m.data, 5));
          e.erhalten += m.data.byteLength - 5;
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

  a.gruesseNochmal = () => hallo(a.kanaele.steuer);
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

  // The customer sends a file: offer, frames, end; resolves with the workshop's two answers.
  a.sendeDatei = async (id, name, inhalt, { falscheSumme = false } = {}) => {
    const bytes = new TextEncoder().encode(inhalt);
    const warte = (art) => new Promise((r) => (a.dateiWarte[art + "/" + id] = r));
    const antwortKommt = warte("datei-antwort");
    a.sendeSteuer({ t: "datei-angebot", id, name, groesse: bytes.length, richtung: "zum-techniker" });
    const antwort = await antwortKommt;
    if (!antwort.ok) return { antwort };
    for (let ab = 0; ab < bytes.length; ab += 65536) {
      const teil = bytes.subarray(ab, ab + 65536);
      const m = new Uint8Array(5 + teil.length);
      new DataView(m.buffer).setUint8(0, 0x11);
      new DataView(m.buffer).setUint32(1, id, false);
      m.set(teil, 5);
      a.kanaele.datei.send(m.buffer);
    }
    const fertigKommt = warte("datei-fertig");
    const sha = falscheSumme ? "0".repeat(64) : await hex(new Blob([bytes]));
    a.sendeSteuer({ t: "datei-ende", id, sha256: sha });
    return { antwort, fertig: await fertigKommt };
  };

  window.agent = a;
})();
