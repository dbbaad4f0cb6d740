// The window side of bench_page_render: one window (1440×920) in a private
// home with realistic data — 100 installed adapter packages, a catalog of
// 1,000 releases (100 games of 10) on a loopback TLS stand-in, 1,000 items
// in the trash and one registered game — measured on request. Each line on
// standard input is a request; each answer one line (or "error <text>"):
//   visit        every page once, its first visit (the window has loaded
//                every page's code by then, its data not yet):
//                "<page>=<seconds>" for each, separated by spaces
//   page <name>  one navigation to the page: seconds from the address change
//                to the first frame painted after the page has drawn with its
//                data (its root is in place, every call it made has been
//                answered, and the long lists are drawn in full)
//   calls <name> the calls that navigation made, made again from the page's
//                script in the same order (a call waits for the answers it
//                waited for before), nothing rendered: seconds
//   pages        the pages' names, separated by spaces
//   repaint      the median time of one frame that repaints the whole window
// Both sides are timed inside the page (performance.now). Every navigation
// starts from a settled neutral page.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { closeWindow, openWindow, privateHome, startDriver, waitReady } from '../../web/tests/support/window.mjs';
import { installAdapter, must, steamGame } from '../../web/tests/support/games_world.mjs';
import { release, startCatalog } from '../../web/tests/support/catalog_service.mjs';
import { serveRequests } from './driver_loop.mjs';

const kPackages = 100;
const kCatalogGames = 100;
const kReleasesPerGame = 10;
const kTrashItems = 1000;
// The rows a long list draws at first (web/src/components/steps.ts).
const kShownRows = 100;

const games = [];
for (let g = 0; g < kCatalogGames; ++g) {
  const releases = [];
  for (let r = 0; r < kReleasesPerGame; ++r) {
    const n = g * kReleasesPerGame + r + 1;
    releases.push(release({ pluginId: n, releaseId: 10000 + n, slug: `bench-catalog-${n}` }));
  }
  games.push({ name: `Catalog Game ${g + 1}`, slug: `catalog-game-${g + 1}`, aliases: [`CG${g + 1}`], releases });
}
const catalog = await startCatalog(games);
const home = privateHome();
Object.assign(home.env, catalog.env);
const driver = await startDriver(home);
let w;

// Where each page is, and what it must show before it counts as drawn.
let pages = {};

/** Resolves with the first frame painted after `check` holds in the page; records the page's calls. */
const navigateScript = `
  const [hash, page, expect] = arguments;
  const done = arguments[arguments.length - 1];
  const calls = [];
  const byId = new Map();
  let open = 0;
  const onCall = (e) => {
    try {
      const { id, message } = JSON.parse(e.detail);
      const c = { command: message.command, payload: message.payload, start: performance.now(), end: null };
      calls.push(c);
      byId.set(id, c);
      ++open;
    } catch (_) {}
  };
  const onReply = (e) => {
    try {
      const c = byId.get(JSON.parse(e.detail).id);
      if (c && c.end === null) { c.end = performance.now(); --open; }
    } catch (_) {}
  };
  const stop = () => {
    window.removeEventListener('tvl-bridge:call', onCall);
    window.removeEventListener('tvl-bridge:reply', onReply);
  };
  window.addEventListener('tvl-bridge:call', onCall);
  window.addEventListener('tvl-bridge:reply', onReply);
  const start = performance.now();
  location.hash = hash;
  const drawn = () => {
    const main = document.querySelector('main[data-page="' + page + '"]');
    if (!main || !main.querySelector('[data-page-root], [data-empty]') || open > 0) return false;
    return !expect || document.querySelectorAll(expect.css).length >= expect.count;
  };
  const check = () => {
    if (drawn()) {
      // The next frame's callback comes after this frame is painted.
      requestAnimationFrame(() => {
        stop();
        done({ ms: performance.now() - start, calls });
      });
    } else if (performance.now() - start > 60000) {
      stop();
      done({ error: 'not drawn in 60 s: ' + page });
    } else {
      requestAnimationFrame(check);
    }
  };
  requestAnimationFrame(check);`;

const replayScript = `
  const [calls] = arguments;
  const done = arguments[arguments.length - 1];
  const start = performance.now();
  const answered = [];
  for (const c of calls) {
    const before = [];
    calls.forEach((d, j) => { if (d.end !== null && d.end < c.start) before.push(answered[j]); });
    answered.push(Promise.all(before).then(() => window.__TVL__.invoke(c.command, c.payload).catch(() => null)));
  }
  Promise.all(answered).then(() => done({ ms: performance.now() - start }));`;

