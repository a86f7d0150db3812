// One SDK agent starts a long tool call and withdraws it (AbortController: the SDK sends notifications/cancelled)
// once the server lists its job as running; then it times how long the job takes to leave /api/jobs, makes one
// more call, and prints that, the client errors (a reply for the withdrawn call would be one) and the abort.
// Arguments: the server's base URL, the tool name, its arguments as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [base, tool, args] = process.argv.slice(2);
const errors = [];
const client = new Client({ name: "canceller", version: "1.0.0" });
client.onerror = (e) => errors.push(String(e));
await client.connect(new SSEClientTransport(new URL(base + "/api/mcp/sse")));

async function running() {
  const r = await (await fetch(base + "/api/jobs")).json();
  return r.data.jobs.filter((j) => j.status === "running").length;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const controller = new AbortController();
const call = client
  .callTool({ name: tool, arguments: JSON.parse(args) }, undefined, { signal: controller.signal, timeout: 600000 })
  .then(() => "answered", (e) => `rejected: ${e}`);
// The bounds only keep a broken build from hanging the test.
let started = false;
for (const until = performance.now() + 600000; !started && performance.now() < until; ) {
  started = (await running()) > 0;
  if (!started) await sleep(100);
}
const t0 = performance.now();
controller.abort("no longer needed");
while ((await running()) > 0 && performance.now() - t0 < 600000) await sleep(50);
const leftMs = performance.now() - t0;
const outcome = await call;
// Time for a reply of the withdrawn call, if one were sent, to arrive and be reported.
await sleep(1000);
const after = await client.callTool({ name: "get_strategy_schema", arguments: {} });
await client.close();
console.log(JSON.stringify({ started, leftMs, outcome, afterIsError: after.isError ?? false, errors }));
