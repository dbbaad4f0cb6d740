// The game and library pages in the real window, whatever the core
// registers: each section shows the core's own answer when a command is
// missing instead of breaking the page, and the downloads panel is reached
// from every page and stays open while the user moves between pages, docked
// beside the page so that it covers none of its controls at either window size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, controlsCovered, go, openWindow, pressCss, privateHome, registered, screenshot, startDriver, until, waitReady } from './support/window.mjs';
import { done, finish, startChatService, toolCall, useChatService } from './support/chat_service.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { importArchive, zip } from './support/library.mjs';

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
  const el = await w.wait(until.elementLocated(By.css(`${css} [data-field-error]`)), HANG);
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
      await w.wait(async () => (await w.findElements(By.css('[data-section="games"] [data-game]'))).length === answer.value.length, HANG);
    } else {
      assert.equal(await fieldError(w, '[data-section="games"]'), 'Command list_games not found');
    }
    // A scan of a core without the scan command ends with its answer and can be started again.
    if (!(await registered(w, 'scan_games'))) {
      await pressCss(w, 'button[name="startScan"]');
      assert.equal(await fieldError(w, '[data-section="scan"]'), 'Command scan_games not found');
      await w.wait(async () => (await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')) === 'idle', HANG);
      assert.equal(await w.findElement(By.css('button[name="startScan"]')).isEnabled(), true);
    }
    // A game that does not exist shows the core's text on its details page.
    await w.executeScript("window.location.hash = '#/game/no-such-game'");
    const details = await w.wait(until.elementLocated(By.css('[data-page-root="game"][data-game-id="no-such-game"] [data-field-error]')), HANG);
    assert.notEqual(await details.getText(), '');
    assert.doesNotMatch(await details.getText(), /[\u3400-\u9fff]/, 'in the window\'s language');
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
    await w.wait(async () => (await panel()).length === 1, HANG);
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
    await w.wait(async () => (await panel()).length === 0, HANG);
  } finally {
    await closeWindow(w);
  }
});

test('the open downloads panel covers no control of the chat\'s approval card, the library, the Plugins page or a game, at 1024×680 and 1440×920', async () => {
  const service = await startChatService();
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await useChatService(w, service, 'sk-frame-test');
    await installAdapter(w, 'tvlframegame');
    const folder = steamGame(home, { appId: '6161', installDir: 'FrameGame', marker: 'tvlframegame.exe' });
    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvlframegame' });
    // A library entry: its row's actions are at the list's right edge.
    await importArchive(w, game.id, zip(home.root, 'frame-entry.zip', { 'Data/frame.esp': 'frame' }));
    await pressCss(w, 'button[name="fileImport"]');
    await w.wait(until.elementLocated(By.css('[data-imported]')), HANG);
    // A conversation waiting on an approval.
    const other = join(home.root, 'games', 'Other');
    mkdirSync(other, { recursive: true });
    writeFileSync(join(other, 'game.exe'), 'x');
    service.answer({ pieces: [toolCall('call_f', 'register_game', { directory: other }), finish('tool_calls'), done] });
    await go(w, 'chat');
    await pressCss(w, 'button[name="newConversation"]');
    const title = await w.wait(until.elementLocated(By.css('[data-new-conversation] input[name="title"]')), HANG);
    await title.sendKeys('Frame');
    await pressCss(w, '[data-new-conversation] button[name="create"]');
    const box = await w.wait(until.elementLocated(By.css('[data-composer] textarea[name="message"]')), HANG);
    await box.sendKeys('Add a game');
    await pressCss(w, '[data-composer] button[name="send"]');
    await w.wait(until.elementLocated(By.css('[data-approval] button[name="approve"]')), HANG);
    const chat = (await w.executeScript('return location.hash')).replace('#/', '');

    await pressCss(w, 'button[name="toggleDownloads"]');
    await w.wait(until.elementLocated(By.css('[data-downloads-panel]')), HANG);
    const views = [
      [chat, '[data-approval] button[name="approve"]'],
      [`library/${encodeURIComponent(game.id)}`, '[data-virtual-list="library"] [data-artifact-id]'],
      ['plugins', 'button[name="removePlugin"]'],
      [`game/${encodeURIComponent(game.id)}`, 'button[name="launchGame"]'],
    ];
    const original = await w.manage().window().getRect();
    try {
      for (const size of [{ width: 1024, height: 680 }, { width: 1440, height: 920 }]) {
        await w.manage().window().setRect(size);
        for (const [view, shown] of views) {
          await w.executeScript(`window.location.hash = '#/${view}'`);
          await w.wait(until.elementLocated(By.css(`main ${shown}`)), HANG);
          assert.deepEqual(await controlsCovered(w, '[data-downloads-panel]'), [], `${view} at ${size.width}×${size.height}`);
          if (size.width === 1024) await screenshot(w, `downloads-docked-${view.split('/')[0]}`);
        }
      }
    } finally {
      await w.manage().window().setRect(original);
    }
  } finally {
    await closeWindow(w);
    await service.close();
  }
});
