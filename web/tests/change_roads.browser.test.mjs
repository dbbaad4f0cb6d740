// Rolling a change back after a restart, in the real window: mods are
// installed and one uninstalled and brought back from the trash, the window
// is closed and started again on the same private home, and the game's page
// lists the changes from the core's records. The uninstall, whose files the
// trash already restored, shows as undone on its row, without Roll back; an
// install rolls back from the game's page; another, whose installed file the
// user edited, is refused on its History row with the core's text, which
// wraps inside its box, and rolls back from there once the file is as
// installed again. A mod of 300 files installed from the library rolls back
// from History too. A row offers only what the core would take: a mod over
// a file of the game's own offers the rollback that puts the original back
// in place of Uninstall, saying why; an install uninstalled since offers no
// Roll back in History, and an import rolled back elsewhere none on the
// game's page, in English and in Chinese.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, openWindow, pressCss, screenshot, stable, stopWindow, until, waitReady } from './support/window.mjs';
import { must, startGameWindow } from './support/games_world.mjs';
import { importArchive, zip } from './support/library.mjs';
import { inEnglish } from './support/native.mjs';

// The game, its folder and the window's home, the driver that restarts the window.
let world;
let w;
before(async () => {
  world = await startGameWindow({ appId: '7171', installDir: 'ChangeGame' });
  w = world.started.w;
});
after(() => stopWindow(world?.started));

