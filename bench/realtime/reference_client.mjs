// The reference client of the realtime latency benchmark: the official Phoenix JavaScript
// client joins the channel on the benchmark's endpoint, in the same object form ("vsn=1.0.0")
// that the agent speaks, and prints one line per "jobs" broadcast: its sequence number and the
// monotonic clock in nanoseconds at the moment the client's callback ran.
//
// usage: node reference_client.mjs ENDPOINT TOPIC COUNT
import { Socket } from "phoenix";
import WebSocket from "ws";

const [endpoint, topic, countText] = process.argv.slice(2);
const count = Number(countText);
setTimeout(() => process.exit(2), 120_000).unref();

const socket = new Socket(endpoint, {
  transport: WebSocket,
  params: { apikey: "bench" },
  vsn: "1.0.0",
  encode: (message, callback) => callback(JSON.stringify(message)),
  decode: (raw, callback) => callback(JSON.parse(raw)),
  heartbeatIntervalMs: 25_000,
});
socket.connect();

const channel = socket.channel(topic, {
  config: { broadcast: { ack: false, self: false }, presence: { key: "" }, private: false },
});
let seen = 0;
channel.on("broadcast", (payload) => {
  if (payload.event !== "jobs") return;
  const now = process.hrtime.bigint();
  process.stdout.write(`${payload.payload.seq} ${now}\n`);
  if (++seen === count) process.exit(0);
});
channel.join().receive("ok", () => process.stdout.write("joined\n"));
