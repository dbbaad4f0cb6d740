// The MCP SDK's own client calling one tool many times on one session, for
// bench_mcp_server_calls: the same client against the local MCP server and
// against the SDK's example server.
//
//   node sdk_tool_calls.mjs <node_modules> <url> <token or -> <tool> <arguments-json> <calls>
//
// Connects (initialize, initialized), calls the tool once unmeasured, then
// <calls> times one after another, and prints the seconds those took. A
// call that fails or answers isError ends it with exit code 1.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [nodeModules, url, token, tool, argumentsText, callsText] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(join(nodeModules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const headers = token && token !== '-' ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: 'tvl-bench', version: '1' });
await client.connect(transport);
const args = JSON.parse(argumentsText);
const calls = Number(callsText);
const call = async () => {
  const result = await client.callTool({ name: tool, arguments: args });
  if (result.isError) {
    console.error(JSON.stringify(result));
    process.exit(1);
  }
};
await call();
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await call();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds.toFixed(6));
await client.close();
process.exit(0);
