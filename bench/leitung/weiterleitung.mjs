// Runs in the customer's namespace: 127.0.0.1:PORT -> ZIEL:PORT. The program takes plain-HTTP
// invitation links only for this computer, so the benchmark's service, which sits behind the
// line, is reached through here (and its traffic still crosses the line).
//   node weiterleitung.mjs ZIEL PORT
import net from "node:net";

const [ziel, port] = process.argv.slice(2);
const dienst = net.createServer((ein) => {
  const aus = net.connect(Number(port), ziel);
  ein.pipe(aus).pipe(ein);
  const zu = () => {
    ein.destroy();
    aus.destroy();
  };
  ein.on("error", zu);
  aus.on("error", zu);
  ein.on("close", zu);
  aus.on("close", zu);
});
dienst.listen(Number(port), "127.0.0.1", () => console.log("bereit"));
// ends with the benchmark (its pipe on our standard input)
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
