// One SDK agent that reads its stream and makes `count` calls of one tool at once. Prints each result's length,
// error flag and first bytes, and any client error.
// Arguments: the stream URL, the count, the tool name, its arguments as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [url, count, tool, args] = process.argv.slice(2);
const errors = [];
const client = new Client({ name: "concurrent", version: "1.0.0" });
client.onerror = (e) => errors.push(String(e));
await client.connect(new SSEClientTransport(new URL(url)));
const calls = [];
for (let i = 0; i < Number(count); i++)
  calls.push(
    client
      .callTool({ name: tool, arguments: JSON.parse(args) }, undefined, { timeout: 120000 })
      .then((r) => ({ bytes: r.content[0].text.length, isError: r.isError, head: r.content[0].text.slice(0, 200) }))
      .catch((e) => ({ bytes: 0, isError: true, head: String(e) })),
  );
const results = await Promise.all(calls);
await client.close();
console.log(JSON.stringify({ results, errors }));
