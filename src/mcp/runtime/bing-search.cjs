'use strict';
// The web search script of the MCP runtime archive ("bin/bing-search.cjs"),
// run by the runtime's Node for one result page: it reads one JSON request
// line from standard input,
//
//   {"query":"…","count":24,"position":{"first":1,"row_offset":0}}
//
// loads the result page that starts at `first` in a headless browser driven
// through the bundled playwright-core, and prints one JSON answer line,
//
//   {"status":"available","results":[{"title":…,"url":…,"snippet":…},…],
//    "truncated":false,"next":{"first":11,"row_offset":0}}
//
// then exits with code 0. The application keeps standard input open until
// the script has exited, so the script answers the first line and stops; an
// input that ends before any line is answered with nothing.
//
// Answers: "available" with the page's hits (`next` is where the following
// page starts: further rows of the same page as a larger `row_offset`, or the
// page behind the "next" link with `row_offset` 0; null when there is none;
// reason "invalid_pagination" when a next link is there but unreadable);
// "needs_configuration" when no browser is found or it does not start;
// "unavailable" with reason "query_rejected" when the site refuses the
// request itself (400, 413, 414, 431), and without a reason for anything
// else (no answer, another error status, a page without a result list such
// as a verification page, a malformed request).
//
// The browser: the first of chromium, chromium-browser, google-chrome-stable
// and google-chrome found in PATH (playwright-core never downloads one). It
// runs headless with a fresh profile, which also serves as its home and is
// removed afterwards, with the background services that reach the network
// turned off, and every request other than to the search site itself
// aborted, as is every image, font and media load.
//
// The search site is https://www.bing.com. TVL_SEARCH_ORIGIN (an http or
// https origin) replaces it; the application never passes that variable (the
// runtime's Node gets a cleared, allow-listed environment), so only a test
// that builds its own command can point the script elsewhere.

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';

const fs = require('fs');
const os = require('os');
const path = require('path');

const DEFAULT_ORIGIN = 'https://www.bing.com';
const EXCHANGE_BYTES = 262144;  // each way, as the application reads it
const MAX_COUNT = 24;
const TITLE_CHARS = 2048;        // the application keeps 512 bytes of a title
const SNIPPET_CHARS = 4096;      // and 1,536 of a snippet
const URL_CHARS = 4096;
// The application waits 45 s for the whole exchange; the script answers
// within this, closing included.
const BUDGET_MS = 40000;
const CLOSE_MS = 5000;
const BROWSERS = ['chromium', 'chromium-browser', 'google-chrome-stable', 'google-chrome'];
// The browser keeps its sandbox: it renders a remote site's pages. Only as
// root, where Chromium refuses to start with it, does it run without one.
const AS_ROOT = typeof process.getuid === 'function' && process.getuid() === 0;
const BROWSER_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--disable-dev-shm-usage',
  ...(AS_ROOT ? ['--no-sandbox'] : []),
];
const PROFILE_PREFIX = 'tolvane-search-';
const PROFILE_MS = 15 * 60 * 1000;
const REJECTED_STATUSES = new Set([400, 413, 414, 431]);

const started = Date.now();
const remaining = () => BUDGET_MS - (Date.now() - started);

function plain(status, reason) {
  const out = { status, results: [], truncated: false };
  if (reason) out.reason = reason;
  return out;
}

function readRequestLine() {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = (line) => {
      if (done) return;
      done = true;
      process.stdin.pause();
      process.stdin.removeAllListeners('data');
      resolve(line);
    };
    process.stdin.on('data', (chunk) => {
      const at = chunk.indexOf(0x0a);
      if (at >= 0) {
        chunks.push(chunk.subarray(0, at));
        finish(Buffer.concat(chunks).toString('utf8'));
        return;
      }
      chunks.push(chunk);
      size += chunk.length;
      if (size > EXCHANGE_BYTES) finish('');  // over the limit: not a request
    });
    process.stdin.on('end', () => finish(size > 0 ? Buffer.concat(chunks).toString('utf8') : null));
    process.stdin.on('error', () => finish(null));
  });
}

const isCount = (n) => Number.isSafeInteger(n) && n >= 0;

