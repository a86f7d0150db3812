// Two SDK agents: A starts `count` calls of one tool at once and leaves them in flight; meanwhile B times five
// in-process calls. Prints B's times, A's results (text, flag, milliseconds) and any client error.
// Arguments: the stream URL, the count, the tool name, its arguments as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [url, count, tool, args] = process.argv.slice(2);
const errors = [];
// Each client's POSTs: sent and answered so far (a call's reply may come on the stream before its POST's own answer).
const posts = { a: { sent: 0, answered: 0 }, b: { sent: 0, answered: 0 } };
async function connect(name) {
  const client = new Client({ name, version: "1.0.0" });
  client.onerror = (e) => errors.push(`${name}: ${e}`);
  const counted = async (input, init) => {
    if (init?.method !== "POST") return fetch(input, init);
    posts[name].sent++;
    try {
      return await fetch(input, init);
    } finally {
      posts[name].answered++;
    }
  };
  await client.connect(new SSEClientTransport(new URL(url), { fetch: counted }));
  return client;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Until `name` has had `n` POSTs answered, and none is under way.
async function answered(name, n = 0) {
  while (posts[name].answered < n || posts[name].answered < posts[name].sent) await sleep(10);
}

const a = await connect("a");
await answered("a");
const before = posts.a.answered;  // the connection's own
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
// A's calls have reached the server (each POST is answered once the server has taken its call) before B starts.
await answered("a", before + Number(count));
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
// Closing once every POST has its answer aborts nothing.
await answered("a");
await answered("b");
await a.close();
await b.close();
console.log(JSON.stringify({ bMs, bTexts, bDoneAt, a: aResults, errors }));
