// Two SDK agents: A starts `count` calls of one tool at once and leaves them in flight; meanwhile B times five
// in-process calls. Prints B's times, A's results (text, flag, milliseconds) and any client error.
// Arguments: the stream URL, the count, the tool name, its arguments as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [url, count, tool, args] = process.argv.slice(2);
const errors = [];
async function connect(name) {
  const client = new Client({ name, version: "1.0.0" });
  client.onerror = (e) => errors.push(`${name}: ${e}`);
  await client.connect(new SSEClientTransport(new URL(url)));
  return client;
}

const a = await connect("a");
const started = performance.now();
const slow = [];
for (let i = 0; i < Number(count); i++) {
  const t0 = performance.now();
  slow.push(
    a
      .callTool({ name: tool, arguments: JSON.parse(args) }, undefined, { timeout: 600000 })
      .then((r) => ({
        text: r.content[0].text,
        isError: r.isError,
        ms: performance.now() - t0,
        at: performance.now() - started,
      })),
  );
}
// Let A's calls reach the server before B starts.
await new Promise((r) => setTimeout(r, 1000));
const b = await connect("b");
const bMs = [];
const bTexts = [];
for (let i = 0; i < 5; i++) {
  const t0 = performance.now();
  const r = await b.callTool({ name: "execute_ui_action", arguments: { action: `b_${i}` } });
  bMs.push(performance.now() - t0);
  bTexts.push(r.content[0].text);
}
const bDoneAt = performance.now() - started;
const aResults = await Promise.all(slow);
// A reply event may come before its POST's own answer; closing only then aborts nothing.
await new Promise((r) => setTimeout(r, 300));
await a.close();
await b.close();
console.log(JSON.stringify({ bMs, bTexts, bDoneAt, a: aResults, errors }));
