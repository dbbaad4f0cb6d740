// The Node side of a window benchmark (bench/support/window_driver.h): one
// window in a private home with one registered game, then sides measured on
// request. Each line on standard input names a side; the answer is one line
// with its seconds, or "error <text>". Sides time themselves inside the page.
import { createInterface } from 'node:readline';
import { closeWindow, openWindow, privateHome, startDriver, waitReady } from '../../web/tests/support/window.mjs';
import { installAdapter, must, steamGame } from '../../web/tests/support/games_world.mjs';

/**
 * Sets up the window and its game, lets `prepare({w, home, folder, game})`
 * add what the benchmark reads, answers "ready", then runs the side each
 * input line names: `sides[name]()` answers {seconds} or {error}.
 */
export async function serveSides({ appId, installDir, prepare }) {
  const home = privateHome();
  const driver = await startDriver(home);
  let w;
  try {
    w = await openWindow(driver.url);
    await waitReady(w);
    await w.manage().setTimeouts({ script: 3_600_000 });
    const folder = steamGame(home, { appId, installDir });
    await installAdapter(w, 'tvltestgame');
    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
    const sides = await prepare({ w, home, folder, game });
    process.stdout.write('ready\n');
    for await (const name of createInterface({ input: process.stdin })) {
      const side = Object.hasOwn(sides, name) ? sides[name] : null;
      if (!side) break;
      const r = await side();
      process.stdout.write(r.error ? `error ${r.error}\n` : `${r.seconds}\n`);
    }
  } catch (e) {
    process.stdout.write(`error ${e.message.split('\n')[0]}\n`);
  } finally {
    if (w) await closeWindow(w);
    await driver.stop();
    home.remove();
  }
}
