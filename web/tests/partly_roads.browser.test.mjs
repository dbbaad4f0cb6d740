// Changes left not fully undone, read in the real window in English and in
// Chinese. Three mods are installed and one of them uninstalled; the window
// stops right after the rollback of each of three changes began (their
// status written, nothing undone yet, as "manager.db" then holds it), and
// the user saves files of their own where the changes had put theirs: a file
// of their own over the one a mod replaced, a file of their own where the
// uninstall had taken a mod's, and a byte-for-byte copy of a mod's file. The
// next start rolls back the third in full, setting the copy aside, and
// leaves the other two not fully undone. The banner counts them apart and
// links to the list; the game page, History and the trash say the same
// state; the list names each change, its files once and where the earlier
// versions are in the user's words; the refusal of Finish says what the
// button says; once the user's file is gone, Finish completes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, call, closeWindow, openWindow, pressCss, screenshot, stable, stopWindow, until, waitReady } from './support/window.mjs';
import { must, startGameWindow } from './support/games_world.mjs';
import { zip } from './support/library.mjs';
import { showIn } from './support/look.mjs';

let world;
let w;
before(async () => {
  world = await startGameWindow({ appId: '7272', installDir: 'PartlyGame' });
  w = world.started.w;
});
after(() => stopWindow(world?.started));

const read = (name) => JSON.parse(readFileSync(new URL(`../../src/base/error/${name}`, import.meta.url), 'utf8'));
const catalog = read('catalog.json');
const messages = { en: read('../../../web/src/i18n/messages/en.json'), 'zh-CN': read('../../../web/src/i18n/messages/zh-CN.json') };

/** A keyed refusal of the core as the page words it in `lang`. */
const worded = (error, lang) => catalog[error.key][lang].replace(/\{(\w+)\}/g, (whole, name) => error.args?.[name] ?? whole);

