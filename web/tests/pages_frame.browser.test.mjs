// The game and library pages in the real window, whatever the core
// registers: each section shows the core's own answer when a command is
// missing instead of breaking the page, and the downloads panel is reached
// from every page and stays open while the user moves between pages.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, call, closeWindow, go, openWindow, pressCss, privateHome, registered, screenshot, startDriver, until, waitReady } from './support/window.mjs';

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

async function fieldError(w, css) {
  const el = await w.wait(until.elementLocated(By.css(`${css} [data-field-error]`)), 10000);
  return el.getText();
}

test('the games page shows the registered games, or the core\'s answer when it cannot list them', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'game');
    if (await registered(w, 'list_games')) {
      const answer = await call(w, 'list_games');
      assert.equal(answer.ok, true);
      await w.wait(async () => (await w.findElements(By.css('[data-section="games"] [data-game]'))).length === answer.value.length, 10000);
    } else {
      assert.equal(await fieldError(w, '[data-section="games"]'), 'Command list_games not found');
    }
    // A scan of a core without the scan command ends with its answer and can be started again.
    if (!(await registered(w, 'scan_games'))) {
      await pressCss(w, 'button[name="startScan"]');
      assert.equal(await fieldError(w, '[data-section="scan"]'), 'Command scan_games not found');
      await w.wait(async () => (await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')) === 'idle', 10000);
      assert.equal(await w.findElement(By.css('button[name="startScan"]')).isEnabled(), true);
    }
    // A game that does not exist shows the core's text on its details page.
    await w.executeScript("window.location.hash = '#/game/no-such-game'");
    const details = await w.wait(until.elementLocated(By.css('[data-page-root="game"][data-game-id="no-such-game"] [data-field-error]')), 10000);
    assert.notEqual(await details.getText(), '');
    await screenshot(w, 'game');
  } finally {
    await closeWindow(w);
  }
});

test('the downloads panel opens from any page and stays open while the user moves on', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'library');
    const panel = () => w.findElements(By.css('[data-downloads-panel]'));
    assert.equal((await panel()).length, 0);
    await pressCss(w, 'button[name="toggleDownloads"]');
    await w.wait(async () => (await panel()).length === 1, 5000);
    for (const page of ['settings', 'game', 'library']) {
      await go(w, page);
      assert.equal((await panel()).length, 1, `the panel is still open on ${page}`);
    }
    // The finished downloads come from list_downloads, or its answer is shown in the panel.
    if (!(await registered(w, 'list_downloads'))) {
      assert.equal(await fieldError(w, '[data-downloads-panel]'), 'Command list_downloads not found');
    }
    await screenshot(w, 'downloads-panel');
    await pressCss(w, 'button[name="closeDownloads"]');
    await w.wait(async () => (await panel()).length === 0, 5000);
  } finally {
    await closeWindow(w);
  }
});
