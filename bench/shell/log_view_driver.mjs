// The window side of bench_log_view: one window in a private home with a
// registered game whose log is long, measured on request. Each line on
// standard input names a side; the answer is one line with its seconds
// (or "error <text>"):
//   page    the game page's "Read to the end": every page fetched and rendered
//   calls   the same read_logs calls, one page after the other, from the same
//           page's script, nothing rendered
// Both are timed inside the page (performance.now), so the driver's own
// round trips are not part of either.
import { closeSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { closeWindow, openWindow, privateHome, startDriver, waitReady } from '../../web/tests/support/window.mjs';
import { installAdapter, must, steamGame } from '../../web/tests/support/games_world.mjs';
import { serveRequests } from './driver_loop.mjs';

const pages = Number(process.env.TVL_BENCH_LOG_PAGES ?? 2000);
const home = privateHome();
const driver = await startDriver(home);
let w;
let game;
async function setUp() {
  w = await openWindow(driver.url);
  await waitReady(w);
  await w.manage().setTimeouts({ script: 3_600_000 });
  const folder = steamGame(home, { appId: '7070', installDir: 'LogBench' });
  await installAdapter(w, 'tvltestgame');
  game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  // A page holds at most 2,000 lines and 256 KiB of one file: lines of 127
  // characters fill both at once, so the log is `pages` pages long.
  const fd = openSync(join(folder, 'logs', 'latest.log'), 'w');
  const line = `${'x'.repeat(120)} ${'0'.repeat(5)}\n`;
  const block = line.repeat(2000);
  for (let p = 0; p < pages; ++p) writeSync(fd, block);
  closeSync(fd);
  await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(game.id)}'`);
  await w.wait(async () => (await w.executeScript("return !!document.querySelector('button[name=\"tab-logs\"]')")), 20000);
  await w.executeScript("document.querySelector('button[name=\"tab-logs\"]').click()");
  await w.wait(async () => (await w.executeScript("return !!document.querySelector('button[name=\"readAllLogs\"]')")), 20000);
}

const page = `const done = arguments[arguments.length - 1];
  const progress = () => document.querySelector('[data-log-progress]');
  const start = performance.now();
  document.querySelector('button[name="readAllLogs"]').click();
  const check = () => {
    const p = progress();
    if (p && p.dataset.logPhase === 'end') return done({ seconds: (performance.now() - start) / 1000, pages: Number(p.dataset.logPages) });
    if (p && p.dataset.logPhase === 'idle' && document.querySelector('[data-section="logs"] [data-field-error]'))
      return done({ error: document.querySelector('[data-section="logs"] [data-field-error]').textContent });
    setTimeout(check, 5);
  };
  check();`;
const calls = `const done = arguments[arguments.length - 1];
  const gameId = arguments[0];
  (async () => {
    const start = performance.now();
    let cursor = null;
    let n = 0;
    do {
      const answer = await window.__TVL__.invoke('read_logs', { gameId, options: cursor === null ? {} : { page: { cursor } } });
      cursor = answer.nextCursor;
      ++n;
    } while (cursor !== null);
    return { seconds: (performance.now() - start) / 1000, pages: n };
  })().then(done, (e) => done({ error: JSON.stringify(e) }));`;

await serveRequests(
  setUp,
  async (side) => {
    if (side !== 'page' && side !== 'calls') return null;
    const r = side === 'page' ? await w.executeAsyncScript(page) : await w.executeAsyncScript(calls, game.id);
    if (r.error) return `error ${r.error}`;
    if (r.pages !== pages) return `error ${r.pages} pages instead of ${pages}`;
    return `${r.seconds}`;
  },
  async () => {
    if (w) await closeWindow(w);
    await driver.stop();
    home.remove();
  },
);
