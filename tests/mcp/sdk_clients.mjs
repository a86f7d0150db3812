// Agents as the official SDK builds them: each client opens its own stream, lists the tools, pings and queues its
// own UI action; any reply that reaches the wrong client shows up as an error of that client.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [url, key] = process.argv.slice(2);

async function agent(name) {
  const errors = [];
  const options = key ? { requestInit: { headers: { "x-api-key": key } } } : {};
  const transport = new SSEClientTransport(new URL(url), options);
  const client = new Client({ name, version: "1.0.0" });
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  const tools = await client.listTools();
  await client.ping();
  const call = await client.callTool({ name: "execute_ui_action", arguments: { action: `open_${name}` } });
  // A pause lets a stray reply meant for the other agent arrive before we judge.
  await new Promise((r) => setTimeout(r, 300));
  await client.close();
  return {
    name,
    tools: tools.tools.length,
    first: tools.tools[0].name,
    text: call.content[0].text,
    isError: call.isError,
    errors,
  };
}

const names = key ? ["keyed"] : ["alpha", "beta"];
const results = await Promise.all(names.map(agent));
console.log(JSON.stringify(results));