/** Installs a mod of `files` (name to content) into the game's Data folder; its install record. */
async function installed(name, files) {
  const imported = await must(w, 'plan_import_archive', { path: zip(world.started.home.root, `${name}.zip`, files) });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const preview = await must(w, 'plan_install', {
    request: { gameId: world.game.id, artifactPath: imported.artifactPath, filename: imported.filename, name, modType: 'data',
      mappings: Object.keys(files).map((f) => ({ source: f, destination: f })) },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  const record = (await must(w, 'list_installs', { gameId: world.game.id })).find((m) => m.metadata.transactionId === preview.plan.id);
  assert.ok(record, `${name} is recorded with its transaction`);
  return record;
}

const statusOf = async (id) => (await must(w, 'list_installs', { gameId: world.game.id })).find((m) => m.id === id)?.status;
const shown = async (css) => stable(async () => (await w.wait(until.elementLocated(By.css(css)), 20000)).getText());
const hanzi = /[\u3400-\u9fff]/;

test('changes not fully undone read the same on the banner, the game page, History and the trash, in English and in Chinese, and finish once the cause is gone', async () => {
  const data = join(world.folder, 'Data');
  const walk = await installed('Walk', { 'base.dat': 'walk data\n', 'walk.esp': 'walk\n' });
  const cellar = await installed('Cellar', { 'cellar.esp': 'cellar\n' });
  const clean = await installed('Clean', { 'clean.esp': 'clean\n' });
  const uninstall = await must(w, 'plan_uninstall', { installId: cellar.id });
  await must(w, 'apply_plan', { planId: uninstall.id });
  const { dataRoot } = await must(w, 'get_bootstrap_state');

  // The window stops as the three rollbacks begin; the user saves files meanwhile.
  await closeWindow(w);
  const changes = [walk.metadata.transactionId, uninstall.id, clean.metadata.transactionId];
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataRoot, 'manager.db'),
    `UPDATE file_transactions SET status='rolling_back' WHERE id IN (${changes.map((id) => `'${id}'`).join(',')});`]);
  rmSync(join(data, 'base.dat'));
  writeFileSync(join(data, 'base.dat'), 'my own base\n');
  writeFileSync(join(data, 'cellar.esp'), 'my own cellar\n');
  rmSync(join(data, 'clean.esp'));
  writeFileSync(join(data, 'clean.esp'), 'clean\n');
  w = world.started.w = await openWindow(world.started.driver.url);
  await waitReady(w);

  assert.equal(await statusOf(walk.id), 'partly_rolled_back');
  assert.equal(await statusOf(cellar.id), 'partly_rolled_back');
  assert.equal(await statusOf(clean.id), 'rolled_back');
  const setAside = join(world.folder, '.tvl-retained', clean.metadata.transactionId);
  assert.equal(existsSync(join(data, 'clean.esp')), false, 'the copy set aside, the folder as before');

  const walkRow = `[data-history-install][data-install-id="${walk.id}"]`;
  const cleanRow = `[data-history-install][data-install-id="${clean.id}"]`;
  for (const lang of ['en', 'zh-CN']) {
    const m = messages[lang];
    await showIn(w, { size: { width: 1280, height: 900 }, lang });

    // The banner: one rolled back, two not fully undone, said apart, with where they are listed.
    await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(world.game.id)}'`);
    assert.equal(await shown('[data-banner="recovered"]'), m['frame.recovered.one'].replace('{count}', '1'));
    const partlyBanner = await shown('[data-banner="partly-recovered"]');
    assert.ok(partlyBanner.startsWith(`${m['frame.partlyRecovered'].replace('{count}', '2')} ${m['frame.partlyRecoveredWhere']}`), partlyBanner);

    // The game page: the mods' rows say the state, the list names each change and never sits under "No changes recorded".
    await w.wait(until.elementLocated(By.css(`[data-section="installs"] [data-partly-rolled-back][data-transaction-id="${walk.metadata.transactionId}"]`)), 20000);
    assert.equal(await shown(`[data-install][data-install-id="${walk.id}"] [data-install-status]`), m['installs.state.partly_rolled_back']);
    assert.equal(await shown(`[data-install][data-install-id="${cellar.id}"] [data-install-status]`), m['installs.state.partly_rolled_back']);
    assert.equal((await w.findElements(By.css('[data-section="installs"] [data-no-changes]'))).length, 0);
    const walkChange = `[data-section="installs"] [data-partly-rolled-back][data-transaction-id="${walk.metadata.transactionId}"]`;
    assert.ok((await shown(`${walkChange} [data-partly-summary]`)).includes('Walk'));
    assert.ok((await shown(`${walkChange} [data-partly-time]`)).length > 0);
    assert.equal(await shown(`${walkChange} [data-partly-count]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    assert.equal(await shown(`${walkChange} [data-left-file]`), `${join(data, 'base.dat')} — ${m['changes.keptInBackups']}`);
    assert.equal(await shown(`${walkChange} [data-partly-todo]`), m['changes.partlyTodo']);
    const cellarChange = `[data-section="installs"] [data-partly-rolled-back][data-transaction-id="${uninstall.id}"]`;
    assert.equal(await shown(`${cellarChange} [data-left-file]`), `${join(data, 'cellar.esp')} — ${m['changes.keptInTrash']}`);
    const page = await w.findElement(By.css('main')).getText();
    assert.doesNotMatch(page, /backups\/txn_|\/payload\b/, 'no raw name of the manager\'s places');
    if (lang === 'en') assert.doesNotMatch(page, hanzi);
    await w.executeScript(`document.querySelector('${walkChange}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-game-${lang}`);

    // History, through the banner's link: the rows say the state, offer Finish, not Roll back; the set-aside folder is named.
    await pressCss(w, '[data-banner="partly-recovered"] a[name="openPartlyList"]');
    await w.wait(until.elementLocated(By.css(walkRow)), 20000);
    assert.equal(await shown(`${walkRow} [data-partly-undone="true"] [data-status-text]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    // What its undo set aside so far stays until Finish: said so, not offered for removal yet.
    assert.equal(await shown(`${walkRow} [data-set-aside]`), m['changes.setAsidePartly'].replace('{path}', join(world.folder, '.tvl-retained', walk.metadata.transactionId)));
    assert.equal((await w.findElements(By.css(`${walkRow} button[name="rollbackInstall"]`))).length, 0);
    assert.equal((await w.findElements(By.css(`${walkRow} button[name="finishRollback"]`))).length, 1);
    assert.equal(await shown(`[data-history-install][data-install-id="${cellar.id}"] [data-partly-undone="true"] [data-status-text]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    assert.equal(await shown(`${cleanRow} [data-set-aside]`), m['changes.setAside'].replace('{path}', setAside));
    assert.equal(await shown(`${cleanRow} [data-status-text]`), m['installs.state.rolled_back']);

    // Finish while the user's file stands: refused with what the button says.
    await pressCss(w, `${walkRow} button[name="finishRollback"]`);
    const refusal = await shown(`${walkRow} [data-field-error]`);
    const refused = await call(w, 'rollback_transaction', { transactionId: walk.metadata.transactionId });
    assert.equal(refused.ok, false);
    assert.equal(refused.value.key, 'transaction.not_fully_undone');
    assert.equal(refused.value.args.count, '1', 'the file counted once');
    assert.equal(refusal, worded(refused.value, lang));
    assert.ok(refusal.includes(m['changes.finishRollback']), refusal);
    assert.doesNotMatch(refusal, /Roll back again|再次回滚/);
    if (lang === 'en') assert.doesNotMatch(refusal, hanzi);
    await w.executeScript(`document.querySelector('${walkRow}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-history-${lang}`);

    // The trash: what the uninstall still needs, marked as kept for it, not to be selected for a purge.
    await w.executeScript("window.location.hash = '#/trash'");
    const item = (await must(w, 'list_trash', { includeRestored: false })).find((t) => t.transaction_id === uninstall.id);
    assert.equal(item?.kept_for_rollback, true);
    const trashRow = `[data-trash-item][data-trash-id="${item.id}"]`;
    await w.wait(until.elementLocated(By.css(`${trashRow}[data-trash-state="kept"]`)), 20000);
    assert.ok((await shown(`${trashRow} [data-kept-for-rollback]`)).startsWith(m['trash.comeback.kept']));
    assert.equal(await stable(async () => (await w.findElement(By.css(`${trashRow} input[type="checkbox"]`))).isEnabled()), false);
    const purge = await call(w, 'purge_trash', { ids: [item.id], confirmation: 'PURGE_TRASH' });
    assert.equal(purge.ok, false);
    assert.equal(purge.value.key, 'trash.kept_for_rollback');
    await screenshot(w, `partly-trash-${lang}`);
  }

  // The user's files go: Finish completes from History, and the rows say rolled back and enabled again.
  await showIn(w, { size: { width: 1280, height: 900 }, lang: 'en' });
  rmSync(join(data, 'base.dat'));
  rmSync(join(data, 'cellar.esp'));
  await w.executeScript("window.location.hash = '#/history/installs'");
  await pressCss(w, `${walkRow} button[name="finishRollback"]`);
  await w.wait(until.elementLocated(By.css(`${walkRow} [data-rolled-back]`)), 30000);
  assert.equal(readFileSync(join(data, 'base.dat'), 'utf8'), 'base game data\n', 'the game\'s own file back');
  assert.equal(await statusOf(walk.id), 'rolled_back');
  await pressCss(w, `[data-partly-rolled-back][data-transaction-id="${uninstall.id}"] button[name="finishRollback"]`);
  await w.wait(async () => (await statusOf(cellar.id)) === 'enabled', 30000);
  assert.equal(readFileSync(join(data, 'cellar.esp'), 'utf8'), 'cellar\n');
  await w.wait(async () => (await w.findElements(By.css('[data-partly-rolled-back]'))).length === 0, 20000);
});
