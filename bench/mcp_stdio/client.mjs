// The reference client's side of the stdio and HTTP benchmarks: the TypeScript SDK's Client over
// its StdioClientTransport, or its StreamableHTTPClientTransport when the server is an address,
// doing what the program is timed doing. Prints one JSON line.
//
//   node client.mjs calls N TOOL ARGUMENTS_JSON -- COMMAND ARGS...   sequential tools/call, after one connect
//   node client.mjs calls N TOOL ARGUMENTS_JSON -- http://HOST:PORT/PATH
//   node client.mjs starts N -- COMMAND ARGS...                      spawn + initialize + tools/list, N times
//
// Run from the folder whose node_modules holds the pinned SDK (run.py copies it there).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, countText, ...rest] = process.argv.slice(2);
const split = rest.indexOf("--");
const [command, ...args] = rest.slice(split + 1);
const count = Number(countText);

async function connected() {
  const client = new Client({ name: "bench", version: "1.0.0" });
  const remote = /^https?:\/\//.test(command);
  await client.connect(
    remote
      ? new StreamableHTTPClientTransport(new URL(command))
      : new StdioClientTransport({ command, args, stderr: "ignore" }),
  );
  return client;
}

const ms = () => Number(process.hrtime.bigint()) / 1e6;

if (mode === "calls") {
  const [tool, argumentsJson] = rest.slice(0, split);
  const toolArguments = JSON.parse(argumentsJson);
  const client = await connected();
  const first = await client.callTool({ name: tool, arguments: toolArguments });
  const start = ms();
  for (let i = 0; i < count; i++) await client.callTool({ name: tool, arguments: toolArguments });
  const total = ms() - start;
  await client.close();
  console.log(JSON.stringify({ totalMs: total, first }));
} else if (mode === "starts") {
  const times = [];
  let tools = 0;
  for (let i = 0; i < count; i++) {
    const start = ms();
    const client = await connected();
    tools = (await client.listTools()).tools.length;
    times.push(ms() - start);
    await client.close();
  }
  console.log(JSON.stringify({ timesMs: times, tools }));
} else {
  console.error("usage: client.mjs calls|starts N ...");
  process.exit(2);
}
