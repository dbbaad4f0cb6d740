// An outside agent for tests, built on the official TypeScript SDK client.
//
//   node client.mjs <node_modules> <mode> <options-json>
//
// options.url and options.token: the streamable-HTTP endpoint and the
// bearer token sent as "Authorization: Bearer <token>"; or options.command:
// a program started with "--mcp-stdio" and options.env over the stdio
// transport. Modes, each printing
// one JSON line per step on standard output:
//   "info"  connect; {"server", "capabilities", "instructions",
//           "protocolVersion"}, then {"tools": [names in listed order]}
//   "call"  connect; for each of options.calls ({name, arguments}) the tool
//           result, or {"error": text} when the request failed; with
//           options.timed the results are printed only once the last call
//           answered, followed by {"callSeconds": the calls' time on this
//           session, connection excluded}
// A failed connection prints {"connectError": text} and exits 0.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [nodeModules, mode, optionsText] = process.argv.slice(2);
const options = optionsText ? JSON.parse(optionsText) : {};
const sdk = (p) => import(pathToFileURL(join(nodeModules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');

const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const transport = options.command
  ? new StdioClientTransport({ command: options.command, args: ['--mcp-stdio'], env: { ...process.env, ...options.env } })
  : new StreamableHTTPClientTransport(new URL(options.url), {
      requestInit: { headers: { Authorization: 'Bearer ' + options.token } },
    });
const client = new Client({ name: 'test-agent', version: '1.0.0' });
try {
  await client.connect(transport);
} catch (e) {
  print({ connectError: String(e?.message ?? e) });
  process.exit(0);
}

if (mode === 'info') {
  print({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    protocolVersion: transport.protocolVersion,
  });
  const listed = await client.listTools();
  print({ tools: listed.tools.map((t) => t.name) });
} else if (mode === 'call') {
  const results = [];
  const started = performance.now();
  for (const call of options.calls ?? []) {
    let result;
    try {
      result = await client.callTool({ name: call.name, arguments: call.arguments });
    } catch (e) {
      result = { error: String(e?.message ?? e) };
    }
    if (options.timed) results.push(result);
    else print(result);
  }
  const seconds = (performance.now() - started) / 1000;
  results.forEach(print);
  if (options.timed) print({ callSeconds: seconds });
}
if (transport.terminateSession) await transport.terminateSession().catch(() => {});
await client.close();
