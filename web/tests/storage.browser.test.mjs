// The storage location page in the real window: a refused parent shows the
// core's text beside the field; an accepted one schedules the move and
// restarts the window, and after the restart the data folder lies in the
// new parent and the app keeps working.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { By, call, closeWindow, findFiles, go, openWindow, pressCss, privateHome, registered, screenshot, startDriver, until, waitFor, waitReady } from './support/window.mjs';

let home;
let driver;
before(async () => {
  home = privateHome();
  driver = await startDriver(home);
});
after(async () => {
  await driver?.stop();
  home?.remove();
});

async function move(w, parent, { restarts = false } = {}) {
  const input = await w.wait(until.elementLocated(By.css('input[name="parent"]')), 10000);
  // Typed in as a paste would: the whole path at once.
  await w.executeScript(
    "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', { bubbles: true }))",
    input,
    parent,
  );
  await pressCss(w, 'button[name="moveData"]');
  try {
    await pressCss(w, 'dialog[data-dialog="migrate"] button[name="confirm"]');
  } catch (e) {
    // An accepted move may end the driven window before the click answers.
    if (!restarts || e.name !== 'WebDriverError') throw e;
  }
}

test('the data folder moves to a new parent at the restart', async () => {
  const parent = join(home.root, 'new-parent');
  mkdirSync(parent);
  let w = await openWindow(driver.url);
  let oldRoot;
  try {
    await waitReady(w);
    const [db] = await findFiles(home.home, 'manager.db');
    assert.ok(db, 'the data folder exists');
    oldRoot = dirname(db);
    await go(w, 'storage');

    // Inside the data folder itself: refused, with the core's words.
    await move(w, join(oldRoot, 'Mods'));
    const error = await w.wait(until.elementLocated(By.css('#parent-error')), 20000);
    assert.notEqual(await error.getText(), '');

    await screenshot(w, 'storage');

    // Accepted: the window restarts at once, and under a driver the restart
    // is the driver's next session.
    await move(w, parent, { restarts: true });
    await waitFor(async () => {
      try {
        await w.executeScript('return 1');
        return false;
      } catch {
        return true;
      }
    }, 20000, 'the window to close for the restart');
  } finally {
    await closeWindow(w);
  }

  w = await openWindow(driver.url);
  try {
    await waitReady(w);
    const moved = join(parent, 'Tolvane');
    assert.ok(existsSync(join(moved, 'manager.db')), 'manager.db is in the new data folder');
    // The app keeps working on the moved data.
    const locale = await call(w, 'get_app_locale');
    assert.equal(locale.ok, true);
    if (await registered(w, 'get_bootstrap_state')) {
      const state = await call(w, 'get_bootstrap_state');
      assert.equal(state.value.dataRoot, moved);
      assert.equal(state.value.storageMigrationError, null);
      await go(w, 'storage');
      assert.equal(await w.findElement(By.css('[data-data-root]')).getText(), moved);
    }
  } finally {
    await closeWindow(w);
  }
});
