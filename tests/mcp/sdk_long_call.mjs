// One SDK agent whose POSTs give up after `postLimitMs` (a client's header time-out, scaled down) makes one call
// that takes longer than that. Prints the call's result and milliseconds, the slowest POST's milliseconds and any
// client error. Arguments: the server's base URL, the tool name, its arguments as JSON, the POST limit in ms, the
// call's own time-out in ms.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [base, tool, args, postLimitMs, callLimitMs] = process.argv.slice(2);
const errors = [];
let slowestPostMs = 0;
// The POSTs carry messages; the stream's GET is left alone.
async function limitedFetch(url, init) {
  if (init?.method !== "POST") return fetch(url, init);
  const t0 = performance.now();
  try {
    return await fetch(url, { ...init, signal: AbortSignal.timeout(Number(postLimitMs)) });
  } finally {
    slowestPostMs = Math.max(slowestPostMs, performance.now() - t0);
  }
}
const client = new Client({ name: "patient", version: "1.0.0" });
client.onerror = (e) => errors.push(String(e));
await client.connect(new SSEClientTransport(new URL(base + "/api/mcp/sse"), { fetch: limitedFetch }));
const t0 = performance.now();
const result = await client
  .callTool({ name: tool, arguments: JSON.parse(args) }, undefined, {
    timeout: Number(callLimitMs),
    resetTimeoutOnProgress: false,
  })
  .then((r) => ({ text: r.content[0].text, isError: r.isError ?? false }), (e) => ({ rejected: String(e) }));
const ms = performance.now() - t0;
await client.close();
console.log(JSON.stringify({ ...result, ms, slowestPostMs, errors }));
