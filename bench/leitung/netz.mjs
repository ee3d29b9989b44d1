// The shaped line between the customer and the technician, for the line benchmark. Four network
// namespaces of this process (names with its pid): the customer's (kunde), the technician's
// (techniker), the service's (dienst: the workshop service and the TURN relay) and a router
// between them. The customer's traffic crosses a vde hub and a wirefilter in the router, which
// give it rate, delay, loss and a queue in both directions; nftables in the router cuts the line
// or lets the two sides reach each other only through the relay.
//   bra: kunde's veth + tap ta  --vde_switch--wirefilter--  tap tb + 10.77.1.1 :brb
// Every process started here is a child of this one, recorded by pid and ended at `ende`; a
// watcher in a session of its own ends whatever is left in the namespaces and deletes them when
// this process dies in any other way.
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync, chmodSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HIER = path.dirname(fileURLToPath(import.meta.url));
const WACHE = path.join(HIER, "wache.sh");

export const ADRESSE = { kunde: "10.77.1.2", techniker: "10.77.2.2", dienst: "10.77.3.2" };

function ip(...args) {
  const r = spawnSync("ip", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`ip ${args.join(" ")}: ${(r.stderr || "").trim()}`);
  return r.stdout;
}

// Whether this machine lets us make namespaces (root, and `ip netns` working).
export function netzMoeglich() {
  if (process.getuid && process.getuid() !== 0) return "nur als root";
  const probe = `qzlprobe${process.pid}`;
  const r = spawnSync("ip", ["netns", "add", probe], { encoding: "utf8" });
  if (r.status !== 0) return `ip netns geht nicht: ${(r.stderr || "").trim()}`;
  spawnSync("ip", ["netns", "del", probe]);
  for (const p of ["vde_switch", "wirefilter", "nft"])
    if (spawnSync("sh", ["-c", `command -v ${p}`]).status !== 0) return `${p} fehlt`;
  return "";
}

export class Leitung {
  constructor(ordner) {
    const s = `qzl${process.pid}`;
    this.ns = { kunde: `${s}k`, techniker: `${s}t`, dienst: `${s}d`, router: `${s}r` };
    this.ordner = ordner;
    this.kinder = new Set();
    this.filter = null;
    this.form = null;
  }

  // Makes the namespaces and the (still unshaped) line.
  aufbauen() {
    const { kunde, techniker, dienst, router } = this.ns;
    for (const n of Object.values(this.ns)) ip("netns", "add", n);
    // From here on a killed benchmark leaves nothing behind.
    const w = spawn(WACHE, ["--ordner", this.ordner, String(process.pid), ...Object.values(this.ns)], {
      detached: true,
      stdio: "ignore",
    });
    w.unref();
    const im = (n, ...a) => ip("-n", n, ...a);
    for (const n of Object.values(this.ns)) im(n, "link", "set", "lo", "up");
    spawnSync("ip", ["netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"]);
    // Subnets: kunde 10.77.1.0/24, techniker 10.77.2.0/24, dienst 10.77.3.0/24; .1 is the router.
    im(router, "link", "add", "rk", "type", "veth", "peer", "name", "eth0", "netns", kunde);
    im(router, "link", "add", "rt", "type", "veth", "peer", "name", "eth0", "netns", techniker);
    im(router, "link", "add", "rd", "type", "veth", "peer", "name", "eth0", "netns", dienst);
    for (const b of ["bra", "brb"]) im(router, "link", "add", b, "type", "bridge");
    for (const t of ["ta", "tb"]) im(router, "tuntap", "add", "dev", t, "mode", "tap");
    for (const [g, b] of [["rk", "bra"], ["ta", "bra"], ["tb", "brb"]]) im(router, "link", "set", g, "master", b);
    im(router, "addr", "add", "10.77.1.1/24", "dev", "brb");
    im(router, "addr", "add", "10.77.2.1/24", "dev", "rt");
    im(router, "addr", "add", "10.77.3.1/24", "dev", "rd");
    for (const g of ["rk", "rt", "rd", "bra", "brb", "ta", "tb"]) im(router, "link", "set", g, "up");
    for (const [n, a, r] of [
      [kunde, "10.77.1.2/24", "10.77.1.1"],
      [techniker, "10.77.2.2/24", "10.77.2.1"],
      [dienst, "10.77.3.2/24", "10.77.3.1"],
    ]) {
      im(n, "addr", "add", a, "dev", "eth0");
      im(n, "link", "set", "eth0", "up");
      im(n, "route", "add", "default", "via", r);
    }
    this.sock = path.join(this.ordner, "vde");
    // Its console on a pipe of ours: it ends by itself when this process does.
    this.starte(router, "vde_switch", ["--hub", "--tap", "ta", "--sock", this.sock], { stdio: ["pipe", "ignore", "ignore"] });
  }