function parseRequest(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return null;
  }
  if (!request || typeof request !== 'object') return null;
  const { query, count, position } = request;
  if (typeof query !== 'string' || query.trim() === '') return null;
  if (!isCount(count) || count < 1) return null;
  if (!position || typeof position !== 'object') return null;
  if (!isCount(position.first) || position.first < 1 || !isCount(position.row_offset)) return null;
  return { query, count: Math.min(count, MAX_COUNT), first: position.first, rowOffset: position.row_offset };
}

function searchOrigin() {
  const configured = process.env.TVL_SEARCH_ORIGIN;
  if (configured === undefined || configured === '') return DEFAULT_ORIGIN;
  try {
    const url = new URL(configured);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return url.origin;
  } catch {
    return null;
  }
}

function findBrowser() {
  const dirs = (process.env.PATH || '/usr/local/bin:/usr/bin:/bin').split(':').filter((d) => path.isAbsolute(d));
  for (const name of BROWSERS) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        if (!fs.statSync(candidate).isFile()) continue;
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// The site's own hosts: the origin's host and, for a "www." host, the other
// hosts of its domain (a site may send a reader to a regional host).
function siteMatcher(origin) {
  const site = new URL(origin);
  const domain = site.hostname.startsWith('www.') ? site.hostname.slice(4) : null;
  return (href) => {
    let url;
    try {
      url = new URL(href);
    } catch {
      return false;
    }
    if (url.origin === site.origin) return true;
    return domain !== null && url.protocol === 'https:' && url.hostname.endsWith('.' + domain);
  };
}

// A result link that goes through the site's click counter carries its
// target in `u`: "a1" followed by the address in base64url.
function targetOf(href, onSite) {
  try {
    const url = new URL(href);
    if (!onSite(href) || url.pathname !== '/ck/a') return href;
    const u = url.searchParams.get('u');
    if (!u || !u.startsWith('a1')) return href;
    const decoded = Buffer.from(u.slice(2), 'base64url').toString('utf8');
    const target = new URL(decoded);
    return target.protocol === 'http:' || target.protocol === 'https:' ? target.href : href;
  } catch {
    return href;
  }
}

const squeeze = (text) => String(text || '').replace(/\s+/g, ' ').trim();

function cut(text, limit, flags) {
  if (text.length <= limit) return text;
  flags.truncated = true;
  let end = limit;
  // Never split a surrogate pair.
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// Reads the result list in the page: every result row in order (a row
// without a link stays as null, so that row offsets keep counting rows) and
// the next-page link. Null when the page has no result list.
function readPage() {
  const list = document.querySelector('#b_results');
  if (!list) return null;
  const rows = [];
  for (const row of list.querySelectorAll(':scope > li.b_algo')) {
    const link = row.querySelector('h2 a[href]');
    if (!link) {
      rows.push(null);
      continue;
    }
    const snippet = row.querySelector('.b_caption p') || row.querySelector('p');
    rows.push({ title: link.textContent, url: link.href, snippet: snippet ? snippet.textContent : '' });
  }
  const next = document.querySelector('a.sb_pagN[href]');
  return { rows, next: next ? next.href : null };
}

function nextFirst(href) {
  try {
    const first = new URL(href).searchParams.get('first');
    if (first === null || !/^[0-9]{1,16}$/.test(first)) return null;
    const n = Number(first);
    return Number.isSafeInteger(n) && n >= 1 ? n : null;
  } catch {
    return null;
  }
}

function buildAnswer(request, page, onSite) {
  const flags = { truncated: false };
  const taken = page.rows.slice(request.rowOffset, request.rowOffset + request.count);
  const hits = [];
  taken.forEach((row, i) => {
    if (row === null) {
      flags.truncated = true;
      return;
    }
    const url = targetOf(row.url, onSite);
    if (url.length > URL_CHARS) {
      flags.truncated = true;
      return;
    }
    hits.push({
      row: request.rowOffset + i,
      hit: {
        title: cut(squeeze(row.title), TITLE_CHARS, flags),
        url,
        snippet: cut(squeeze(row.snippet), SNIPPET_CHARS, flags),
      },
    });
  });

  let next = null;
  let reason = null;
  if (page.rows.length > request.rowOffset + request.count) {
    next = { first: request.first, row_offset: request.rowOffset + request.count };
  } else if (page.next !== null) {
    const first = nextFirst(page.next);
    if (first === null) reason = 'invalid_pagination';
    else next = { first, row_offset: 0 };
  }

  const answer = () => {
    const out = { status: 'available', results: hits.map((h) => h.hit), truncated: flags.truncated, next };
    if (reason) out.reason = reason;
    return JSON.stringify(out);
  };
  // Rows that do not fit the exchange come with the next page.
  let text = answer();
  while (Buffer.byteLength(text) > EXCHANGE_BYTES - 1 && hits.length > 1) {
    const dropped = hits.pop();
    next = { first: request.first, row_offset: dropped.row };
    reason = null;
    flags.truncated = true;
    text = answer();
  }
  return text;
}

// A script killed by the application (past its time limit) leaves its
// profile behind; no search lives as long as PROFILE_MS, so older ones go.
function sweepProfiles() {
  const dir = os.tmpdir();
  let names = [];
  try {
    names = fs.readdirSync(dir).filter((n) => n.startsWith(PROFILE_PREFIX));
  } catch {
    return;
  }
  for (const name of names) {
    try {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      if (st.isDirectory() && st.uid === process.getuid() && Date.now() - st.mtimeMs > PROFILE_MS) {
        fs.rmSync(full, { recursive: true, force: true });
      }
    } catch {
      // another one's, or already gone
    }
  }
}

async function withLimit(promise, ms) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, Math.max(ms, 0));
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

async function search(request) {
  const origin = searchOrigin();
  const executablePath = findBrowser();
  if (origin === null || executablePath === null) return JSON.stringify(plain('needs_configuration'));
  const onSite = siteMatcher(origin);

  let chromium;
  try {
    ({ chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core')));
  } catch {
    return JSON.stringify(plain('needs_configuration'));
  }

  sweepProfiles();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), PROFILE_PREFIX));
  let context = null;
  try {
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath,
        headless: true,
        chromiumSandbox: !AS_ROOT,
        args: BROWSER_FLAGS,
        // What the browser writes outside its profile (certificate store,
        // caches) goes inside it too, and goes with it.
        env: {
          ...process.env,
          HOME: profile,
          XDG_CONFIG_HOME: path.join(profile, '.config'),
          XDG_CACHE_HOME: path.join(profile, '.cache'),
          XDG_DATA_HOME: path.join(profile, '.local', 'share'),
        },
        acceptDownloads: false,
        serviceWorkers: 'block',
        timeout: Math.max(remaining() - 10000, 5000),
      });
    } catch {
      return JSON.stringify(plain('needs_configuration'));
    }
    await context.route('**/*', (route) => {
      const req = route.request();
      const kind = req.resourceType();
      if (!onSite(req.url()) || kind === 'image' || kind === 'media' || kind === 'font') return route.abort();
      return route.continue();
    });
    const page = context.pages()[0] || (await context.newPage());
    const params = new URLSearchParams({ q: request.query });
    if (request.first > 1) params.set('first', String(request.first));
    let response;
    try {
      response = await page.goto(`${origin}/search?${params}`, {
        waitUntil: 'domcontentloaded',
        timeout: Math.max(remaining() - CLOSE_MS, 1000),
      });
    } catch {
      return JSON.stringify(plain('unavailable'));
    }
    if (!response) return JSON.stringify(plain('unavailable'));
    if (REJECTED_STATUSES.has(response.status())) return JSON.stringify(plain('unavailable', 'query_rejected'));
    if (!response.ok() || !onSite(page.url())) return JSON.stringify(plain('unavailable'));
    const read = await page.evaluate(readPage);
    if (read === null) return JSON.stringify(plain('unavailable'));
    return buildAnswer(request, read, onSite);
  } finally {
    if (context !== null) await withLimit(context.close().catch(() => {}), CLOSE_MS);
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function main() {
  const line = await readRequestLine();
  if (line === null) return;
  const request = parseRequest(line);
  let text;
  try {
    text = request === null ? JSON.stringify(plain('unavailable')) : await search(request);
  } catch {
    text = JSON.stringify(plain('unavailable'));
  }
  await new Promise((resolve) => process.stdout.write(text + '\n', resolve));
}

main().then(
  () => process.exit(0),
  () => process.exit(0),
);
