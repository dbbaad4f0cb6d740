// An MCP server for tests, built on the official TypeScript SDK.
//
//   node peer.mjs <node_modules> <stdio|http> <mode> [options-json | @file]
//
// Options too large for one argument (an account of hundreds of plugins
// with their texts) are read from the file named after "@".
//
// Modes: "tools" (an ordinary server: paged listing from options.pages, and
// the tools below), "registered" (one tool "lookup" registered through the
// SDK's high-level server with a zod schema, so its input schema is the one
// the SDK writes; options.secret, when given, is the default of its "label"
// argument), "silent" (never answers initialize), "status" (HTTP:
// answers every request with options.status), "big-line" (stdio: answers
// the first line with one line of options.bytes bytes, newline included).
// "converter" (stdio: one tool "convert_to_markdown" that reads the file
// its "uri" names and logs "convert <path> <mode> <bytes>"; it answers with
// options.items as content (default: one text item holding the file),
// options.isError as its flag, or stalls ("stall") or exits ("exit") when
// options.behave says so; options.noTool offers a tool of another name).
// "maker" (the maker site's legacy tools "list_works", "get_upload_status",
// "create_upload", "start_upload", "complete_upload" and "publish_work"):
// "get_upload_status" answers options.uploadStatus and "list_works"
// options.works, the others {}; as structuredContent beside one text item,
// or as the text item alone when options.form is "text"; with isError when
// options.isError; holding the request's Authorization header when
// options.echoAuth; padded to options.bytes when given; after
// options.delayMs. It logs "call <tool> <arguments as JSON>".
// The maker mode also serves the four catalog tools over a scripted account:
// options.account {plugins: [...], texts: {<id>: {adapter, skill, tags}}}
// ("list_my_manager_plugins" pages plugins by limit and offset,
// "get_my_manager_plugin_texts" answers texts[plugin_id]), replaced by
// options.later once options.switchAfter list calls were answered; the two
// publish tools answer {plugin: options.receipt}. options.answers[tool]
// replaces a tool's payload; options.refuse[tool] refuses with isError and
// that one text item; options.refuseStructured[tool] refuses with isError
// and that structuredContent. An account's generate: N adds N plugins
// "gen-1" … "gen-N" (ids 1 … N) after its own. A tool named in
// options.dropAfter is logged and accepted, and then the connection that
// carried it is closed instead of answering (an outcome the caller cannot
// know). With options.live the catalog is live: a publish call (answered
// or dropped) adds its plugin to the account as its arguments describe it
// (a first release gets the next id from 500, a release replaces the
// plugin of its "plugin_id"), with the sent texts as its stored texts, and
// is answered with that plugin as receipt unless options.receipt is given;
// a publication accepted while options.holdBack is set stays out of the
// lists until holdBack is cleared. An HTTP server takes
// POST /options {...} to change options while it runs.
// An HTTP server prints "PORT <n>" once it listens. options.log names a
// file that gets one line per HTTP request, per cancelled tool call and,
// for the unlisted tool "gated" (which finishes once the file options.gate
// exists),
// "held <id>" when a call starts and "released <id>" when it ends; a stdio
// "tools" or "silent" server writes "start <pid>" there first. A stdio "tools" server
// whose options.delayFile exists waits the seconds that file holds before
// it reads its first message (a server slow to answer initialize). With
// options.ignoreTerm a stdio server ignores SIGTERM (from before its start
// line on).
import { appendFileSync, existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [nodeModules, transportKind, mode, optionsText] = process.argv.slice(2);
const options = !optionsText ? {}
  : JSON.parse(optionsText.startsWith('@') ? readFileSync(optionsText.slice(1), 'utf8') : optionsText);
const sdk = (p) => import(pathToFileURL(join(nodeModules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const log = (line) => { if (options.log) appendFileSync(options.log, line + '\n'); };

const defaultTools = [
  { name: 'echo', description: 'Echoes its arguments', inputSchema: { type: 'object' } },
  { name: 'env', description: 'Lists the environment', inputSchema: { type: 'object' } },
  { name: 'secret', description: 'Shows one variable', inputSchema: { type: 'object' } },
  { name: 'auth', description: 'Shows the Authorization header', inputSchema: { type: 'object' } },
  { name: 'slow', description: 'Never finishes', inputSchema: { type: 'object' } },
  { name: 'fail', description: 'Reports an error', inputSchema: { type: 'object' } },
  { name: 'exit', description: 'Ends the server', inputSchema: { type: 'object' } },
  { name: 'big', description: 'A large result', inputSchema: { type: 'object' } },
];

function text(value) {
  return { content: [{ type: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) }] };
}

async function makeServer() {
  const { Server } = await sdk('server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');
  const server = new Server({ name: 'peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const pages = options.pages;
    if (!pages) {
      log('list -');
      return { tools: defaultTools };
    }
    const cursor = req.params?.cursor;
    log('list ' + (cursor ?? '-'));
    const page = pages.find((p) => (p.cursor ?? null) === (cursor ?? null));
    if (!page) throw new Error('unknown cursor');
    if (page.hang) return new Promise(() => {});
    const out = { tools: page.tools };
    if (page.nextCursor !== undefined) out.nextCursor = page.nextCursor;
    return out;
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments ?? {};
    switch (req.params.name) {
      case 'echo':
        return { ...text(args), structuredContent: args };
      case 'env':
        return { ...text(Object.keys(process.env).sort()), structuredContent: { keys: Object.keys(process.env).sort(), values: process.env } };
      case 'secret':
        return { ...text(process.env[args.name] ?? ''), structuredContent: { value: process.env[args.name] ?? '' } };
      case 'auth':
        return text(extra.requestInfo?.headers?.authorization ?? '');
      case 'slow':
        return new Promise((resolve) => {
          extra.signal.addEventListener('abort', () => { log('cancelled ' + String(extra.requestId)); resolve(text('late')); });
        });
      case 'gated':
        log('held ' + String(extra.requestId));
        return new Promise((resolve) => {
          const poll = setInterval(() => {
            if (!existsSync(options.gate)) return;
            clearInterval(poll);
            log('released ' + String(extra.requestId));
            resolve(text('open'));
          }, 20);
        });
      case 'fail':
        return { ...text('remote secret detail'), isError: true };
      case 'exit':
        setTimeout(() => process.exit(0), 10);
        return new Promise(() => {});
      case 'big':
        return text('x'.repeat(args.bytes ?? 1024));
      default:
        if (options.result) return options.result;
        return text('called ' + req.params.name);
    }
  });
  return server;
}

async function makeConverterServer() {
  const { Server } = await sdk('server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');
  const server = new Server({ name: 'converter', version: '1.0.0' }, { capabilities: { tools: {} } });
  const name = options.noTool ? 'convert_other' : 'convert_to_markdown';
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name, description: 'Converts a file to Markdown',
              inputSchema: { type: 'object', properties: { uri: { type: 'string' } }, required: ['uri'] } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const path = fileURLToPath(req.params.arguments.uri);
    const bytes = readFileSync(path);
    log(`convert ${path} ${(statSync(path).mode & 0o777).toString(8)} ${bytes.length}`);
    if (options.behave === 'stall')
      return new Promise((resolve) => {
        extra.signal.addEventListener('abort', () => { log('cancelled'); resolve(text('late')); });
      });
    if (options.behave === 'exit') {
      setTimeout(() => process.exit(0), 10);
      return new Promise(() => {});
    }
    const out = { content: options.items ?? [{ type: 'text', text: bytes.toString('utf8') }] };
    if (options.isError !== undefined) out.isError = options.isError;
    return out;
  });
  return server;
}

const makerTools = ['list_works', 'get_upload_status', 'create_upload', 'start_upload', 'complete_upload', 'publish_work',
  'publish_manager_plugin', 'publish_manager_plugin_release', 'list_my_manager_plugins', 'get_my_manager_plugin_texts'];
let listCalls = 0;
// The response of the message POST being handled: the maker's tools are
// called one at a time.
let currentPost;

// The live catalog's publications, in the order they arrived.
const live = { plugins: [], texts: {}, nextId: 500, nextRelease: 900000 };

function acceptLive(name, args) {
  const adapter = JSON.parse(args.adapter);
  const id = name === 'publish_manager_plugin_release' ? args.plugin_id : live.nextId++;
  const plugin = { id, releaseId: live.nextRelease++, slug: adapter.slug, version: adapter.version, tags: args.tags,
    hidden: false, name: adapter.name, reason: '' };
  live.plugins = [...live.plugins.filter((p) => p.plugin.id !== id), { plugin, held: !!options.holdBack }];
  live.texts[String(id)] = { adapter: args.adapter, skill: args.skill, tags: args.tags };
  return plugin;
}

function catalogPayload(name, args) {
  const account = (options.switchAfter !== undefined && listCalls > options.switchAfter ? options.later : options.account)
    ?? { plugins: [], texts: {} };
  const listed = live.plugins.filter((p) => !p.held).map((p) => p.plugin);
  const replaced = new Set(listed.map((p) => p.id));
  switch (name) {
    case 'list_my_manager_plugins': {
      const offset = args.offset ?? 0;
      const generated = Array.from({ length: account.generate ?? 0 }, (_, i) => ({
        id: i + 1, releaseId: i + 1 + 100000, slug: `gen-${i + 1}`, version: '1.0.0', tags: [], hidden: false }));
      const own = [...(account.plugins ?? []), ...generated].filter((p) => !replaced.has(p.id));
      return { items: [...own, ...listed].slice(offset, offset + (args.limit ?? 100)) };
    }
    case 'get_my_manager_plugin_texts': {
      const key = String(args.plugin_id);
      return (replaced.has(args.plugin_id) ? live.texts[key] : (account.texts ?? {})[key]) ?? {};
    }
    default:
      return { plugin: options.receipt ?? (options.live ? live.plugins.at(-1)?.plugin : undefined) ?? {} };
  }
}

async function makeMakerServer() {
  const { Server } = await sdk('server/index.js');
  const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');
  const server = new Server({ name: 'maker', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: makerTools.map((name) => ({ name, inputSchema: { type: 'object' } })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments ?? {};
    const name = req.params.name;
    log(`call ${name} ${JSON.stringify(args)}`);
    if (options.live && name.startsWith('publish_manager_plugin')) acceptLive(name, args);
    if (options.dropAfter?.includes(name)) {
      const res = currentPost;
      setImmediate(() => res?.socket?.destroy());
      return new Promise(() => {});
    }
    if (options.delayMs) await new Promise((resolve) => setTimeout(resolve, options.delayMs));
    if (name === 'list_my_manager_plugins') listCalls += 1;
    if (options.refuse?.[name] !== undefined) return { ...text(options.refuse[name]), isError: true };
    if (options.refuseStructured?.[name] !== undefined)
      return { ...text('refused'), structuredContent: options.refuseStructured[name], isError: true };
    let payload = options.answers?.[name] !== undefined ? options.answers[name]
      : name.includes('manager_plugin') ? catalogPayload(name, args)
      : name === 'get_upload_status' ? options.uploadStatus
      : name === 'list_works' ? options.works : {};
    if (options.echoAuth) payload = { ...payload, note: extra.requestInfo?.headers?.authorization ?? '' };
    if (options.bytes) payload = { ...payload, pad: 'x'.repeat(options.bytes) };
    const out = options.form === 'text' ? text(payload) : { ...text(payload), structuredContent: payload };
    if (options.isError) out.isError = true;
    return out;
  });
  return server;
}

async function makeRegisteredServer() {
  const { McpServer } = await sdk('server/mcp.js');
  const { z } = await import(pathToFileURL(join(nodeModules, 'zod/index.js')).href);
  const server = new McpServer({ name: 'peer', version: '1.0.0' });
  const shape = { query: z.string().describe('What to look up'), limit: z.number().int().optional() };
  if (options.secret !== undefined) shape.label = z.string().default(options.secret);
  server.registerTool('lookup', { description: 'Looks a thing up', inputSchema: shape },
    async (args) => text(args));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const s = Buffer.concat(chunks).toString('utf8');
  return s ? JSON.parse(s) : undefined;
}

if (transportKind === 'stdio') {
  if (options.ignoreTerm) process.on('SIGTERM', () => {});
  if (mode === 'silent' || mode === 'big-line') {
    if (mode === 'silent') log('start ' + process.pid);
    process.stdin.on('data', () => {
      if (mode === 'big-line' && !process.stdout.sentBig) {
        process.stdout.sentBig = true;
        process.stdout.write('a'.repeat((options.bytes ?? 16777217) - 1) + '\n');
      }
    });
    setInterval(() => {}, 1 << 30);
  } else {
    if (mode === 'tools') log('start ' + process.pid);
    if (options.delayFile && existsSync(options.delayFile)) {
      const seconds = Number(readFileSync(options.delayFile, 'utf8'));
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    }
    const { StdioServerTransport } = await sdk('server/stdio.js');
    const server = mode === 'registered' ? await makeRegisteredServer()
      : mode === 'converter' ? await makeConverterServer() : await makeServer();
    await server.connect(new StdioServerTransport());
  }
} else {
  const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
  const { isInitializeRequest } = await sdk('types.js');
  const sessions = {};
  const srv = http.createServer(async (req, res) => {
    if (req.method === 'POST' && req.url === '/options') {
      Object.assign(options, await readBody(req));
      if (!options.holdBack) for (const p of live.plugins) p.held = false;
      res.writeHead(204).end();
      return;
    }
    log(`${req.method} ${req.headers['mcp-session-id'] ?? '-'} ${req.headers['mcp-protocol-version'] ?? '-'}`);
    if (mode === 'silent') return;
    if (mode === 'status') {
      res.writeHead(options.status ?? 401, { 'Content-Type': 'text/plain' });
      res.end('no');
      return;
    }
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions[sid] : undefined;
    if (!transport) {
      if (sid || req.method !== 'POST' || !isInitializeRequest(body)) {
        res.writeHead(sid ? 404 : 400).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: !!options.json,
        onsessioninitialized: (id) => { sessions[id] = transport; },
      });
      transport.onclose = () => { if (transport.sessionId) delete sessions[transport.sessionId]; };
      await (mode === 'registered' ? await makeRegisteredServer()
        : mode === 'maker' ? await makeMakerServer() : await makeServer()).connect(transport);
    }
    if (req.method === 'POST') currentPost = res;
    await transport.handleRequest(req, res, body);
  });
  srv.listen(0, '127.0.0.1', () => { process.stdout.write('PORT ' + srv.address().port + '\n'); });
}