  // Runs a program in one of the namespaces as a child of ours (`ip netns exec` becomes it).
  starte(ns, programm, args = [], opts = {}) {
    const k = spawn("ip", ["netns", "exec", this.ns[ns] || ns, programm, ...args], { stdio: ["ignore", "pipe", "pipe"], ...opts });
    this.kinder.add(k);
    k.ende = new Promise((r) => k.on("exit", (code, sig) => r({ code, sig })));
    k.ende.then(() => this.kinder.delete(k));
    k.on("error", () => {});
    return k;
  }

  laufe(ns, programm, args = [], opts = {}) {
    return spawnSync("ip", ["netns", "exec", this.ns[ns] || ns, programm, ...args], { encoding: "utf8", ...opts });
  }

  // A wrapper that starts `programm` in namespace `ns` (for programs that others start, such as
  // the browser that playwright launches).
  huelle(ns, programm) {
    const p = path.join(this.ordner, `${ns}-${path.basename(programm)}`);
    writeFileSync(p, `#!/bin/sh\nexec ip netns exec ${this.ns[ns]} ${programm} "$@"\n`);
    chmodSync(p, 0o755);
    return p;
  }

  // Shapes the line: `mbit` Mbit/s each way (0: no limit), `rtt` ms round trip, `verlust` % of
  // packets lost each way, a queue of `schlange` ms of the rate before packets are dropped.
  async forme({ mbit = 0, rtt = 0, verlust = 0, schlange = 100 } = {}) {
    if (this.filter) {
      const f = this.filter;
      this.filter = null;
      f.kill("SIGTERM");
      await f.ende;
    }
    const args = ["-v", `${this.sock}:tap://tb`];
    if (rtt) args.push("-d", String(rtt / 2));
    if (mbit) {
      const rate = Math.round((mbit * 1e6) / 8);
      args.push("-b", String(rate), "-c", String(Math.round((rate * schlange) / 1000)));
    }
    if (verlust) args.push("-l", String(verlust));
    // It reads commands on its standard input and ends at its end: our pipe holds it open.
    this.filter = this.starte("router", "wirefilter", args, { stdio: ["pipe", "ignore", "ignore"] });
    this.form = { mbit, rtt, verlust, schlange };
    // The wire is there when a ping gets through.
    for (let i = 0; i < 50; i++) {
      if (this.laufe("kunde", "ping", ["-c1", "-W1", "-q", "10.77.1.1"]).status === 0) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("die Leitung kommt nicht zustande");
  }

  // Round trip kunde -> `ziel` in ms (the mean of a few pings).
  rundreise(ziel = ADRESSE.techniker) {
    const r = this.laufe("kunde", "ping", ["-c5", "-i0.2", "-q", ziel]);
    const m = /= [\d.]+\/([\d.]+)\//.exec(r.stdout || "");
    return m ? Number(m[1]) : NaN;
  }

  nft(regeln) {
    const r = this.laufe("router", "nft", ["-f", "-"], { input: regeln });
    if (r.status !== 0) throw new Error("nft: " + (r.stderr || "").trim());
  }

  // Nothing crosses the router while `an`.
  schneide(an) {
    if (an) this.nft("table inet qzschnitt {\n chain weiter { type filter hook forward priority -10; policy drop; }\n}\n");
    else this.nft("delete table inet qzschnitt\n");
  }

  // Customer and technician reach each other only through the relay in `dienst`.
  nurRelais() {
    this.nft(
      "table inet qzrelais {\n chain weiter { type filter hook forward priority 0;\n" +
        "  ip saddr 10.77.1.0/24 ip daddr 10.77.2.0/24 drop\n  ip saddr 10.77.2.0/24 ip daddr 10.77.1.0/24 drop\n }\n}\n",
    );
  }

  async ende() {
    for (const k of [...this.kinder]) {
      if (k.exitCode === null && k.signalCode === null) k.kill("SIGTERM");
    }
    await Promise.race([Promise.all([...this.kinder].map((k) => k.ende)), new Promise((r) => setTimeout(r, 3000))]);
    for (const k of [...this.kinder]) if (k.exitCode === null && k.signalCode === null) k.kill("SIGKILL");
    spawnSync(WACHE, ["--jetzt", ...Object.values(this.ns)]);
  }
}