/** Installs a one-file archive into the game's Data folder as a committed change; the install record. */
async function installed(name, file) {
  const src = join(world.started.home.root, `${name}.src`);
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, file), `${name} data\n`);
  const archive = join(world.started.home.root, `${name}.zip`);
  execFileSync('7zz', ['a', '-tzip', archive, '.'], { cwd: src, stdio: 'ignore' });
  const imported = await must(w, 'plan_import_archive', { path: archive });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const preview = await must(w, 'plan_install', {
    request: { gameId: world.game.id, artifactPath: imported.artifactPath, filename: imported.filename, name, modType: 'data', mappings: [{ source: file, destination: file }] },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  const record = (await must(w, 'list_installs', { gameId: world.game.id })).find((m) => m.metadata.transactionId === preview.plan.id);
  assert.ok(record, 'the install is recorded with its transaction');
  return record;
}

/** Files an archive of `count` files into the game's library and installs it into Data; the install's id and plan. */
async function libraryInstalled(name, count) {
  const src = join(world.started.home.root, `${name}.src`);
  const mappings = [];
  for (let i = 0; i < count; ++i) {
    mkdirSync(join(src, 'pack'), { recursive: true });
    writeFileSync(join(src, 'pack', `f${i}.esp`), `${name} ${i}\n`);
    mappings.push({ source: `pack/f${i}.esp`, destination: `${name}/f${i}.esp` });
  }
  const archive = join(world.started.home.root, `${name}.zip`);
  execFileSync('7zz', ['a', '-tzip', archive, '.'], { cwd: src, stdio: 'ignore' });
  const imported = await must(w, 'plan_import_archive', { path: archive });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const entry = await must(w, 'register_imported_mod', { gameId: world.game.id, transactionId: imported.plan.id });
  const preview = await must(w, 'plan_library_install', {
    request: { gameId: world.game.id, artifactId: entry.artifactId, mode: 'approvedMappings', modType: 'data', sourceKind: 'archive', mappings },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  return { id: preview.installId, transactionId: preview.plan.id };
}

/** A long refusal wraps inside its box: nothing sticks out to the side. */
async function wrapsInside(box) {
  const [scrollWidth, clientWidth] = await w.executeScript('const e = arguments[0]; return [e.scrollWidth, e.clientWidth]', box);
  assert.ok(scrollWidth <= clientWidth, `the refusal wraps inside its box (${scrollWidth} > ${clientWidth})`);
}

const status = async (id) => (await must(w, 'list_installs', { gameId: world.game.id })).find((m) => m.id === id)?.status;

test('changes made before a restart roll back from the game\'s page and from History; a refusal shows where it was pressed', async () => {
  const first = await installed('Lantern', 'lantern.esp');
  const second = await installed('Banner', 'banner.esp');
  const third = await installed('Cellar', 'cellar.esp');
  const uninstall = await must(w, 'plan_uninstall', { installId: third.id });
  await must(w, 'apply_plan', { planId: uninstall.id });
  const trashed = (await must(w, 'list_trash', { includeRestored: false })).filter((t) => t.transaction_id === uninstall.id);
  const restore = await must(w, 'restore_trash', { ids: trashed.map((t) => t.id), overwrite: false });
  await must(w, 'apply_plan', { planId: restore.id });
  const pack = await libraryInstalled('Pack', 300);
  assert.equal(existsSync(join(world.folder, 'Data', 'Pack', 'f299.esp')), true);
  const lantern = join(world.folder, 'Data', 'lantern.esp');
  const banner = join(world.folder, 'Data', 'banner.esp');

  // The window ends and starts again on the same home: nothing of the first session is in the page.
  await closeWindow(w);
  w = world.started.w = await openWindow(world.started.driver.url);
  await waitReady(w);

  await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(world.game.id)}'`);
  const row = (tx) => `[data-section="installs"] [data-change][data-transaction-id="${tx}"]`;
  for (const tx of [first.metadata.transactionId, second.metadata.transactionId, uninstall.id]) await w.wait(until.elementLocated(By.css(row(tx))), HANG);
  assert.match(await stable(async () => w.findElement(By.css(row(first.metadata.transactionId))).getText()), /Lantern/);
  await w.executeScript("document.querySelector('[data-changes-title]').scrollIntoView({ block: 'start' })");
  await screenshot(w, 'game-changes');

  // The trash put the uninstalled file back already: its row says the change is undone and offers no Roll back,
  // and the core, asked all the same, says so in plain words and moves nothing.
  const undone = await w.wait(until.elementLocated(By.css(`${row(uninstall.id)} [data-undone]`)), HANG);
  assert.match(await undone.getText(), /restored from the trash/);
  assert.equal((await w.findElements(By.css(`${row(uninstall.id)} button[name="rollbackChange"]`))).length, 0);
  const refused = await call(w, 'rollback_transaction', { transactionId: uninstall.id });
  assert.equal(refused.ok, false, 'the core refuses it');
  assert.equal(refused.value.key, 'transaction.restored_from_trash');
  assert.match(inEnglish(refused.value), /already undone/);
  assert.equal(await status(third.id), 'enabled');

  await pressCss(w, `${row(first.metadata.transactionId)} button[name="rollbackChange"]`);
  await w.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
  await w.wait(until.elementLocated(By.css(`${row(first.metadata.transactionId)}[data-rolled-back="true"]`)), HANG);
  assert.equal(existsSync(lantern), false, 'the rolled-back install took its file out');
  assert.equal(await status(first.id), 'rolled_back');

  // The user edited the other mod's file: its rollback is refused on its History row, nothing moves.
  writeFileSync(banner, 'edited by hand\n');
  await w.executeScript("window.location.hash = '#/history'");
  await pressCss(w, 'button[name="tabInstalls"]');
  const historyRow = `[data-history-install][data-install-id="${second.id}"]`;
  // Its row shows the transaction its undo rolls back, and that plan reads there.
  await pressCss(w, `${historyRow} button[name="showTransaction"]`);
  await pressCss(w, `${historyRow} button[name="readTransaction"][data-transaction="${second.metadata.transactionId}"]`);
  await w.wait(until.elementLocated(By.css(`[data-transaction-plan][data-plan-id="${second.metadata.transactionId}"] [data-plan-entry]`)), HANG);
  await pressCss(w, `${historyRow} button[name="rollbackInstall"]`);
  const refusal = await w.wait(until.elementLocated(By.css(`${historyRow} [data-field-error]`)), HANG);
  const again = await call(w, 'rollback_transaction', { transactionId: second.metadata.transactionId });
  assert.equal(again.ok, false, 'the core refuses it too');
  assert.equal(await refusal.getText(), inEnglish(again.value));
  await wrapsInside(refusal);
  assert.equal(await status(second.id), 'enabled');
  await screenshot(w, 'history-refusal');

  // As installed again, it rolls back from the same row.
  writeFileSync(banner, 'Banner data\n');
  await pressCss(w, `${historyRow} button[name="rollbackInstall"]`);
  await w.wait(until.elementLocated(By.css(`${historyRow} [data-rolled-back]`)), HANG);
  assert.equal(existsSync(banner), false);
  assert.equal(await status(second.id), 'rolled_back');

  // The library install of 300 files, more than the agent's quick look reads, rolls back from its row as well.
  const packRow = `[data-history-install][data-install-id="${pack.id}"]`;
  await pressCss(w, `${packRow} button[name="rollbackInstall"]`);
  await w.wait(until.elementLocated(By.css(`${packRow} [data-rolled-back]`)), HANG);
  assert.equal(existsSync(join(world.folder, 'Data', 'Pack')), false, 'every file and the folder it made are gone');
  assert.equal(await status(pack.id), 'rolled_back');
});

test('a row offers only the undo the core takes, and says why not, in English and in Chinese', async () => {
  const han = /[\u3400-\u9fff]/;
  const text = async (css) => stable(async () => (await w.findElement(By.css(css))).getText());
  const gamePage = async () => {
    await w.executeScript("window.location.hash = '#/history'");
    await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(world.game.id)}'`);
    await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-changes-title]')), HANG);
  };
  const installRow = (id) => `[data-section="installs"] [data-install][data-install-id="${id}"]`;
  const changeRow = (tx) => `[data-section="installs"] [data-change][data-transaction-id="${tx}"]`;
  const historyRow = (id) => `[data-history-install][data-install-id="${id}"]`;
  const openHistory = async () => {
    await w.executeScript("window.location.hash = '#/history/installs'");
    await w.wait(until.elementLocated(By.css('[data-installs]')), HANG);
  };

  // A mod over a file of the game's own: its row offers the rollback of its install, not an Uninstall the core refuses.
  const original = join(world.folder, 'Data', 'cover.esp');
  writeFileSync(original, 'the game\'s own\n');
  const over = await installed('Cover', 'cover.esp');
  const crest = join(world.folder, 'Data', 'crest.esp');
  writeFileSync(crest, 'the game\'s own crest\n');
  const overToo = await installed('Crest', 'crest.esp');
  // And one uninstalled since.
  const gone = await installed('Ledger', 'ledger.esp');
  const uninstall = await must(w, 'plan_uninstall', { installId: gone.id });
  await must(w, 'apply_plan', { planId: uninstall.id });
  assert.equal(await status(gone.id), 'uninstalled');

  await gamePage();
  await w.wait(until.elementLocated(By.css(`${installRow(over.id)} button[name="rollbackInstall"]`)), HANG);
  assert.equal((await w.findElements(By.css(`${installRow(over.id)} button[name="uninstall"]`))).length, 0, 'no Uninstall over the game\'s own file');
  const note = await text(`${installRow(over.id)} [data-undo-note]`);
  assert.match(note, /replaced files that were in the game folder before it.*roll back its install/i);
  assert.doesNotMatch(note, han);
  await w.executeScript(`document.querySelector('${installRow(over.id)}').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'game-install-over-original');
  await pressCss(w, `${installRow(over.id)} button[name="rollbackInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
  assert.equal(readFileSync(original, 'utf8'), 'the game\'s own\n', 'the rollback put the original back');
  assert.equal(await status(over.id), 'rolled_back');
  // The uninstall rolls back from its own change's row.
  await w.wait(until.elementLocated(By.css(`${changeRow(uninstall.id)} button[name="rollbackChange"]`)), HANG);
  // Its install's own change does not, and says why.
  const installChange = changeRow(gone.metadata.transactionId);
  await w.wait(until.elementLocated(By.css(`${installChange} [data-not-offered]`)), HANG);
  assert.equal((await w.findElements(By.css(`${installChange} button[name="rollbackChange"]`))).length, 0);
  assert.match(await text(`${installChange} [data-not-offered]`), /uninstalled since/);

  // History offers no Roll back on the uninstalled install's row, and says why and what to do instead.
  await openHistory();
  await w.wait(until.elementLocated(By.css(`${historyRow(gone.id)} [data-not-offered]`)), HANG);
  assert.equal((await w.findElements(By.css(`${historyRow(gone.id)} button[name="rollbackInstall"]`))).length, 0);
  assert.match(await text(`${historyRow(gone.id)} [data-not-offered]`), /roll back its uninstall/);
  const refused = await call(w, 'rollback_transaction', { transactionId: gone.metadata.transactionId });
  assert.equal(refused.ok, false, 'the Roll back not offered is the one the core refuses');
  assert.doesNotMatch(await text('[data-installs]'), han);
  await w.executeScript(`document.querySelector('${historyRow(gone.id)}').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'history-uninstalled-row');

  // An import this window made, rolled back from elsewhere (another window, the agent): no Roll back on its row.
  const archive = zip(world.started.home.root, 'Poster.zip', { 'poster.esp': 'poster\n' });
  await importArchive(w, world.game.id, archive);
  await gamePage();
  const importRow = '[data-section="installs"] [data-change][data-change-kind="session"]';
  await w.wait(async () => (await w.findElements(By.css(`${importRow} button[name="rollbackChange"]`))).length > 0, HANG);
  assert.match(await text(importRow), /Import Poster\.zip from your computer/);
  const importTx = await w.findElement(By.css(importRow)).getAttribute('data-transaction-id');
  assert.equal((await call(w, 'rollback_transaction', { transactionId: importTx })).ok, true);
  await gamePage();
  await w.wait(until.elementLocated(By.css(`${changeRow(importTx)}[data-rolled-back="true"]`)), HANG);
  assert.equal((await w.findElements(By.css(`${changeRow(importTx)} button[name="rollbackChange"]`))).length, 0);
  assert.doesNotMatch(await text('[data-section="installs"]'), han, 'no Chinese line in the English window');
  await w.executeScript("document.querySelector('[data-changes-title]').scrollIntoView({ block: 'start' })");
  await screenshot(w, 'game-changes-offered');

  // The same notes in Chinese.
  try {
    assert.equal((await call(w, 'set_app_locale', { locale: 'zh-CN' })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
    await gamePage();
    await w.wait(until.elementLocated(By.css(`${installRow(overToo.id)} [data-undo-note]`)), HANG);
    assert.equal((await w.findElements(By.css(`${installRow(overToo.id)} button[name="uninstall"]`))).length, 0);
    assert.match(await text(`${installRow(overToo.id)} [data-undo-note]`), /覆盖了安装前已在游戏文件夹中的文件/);
    await w.executeScript(`document.querySelector('${installRow(overToo.id)}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, 'game-install-over-original-zh');
    await openHistory();
    await w.wait(until.elementLocated(By.css(`${historyRow(gone.id)} [data-not-offered]`)), HANG);
    assert.match(await text(`${historyRow(gone.id)} [data-not-offered]`), /已卸载/);
    await w.executeScript(`document.querySelector('${historyRow(gone.id)}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, 'history-uninstalled-row-zh');
  } finally {
    assert.equal((await call(w, 'set_app_locale', { locale: 'en' })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
  }
  // The other mod over a game file rolls back from its row too, and its original returns.
  await gamePage();
  await pressCss(w, `${installRow(overToo.id)} button[name="rollbackInstall"]`);
  await w.wait(async () => (await status(overToo.id)) === 'rolled_back', HANG);
  assert.equal(readFileSync(crest, 'utf8'), 'the game\'s own crest\n');
});
