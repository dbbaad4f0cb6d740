// An HTTP front for a stdio MCP server, built on the SDK's transports, so
// that tools that speak only HTTP (the conformance suite) reach it: every
// session the front opens starts `options.command --mcp-stdio` with
// `options.env` and relays each message both ways as it is.
//
//   node stdio_front.mjs <node_modules> <options-json>
//
// Listens on 127.0.0.1 at path /mcp and prints {"url": ...} once ready;
// runs until killed.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [nodeModules, optionsText] = process.argv.slice(2);
const options = JSON.parse(optionsText ?? '{}');
const sdk = (p) => import(pathToFileURL(join(nodeModules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const sessions = new Map();

async function open() {
  const child = new StdioClientTransport({
    command: options.command,
    args: ['--mcp-stdio'],
    env: { ...process.env, ...options.env },
  });
  const front = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => sessions.set(id, front),
  });
  front.onmessage = (message) => child.send(message).catch(() => {});
  child.onmessage = (message) => {
    const answer = 'id' in message && !('method' in message);
    front.send(message, answer ? { relatedRequestId: message.id } : undefined).catch(() => {});
  };
  front.onclose = () => {
    if (front.sessionId) sessions.delete(front.sessionId);
    child.close().catch(() => {});
  };
  child.onclose = () => front.close().catch(() => {});
  await child.start();
  await front.start();
  return front;
}

const server = http.createServer(async (req, res) => {
  try {
    let body;
    if (req.method === 'POST') {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    }
    const id = req.headers['mcp-session-id'];
    let front = id ? sessions.get(id) : undefined;
    if (!front && !id && body && body.method === 'initialize') front = await open();
    if (!front) {
      res.writeHead(id ? 404 : 400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'No such session' }, id: null }));
      return;
    }
    await front.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(400, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32700, message: String(e?.message ?? e) }, id: null }));
  }
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}/mcp` }) + '\n');
});