// What one painted frame of the whole window costs here: the gaps between
// animation frames while the page's background changes on every frame.
const repaintScript = `
  const done = arguments[arguments.length - 1];
  const gaps = [];
  let last = performance.now();
  const frame = () => {
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    document.body.style.background = gaps.length % 2 ? '#fff' : '#eee';
    if (gaps.length < 12) return requestAnimationFrame(frame);
    document.body.style.background = '';
    const measured = gaps.slice(2).sort((a, b) => a - b);
    done({ ms: measured[Math.floor(measured.length / 2)] });
  };
  requestAnimationFrame(frame);`;

const lastCalls = new Map();

async function navigate(name) {
  const neutral = name === 'storage' ? 'history' : 'storage';
  for (const target of [neutral, name]) {
    const p = pages[target];
    const r = await w.executeAsyncScript(navigateScript, p.hash, p.page, p.expect ?? null);
    if (r.error) throw new Error(r.error);
    if (target === name) {
      lastCalls.set(name, r.calls);
      // Where the time went: the calls' answers, then the drawing.
      const answered = Math.max(0, ...r.calls.map((c) => c.end ?? 0)) - (r.calls[0]?.start ?? 0);
      process.stderr.write(`${name}: drawn at ${r.ms.toFixed(0)} ms, ${r.calls.length} calls answered within ${answered.toFixed(0)} ms of the first (${r.calls.map((c) => c.command).join(' ')})\n`);
      return r.ms;
    }
  }
  return 0;
}

async function setUp() {
  w = await openWindow(driver.url);
  await waitReady(w);
  await w.manage().window().setRect({ width: 1440, height: 920 });
  await w.manage().setTimeouts({ script: 120000 });

  // One game, 1,000 of its files moved to the trash in one reviewed plan.
  const folder = steamGame(home, { appId: '8080', installDir: 'RenderBench' });
  await installAdapter(w, 'tvltestgame');
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const trashDir = join(folder, 'Data', 'old');
  mkdirSync(trashDir, { recursive: true });
  const paths = [];
  for (let i = 0; i < kTrashItems; ++i) {
    const file = join(trashDir, `old-${String(i).padStart(4, '0')}.esp`);
    writeFileSync(file, `old plugin ${i}\n`);
    paths.push(file);
  }
  const plan = await must(w, 'trash_paths', { request: { paths, reason: 'bench', game_id: game.id } });
  await must(w, 'apply_plan', { planId: plan.id });
  for (let i = 1; i < kPackages; ++i) await installAdapter(w, `bench-package-${String(i).padStart(3, '0')}`);
  const packages = (await must(w, 'list_plugins')).length;
  const trashed = (await must(w, 'list_trash', { includeRestored: false })).length;
  if (packages < kPackages || trashed < kTrashItems) throw new Error(`${packages} packages and ${trashed} trash items`);

  const id = encodeURIComponent(game.id);
  pages = {
    chat: { hash: '#/chat', page: 'chat' },
    game: { hash: '#/game', page: 'game', expect: { css: '[data-game]', count: 1 } },
    'game-details': { hash: `#/game/${id}`, page: 'game', expect: { css: '[data-section="installs"]', count: 1 } },
    library: { hash: `#/library/${id}`, page: 'library', expect: { css: '[data-section="library"]', count: 1 } },
    history: { hash: '#/history', page: 'history' },
    plugins: { hash: '#/plugins', page: 'plugins', expect: { css: '[data-plugin]', count: packages } },
    // The long lists draw their first hundred rows and offer the rest.
    catalog: { hash: '#/catalog', page: 'catalog', expect: { css: '[data-catalog-release]', count: Math.min(kShownRows, kCatalogGames * kReleasesPerGame) } },
    trash: { hash: '#/trash', page: 'trash', expect: { css: '[data-trash-item]', count: Math.min(kShownRows, trashed) } },
    settings: { hash: '#/settings', page: 'settings' },
    storage: { hash: '#/storage', page: 'storage' },
    onboarding: { hash: '#/onboarding', page: 'onboarding' },
  };
}

await serveRequests(
  setUp,
  async (line) => {
    const [request, name] = line.split(' ');
    if (request === 'visit') {
      const first = [];
      for (const p of Object.keys(pages)) first.push(`${p}=${((await navigate(p)) / 1000).toFixed(4)}`);
      return first.join(' ');
    }
    if (request === 'page' && pages[name]) return `${(await navigate(name)) / 1000}`;
    if (request === 'calls' && lastCalls.has(name)) return `${(await w.executeAsyncScript(replayScript, lastCalls.get(name))).ms / 1000}`;
    if (request === 'repaint') return `${(await w.executeAsyncScript(repaintScript)).ms / 1000}`;
    if (request === 'pages') return Object.keys(pages).join(' ');
    return null;
  },
  async () => {
    if (w) await closeWindow(w);
    await driver.stop();
    home.remove();
    await catalog.close();
  },
);
