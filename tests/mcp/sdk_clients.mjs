// Agents as the official SDK builds them: each client opens its own stream, lists the tools, pings, posts a message
// without a session (refused) and queues its own UI action; any reply that reaches the wrong client shows up as an
// error of that client or as a wrong result.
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
  // A message posted without a session, carrying the id this client uses next, must reach no one.
  const headers = { "Content-Type": "application/json", ...(key ? { "x-api-key": key } : {}) };
  const injected = await fetch(new URL("/api/mcp/messages", url), {
    method: "POST",
    headers,
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 3,
      method: "tools/call",
      params: { name: "execute_ui_action", arguments: { action: "injected" } },
    }),
  });
  const injectedAnswer = `${injected.status} ${await injected.text()}`;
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
    injected: injectedAnswer,
    errors,
  };
}

const names = key ? ["keyed"] : ["alpha", "beta"];
const results = await Promise.all(names.map(agent));
console.log(JSON.stringify(results));
