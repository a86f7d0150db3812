// One SDK agent that makes the given tool calls in order and prints each result's text and error flag, or the
// JSON-RPC error that refused the call ({error: {code, message}}).
// Arguments: the stream URL, an API key ("" for none), the calls as JSON [{name, arguments}].
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [url, key, calls] = process.argv.slice(2);
const options = key ? { requestInit: { headers: { "x-api-key": key } } } : {};
const client = new Client({ name: "calls", version: "1.0.0" });
await client.connect(new SSEClientTransport(new URL(url), options));
const results = [];
for (const call of JSON.parse(calls)) {
  try {
    const r = await client.callTool(call, undefined, { timeout: 600000 });
    results.push({ text: r.content[0].text, isError: r.isError });
  } catch (e) {
    if (typeof e.code !== "number") throw e;
    results.push({ error: { code: e.code, message: e.message } });
  }
}
await client.close();
console.log(JSON.stringify(results));
