// The storage location page in the real window: a refused parent shows the
// core's text beside the field; an accepted one schedules the move and
// restarts the window, and after the restart the data folder lies in the
// new parent and the app keeps working.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { By, HANG, call, closeWindow, findFiles, go, openWindow, pressCss, privateHome, registered, screenshot, stable, startDriver, until, waitFor, waitReady } from './support/window.mjs';
import { must } from './support/games_world.mjs';
import { zip } from './support/library.mjs';
import { showIn } from './support/look.mjs';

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
  const input = await w.wait(until.elementLocated(By.css('input[name="parent"]')), HANG);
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

// A change left not fully undone keeps its way back in this data folder: a
// move is refused where the user asked for it, naming the change in the
// window's language and saying what to do first, and nothing is scheduled.
// The state is set on the change's row, as the engine leaves it.
test('a move waits for a change that is not fully undone, and says so in English and in Chinese', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    const imported = await must(w, 'plan_import_archive', { path: zip(home.root, 'Kept.zip', { 'kept.esp': 'kept' }) });
    await must(w, 'apply_plan', { planId: imported.plan.id });
    const [db] = await findFiles(home.home, 'manager.db');
    const setStatus = (status) =>
      execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, `UPDATE file_transactions SET status='${status}' WHERE id='${imported.plan.id}'`]);
    setStatus('partly_rolled_back');
    const parent = join(home.root, 'waiting-parent');
    mkdirSync(parent);
    const says = {
      en: { size: { width: 1280, height: 800 }, start: 'A change is not fully undone: “Import Kept.zip from your computer”.', todo: 'Finish its rollback first' },
      'zh-CN': { size: { width: 1024, height: 680 }, start: '有一项更改尚未完全撤销：“导入本地归档到管理器：Kept.zip”。', todo: '请先在游戏页面或“历史”中完成它的回滚' },
    };
    for (const [lang, say] of Object.entries(says)) {
      await showIn(w, { size: say.size, lang });
      await go(w, 'storage');
      await move(w, parent);
      const error = await stable(async () => (await w.wait(until.elementLocated(By.css('#parent-error')), HANG)).getText());
      assert.ok(error.startsWith(say.start), error);
      assert.ok(error.includes(say.todo), error);
      assert.doesNotMatch(error, /os error|partly_rolled_back|migrate_storage/);
      if (lang === 'en') assert.doesNotMatch(error, /[\u3400-\u9fff]/);
      assert.equal((await w.findElements(By.css('[data-migration-scheduled]'))).length, 0);
      await screenshot(w, `storage-not-fully-undone-${lang}`);
    }
    assert.equal(existsSync(join(parent, 'Tolvane')), false);
    const state = await must(w, 'get_bootstrap_state');
    assert.equal(state.storageMigrationError, null);
    setStatus('committed');
    await showIn(w, { size: says.en.size, lang: 'en' });
  } finally {
    await closeWindow(w);
  }
});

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
    const error = await w.wait(until.elementLocated(By.css('#parent-error')), HANG);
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
    }, HANG, 'the window to close for the restart');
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
