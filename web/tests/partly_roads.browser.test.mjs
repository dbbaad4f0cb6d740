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
// state; History shows each change once, with one Finish; the list names
// each change, its files once and where the earlier versions are in the
// user's words, and what an undo set aside by the game's paths; the refusal
// of Finish says what the button says. Once one change is finished from
// elsewhere (as the agent would), a refused Finish reads the list again and
// the banner counts one; once the user's file is gone, Finish completes and
// the banner goes from every page. Then, for one change in each language
// whose two places hold files of the user's (one of them a game file whose
// backup the user cleared), the user empties one place: a refused Finish
// reads the list again and names only the other, saying the emptied one
// was not found anywhere and is left as it is; then the change finishes.
// Last, the trash of an uninstall whose undo moved one of its two files
// back: that item reads as restored, the other as kept; and a Roll back of
// an uninstall over a file the user saved since is refused in the window's
// language, naming the file and what to do, and taken once it is gone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, openWindow, pressCss, screenshot, stable, stopWindow, until, waitReady } from './support/window.mjs';
import { must, startGameWindow } from './support/games_world.mjs';
import { zip } from './support/library.mjs';
import { problemsOf, showIn } from './support/look.mjs';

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
const shown = async (css) => stable(async () => (await w.wait(until.elementLocated(By.css(css)), HANG)).getText());
const hanzi = /[\u3400-\u9fff]/;
/** The banner's text for `count` changes not fully undone in `lang`, with its plural forms. */
const bannerText = (m, lang, count) => {
  const form = lang === 'en' && count === 1 ? '.one' : '';
  return `${m[`frame.partlyRecovered${form}`].replace('{count}', String(count))} ${m[`frame.partlyRecoveredWhere${form}`]}`;
};
const small = { width: 1024, height: 680 };
/** How many elements match `css` now, read in one script (never a stale reference while the page redraws). */
const count = (css) => w.executeScript('return document.querySelectorAll(arguments[0]).length', css);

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
  const walkChange = (section) => `${section} [data-partly-rolled-back][data-transaction-id="${walk.metadata.transactionId}"]`;
  const cellarChange = (section) => `${section} [data-partly-rolled-back][data-transaction-id="${uninstall.id}"]`;
  for (const lang of ['en', 'zh-CN']) {
    const m = messages[lang];
    await showIn(w, { size: small, lang });

    // The banner: one rolled back, two not fully undone, said apart, with where they are listed.
    await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(world.game.id)}'`);
    assert.equal(await shown('[data-banner="recovered"]'), m['frame.recovered.one'].replace('{count}', '1'));
    const partlyBanner = await shown('[data-banner="partly-recovered"]');
    assert.ok(partlyBanner.startsWith(bannerText(m, lang, 2)), partlyBanner);

    // The game page: the mods' rows say the state, the list names each change and never sits under "No changes recorded".
    await w.wait(until.elementLocated(By.css(`[data-section="installs"] [data-partly-rolled-back][data-transaction-id="${walk.metadata.transactionId}"]`)), HANG);
    assert.equal(await shown(`[data-install][data-install-id="${walk.id}"] [data-install-status]`), m['installs.state.partly_rolled_back']);
    assert.equal(await shown(`[data-install][data-install-id="${cellar.id}"] [data-install-status]`), m['installs.state.partly_rolled_back']);
    assert.equal(await count('[data-section="installs"] [data-no-changes]'), 0);
    const gameWalk = walkChange('[data-section="installs"]');
    assert.ok((await shown(`${gameWalk} [data-partly-summary]`)).includes('Walk'));
    assert.ok((await shown(`${gameWalk} [data-partly-time]`)).length > 0);
    assert.equal(await shown(`${gameWalk} [data-partly-count]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    assert.equal(await shown(`${gameWalk} [data-left-file]`), `${join(data, 'base.dat')} — ${m['changes.keptInBackups']}`);
    assert.equal(await shown(`${gameWalk} [data-partly-todo]`), m['changes.partlyTodo']);
    assert.equal(await shown(`${cellarChange('[data-section="installs"]')} [data-left-file]`), `${join(data, 'cellar.esp')} — ${m['changes.keptInTrash']}`);
    const page = await w.findElement(By.css('main')).getText();
    assert.doesNotMatch(page, /backups\/txn_|\/payload\b/, 'no raw name of the manager\'s places');
    if (lang === 'en') assert.doesNotMatch(page, hanzi);
    await w.executeScript(`document.querySelector('${gameWalk}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-game-${lang}`);

    // History, through the banner's link: each change shown once, in the list, with its one Finish; its
    // row says the state and leads there, offering neither Roll back nor a Finish of its own.
    await pressCss(w, '[data-banner="partly-recovered"] a[name="openPartlyList"]');
    await w.wait(until.elementLocated(By.css(walkRow)), HANG);
    const historyWalk = walkChange('[data-page-root="history"]');
    await w.wait(until.elementLocated(By.css(historyWalk)), HANG);
    assert.equal(await shown(`${walkRow} [data-partly-undone="true"] [data-status-text]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    assert.equal(await shown(`${walkRow} button[name="showPartly"]`), m['changes.partlyShowList']);
    for (const row of [walkRow, `[data-history-install][data-install-id="${cellar.id}"]`])
      assert.deepEqual(await w.executeScript(`const r = document.querySelector('${row}');
        return [r.querySelectorAll('button[name="rollbackInstall"], button[name="finishRollback"], [data-set-aside]').length]`), [0], row);
    assert.equal(await count('[data-page-root="history"] [data-partly-rolled-back]'), 2, 'each change once');
    assert.equal(await count('[data-page-root="history"] button[name="finishRollback"]'), 2, 'one Finish each');
    assert.equal(await count('[data-page-root="history"] [data-set-aside-todo]'), 2, 'one set-aside paragraph each (Walk, Clean)');
    // What its undo set aside so far stays until Finish: said so, by the game's path, not offered for removal yet.
    await w.wait(until.elementLocated(By.css(`${historyWalk} [data-set-aside-file]`)), HANG);
    assert.equal(await shown(`${historyWalk} [data-set-aside-text]`), m['changes.setAsideIn'].replace('{root}', world.folder));
    assert.deepEqual(await w.executeScript(`return [...document.querySelectorAll('${historyWalk} [data-set-aside-file]')].map((e) => e.textContent)`), [join('Data', 'walk.esp')]);
    assert.equal(await shown(`${historyWalk} [data-set-aside-todo]`), m['changes.setAsideWait']);
    assert.equal(await shown(`[data-history-install][data-install-id="${cellar.id}"] [data-partly-undone="true"] [data-status-text]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    await w.wait(until.elementLocated(By.css(`${cleanRow} [data-set-aside-file]`)), HANG);
    assert.equal(await shown(`${cleanRow} [data-set-aside-file]`), join('Data', 'clean.esp'));
    assert.equal(await shown(`${cleanRow} [data-set-aside-todo]`), m['changes.setAsideYours']);
    assert.equal(await shown(`${cleanRow} [data-status-text]`), m['installs.state.rolled_back']);
    assert.doesNotMatch(await w.findElement(By.css('main')).getText(), /\.tvl-retained\/|txn_/, 'no raw name of what was set aside');

    // Finish while the user's file stands: refused with what the button says, beside the change.
    await pressCss(w, `${historyWalk} button[name="finishRollback"]`);
    const refusal = await shown(`${historyWalk} [data-field-error]`);
    const refused = await call(w, 'rollback_transaction', { transactionId: walk.metadata.transactionId });
    assert.equal(refused.ok, false);
    assert.equal(refused.value.key, 'transaction.not_fully_undone');
    assert.equal(refused.value.args.count, '1', 'the file counted once');
    assert.equal(refusal, worded(refused.value, lang));
    assert.ok(refusal.includes(m['changes.finishRollback']), refusal);
    assert.doesNotMatch(refusal, /Roll back again|再次回滚/);
    if (lang === 'en') assert.doesNotMatch(refusal, hanzi);
    // Nothing on History in another language than the window's, no code word, no plural for one.
    assert.deepEqual((await problemsOf(w, { lang, userData: [world.folder, world.game.name, 'Walk', 'Cellar', 'Clean'] })).problems, [], `History in ${lang}`);
    await w.executeScript(`document.querySelector('${historyWalk}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-history-${lang}`);
    await w.executeScript(`document.querySelector('${walkRow}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-history-rows-${lang}`);

    // The trash: what the uninstall still needs, marked as kept for it, not to be selected for a purge.
    await w.executeScript("window.location.hash = '#/trash'");
    const item = (await must(w, 'list_trash', { includeRestored: false })).find((t) => t.transaction_id === uninstall.id);
    assert.equal(item?.kept_for_rollback, true);
    const trashRow = `[data-trash-item][data-trash-id="${item.id}"]`;
    await w.wait(until.elementLocated(By.css(`${trashRow}[data-trash-state="kept"]`)), HANG);
    assert.ok((await shown(`${trashRow} [data-kept-for-rollback]`)).startsWith(m['trash.comeback.kept']));
    assert.equal(await stable(async () => (await w.findElement(By.css(`${trashRow} input[type="checkbox"]`))).isEnabled()), false);
    const purge = await call(w, 'purge_trash', { ids: [item.id], confirmation: 'PURGE_TRASH' });
    assert.equal(purge.ok, false);
    assert.equal(purge.value.key, 'trash.kept_for_rollback');
    await screenshot(w, `partly-trash-${lang}`);
  }

  // In Chinese: the user's file in the cellar goes and that change is finished outside this page, as the
  // agent would. Finish of the other, refused while the user's base.dat stands, reads the list again:
  // the finished change is no longer named, and the banner counts the one left.
  const zh = messages['zh-CN'];
  const historyWalk = walkChange('[data-page-root="history"]');
  await w.executeScript("window.location.hash = '#/history/installs'");
  await w.wait(until.elementLocated(By.css(cellarChange('[data-page-root="history"]'))), HANG);
  rmSync(join(data, 'cellar.esp'));
  assert.equal((await call(w, 'rollback_transaction', { transactionId: uninstall.id })).ok, true);
  assert.equal(readFileSync(join(data, 'cellar.esp'), 'utf8'), 'cellar\n');
  assert.equal(await count(cellarChange('[data-page-root="history"]')), 1, 'as read before');
  await pressCss(w, `${historyWalk} button[name="finishRollback"]`);
  await w.wait(async () => await count(cellarChange('[data-page-root="history"]')) === 0, HANG);
  const refused = await shown(`${historyWalk} [data-field-error]`);
  assert.ok(refused.includes(join(data, 'base.dat')), refused);
  assert.equal(await shown(`${historyWalk} [data-left-file]`), `${join(data, 'base.dat')} — ${zh['changes.keptInBackups']}`);
  await w.wait(async () => (await shown('[data-banner="partly-recovered"]')).startsWith(bannerText(zh, 'zh-CN', 1)), HANG);
  // The trash item the uninstall kept is back in the game: the trash no longer holds it, nor marks anything kept.
  await w.executeScript("window.location.hash = '#/trash'");
  await w.wait(until.elementLocated(By.css('[data-page-root="trash"]')), HANG);
  await w.wait(async () => (await call(w, 'list_trash', { includeRestored: true })).ok, HANG);
  const trashNow = await must(w, 'list_trash', { includeRestored: true });
  assert.deepEqual(trashNow.filter((t) => t.kept_for_rollback).map((t) => t.id), []);
  await w.wait(async () => await count('[data-trash-item][data-trash-state="kept"], [data-kept-for-rollback]') === 0, HANG);
  assert.equal(await count('[data-trash-item]'), trashNow.length);
  await screenshot(w, 'partly-trash-after-zh-CN');
  await w.executeScript("window.location.hash = '#/history/installs'");
  await w.wait(until.elementLocated(By.css(`${historyWalk} [data-partly-count]`)), HANG);
  assert.deepEqual((await problemsOf(w, { lang: 'zh-CN', userData: [world.folder, world.game.name, 'Walk', 'Cellar', 'Clean'] })).problems, []);
  await screenshot(w, 'partly-history-refused-zh-CN');

  // In English, the banner says one change in the singular; once the user's file goes, Finish
  // completes from the list, the rows say rolled back and enabled, and the banner is gone from every page.
  const en = messages.en;
  await showIn(w, { size: small, lang: 'en' });
  await w.wait(async () => (await shown('[data-banner="partly-recovered"]')) === `${bannerText(en, 'en', 1)} ${en['frame.partlyRecoveredLink']}`, HANG);
  await w.executeScript("window.location.hash = '#/history/installs'");
  await w.wait(until.elementLocated(By.css(`${historyWalk} [data-partly-count]`)), HANG);
  assert.deepEqual((await problemsOf(w, { lang: 'en', userData: [world.folder, world.game.name, 'Walk', 'Cellar', 'Clean'] })).problems, []);
  rmSync(join(data, 'base.dat'));
  await pressCss(w, `${historyWalk} button[name="finishRollback"]`);
  await w.wait(until.elementLocated(By.css(`${walkRow} [data-rolled-back]`)), HANG);
  assert.equal(readFileSync(join(data, 'base.dat'), 'utf8'), 'base game data\n', 'the game\'s own file back');
  assert.equal(await statusOf(walk.id), 'rolled_back');
  assert.equal(await statusOf(cellar.id), 'enabled');
  await w.wait(async () => await count('[data-partly-rolled-back]') === 0, HANG);
  await w.wait(async () => await count('[data-banner="partly-recovered"]') === 0, HANG);
  await screenshot(w, 'partly-history-finished-en');
  for (const hash of [`#/game/${encodeURIComponent(world.game.id)}`, '#/trash']) {
    await w.executeScript(`window.location.hash = ${JSON.stringify(hash)}`);
    await w.wait(until.elementLocated(By.css('[data-page-root]')), HANG);
    assert.equal(await count('[data-banner="partly-recovered"]'), 0, hash);
    assert.equal(await count('[data-partly-rolled-back]'), 0, hash);
  }
  // After a reload (as the start-up state is read again), still gone.
  await w.navigate().refresh();
  await waitReady(w);
  await w.wait(async () => await count('[data-banner="partly-recovered"]') === 0, HANG);
});

test('a refused Finish reads the list again and names only the place that still holds something, then the change finishes, in English and in Chinese', async () => {
  // One change for each language, each replacing a file of the game's and adding one of its own; the window
  // stops as both rollbacks begin and the user saves a file of their own at both places of each.
  const data = join(world.folder, 'Data');
  writeFileSync(join(data, 'extra.dat'), 'extra game data\n');
  const roads = {
    en: { mod: await installed('Pair', { 'pair.esp': 'pair\n', 'base.dat': 'pair base\n' }), own: 'pair.esp', replaced: 'base.dat' },
    'zh-CN': { mod: await installed('Twin', { 'twin.esp': 'twin\n', 'extra.dat': 'twin extra\n' }), own: 'twin.esp', replaced: 'extra.dat' },
  };
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  await closeWindow(w);
  const ids = Object.values(roads).map((r) => `'${r.mod.metadata.transactionId}'`).join(',');
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataRoot, 'manager.db'), `UPDATE file_transactions SET status='rolling_back' WHERE id IN (${ids});`]);
  for (const r of Object.values(roads))
    for (const name of [r.own, r.replaced]) {
      rmSync(join(data, name));
      writeFileSync(join(data, name), `my own ${name}\n`);
    }
  w = world.started.w = await openWindow(world.started.driver.url);
  await waitReady(w);

  // Both left not fully undone. The user then clears the manager's backup of each game file replaced: its
  // earlier version is kept nowhere any more.
  const listed = await must(w, 'list_partly_rolled_back', {});
  for (const r of Object.values(roads)) {
    assert.equal(await statusOf(r.mod.id), 'partly_rolled_back');
    const files = listed.find((p) => p.transactionId === r.mod.metadata.transactionId)?.files ?? [];
    const game = files.find((f) => f.path === join(data, r.replaced));
    assert.equal(game?.keptIn, 'backups', JSON.stringify(files));
    rmSync(game.keptAt);
  }

  let left = 2;
  for (const [lang, r] of Object.entries(roads)) {
    const m = messages[lang];
    const tx = r.mod.metadata.transactionId;
    const change = `[data-page-root="history"] [data-partly-rolled-back][data-transaction-id="${tx}"]`;
    const leftFiles = () => w.executeScript(`return [...document.querySelectorAll('${change} [data-left-file]')].map((e) => e.textContent.trim())`);
    await showIn(w, { size: small, lang });
    assert.ok((await shown('[data-banner="partly-recovered"]')).startsWith(bannerText(m, lang, left)));
    await w.executeScript("window.location.hash = '#/history/installs'");
    await w.wait(until.elementLocated(By.css(`${change} [data-partly-count]`)), HANG);

    // Two places listed: the user's file where no earlier version was, and one whose earlier version is gone.
    assert.equal(await shown(`${change} [data-partly-count]`), m['changes.partlyRolledBack'].replace('{count}', '2'));
    assert.deepEqual((await leftFiles()).sort(), [
      `${join(data, r.own)} — ${m['changes.notKept']}`,
      `${join(data, r.replaced)} — ${m['changes.earlierMissing']}`,
    ].sort());
    assert.equal(await count(`${change} [data-left-file][data-earlier-missing="true"]`), 1);
    assert.equal(await count(`${change} [data-partly-not-found]`), 0);
    if (lang === 'en') assert.doesNotMatch(await w.findElement(By.css('main')).getText(), hanzi);
    await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-two-left-${lang}`);

    // The user empties one of the two places. Finish is refused over the other, and the list, read again,
    // names only that one; the emptied place, whose earlier version is nowhere, is said to be left as it is.
    rmSync(join(data, r.replaced));
    await pressCss(w, `${change} button[name="finishRollback"]`);
    const refusal = await shown(`${change} [data-field-error]`);
    await w.wait(async () => (await leftFiles()).length === 1, HANG);
    assert.deepEqual(await leftFiles(), [`${join(data, r.own)} — ${m['changes.notKept']}`]);
    assert.equal(await shown(`${change} [data-partly-count]`), m['changes.partlyRolledBack.one'].replace('{count}', '1'));
    assert.equal(await shown(`${change} [data-partly-not-found]`), m[lang === 'en' ? 'changes.notFound.one' : 'changes.notFound'].replace('{count}', '1'));
    assert.deepEqual(await w.executeScript(`return [...document.querySelectorAll('${change} [data-not-found-file]')].map((e) => e.textContent)`), [join(data, r.replaced)]);
    const refused = await call(w, 'rollback_transaction', { transactionId: tx });
    assert.equal(refused.ok, false);
    assert.equal(refused.value.key, 'transaction.not_fully_undone');
    assert.equal(refused.value.args.count, '1');
    assert.equal(refused.value.args.path, join(data, r.own));
    assert.equal(refusal, worded(refused.value, lang));
    if (lang === 'en') {
      assert.doesNotMatch(refusal, hanzi);
      assert.doesNotMatch(await w.findElement(By.css('main')).getText(), hanzi);
    }
    assert.deepEqual((await problemsOf(w, { lang, userData: [world.folder, world.game.name, 'Pair', 'Twin'] })).problems, [], `History in ${lang}`);
    await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-read-again-${lang}`);

    // Once the other place is empty too, Finish completes: the change rolled back, both places empty as the
    // list said, the banner one change fewer.
    rmSync(join(data, r.own));
    await pressCss(w, `${change} button[name="finishRollback"]`);
    await w.wait(until.elementLocated(By.css(`[data-history-install][data-install-id="${r.mod.id}"] [data-rolled-back]`)), HANG);
    await w.wait(async () => await count(change) === 0, HANG);
    assert.equal(await statusOf(r.mod.id), 'rolled_back');
    assert.equal(existsSync(join(data, r.own)), false);
    assert.equal(existsSync(join(data, r.replaced)), false, 'not found, left as it was');
    // The row of the change rolled back says so too: the place it found nothing to put back.
    const row = `[data-history-install][data-install-id="${r.mod.id}"]`;
    // (the user's file they removed from where the mod's own stood reads so too: the undo found neither).
    await w.wait(until.elementLocated(By.css(`${row} [data-row-not-found]`)), HANG);
    const rowNotFound = await w.executeScript(`return [...document.querySelectorAll('${row} [data-not-found-file]')].map((e) => e.dataset.path)`);
    assert.ok(rowNotFound.includes(join(data, r.replaced)), JSON.stringify(rowNotFound));
    assert.ok((await shown(`${row} [data-not-found-file][data-path="${join(data, r.replaced)}"]`)) === `Data/${r.replaced}`, 'named in the game folder');
    const many = rowNotFound.length === 1 && lang === 'en' ? 'changes.notFound.one' : 'changes.notFound';
    assert.equal(await shown(`${row} [data-row-not-found]`), m[many].replace('{count}', String(rowNotFound.length)));
    left -= 1;
    if (left > 0) await w.wait(async () => (await shown('[data-banner="partly-recovered"]')).startsWith(bannerText(m, lang, left)), HANG);
    else await w.wait(async () => await count('[data-banner="partly-recovered"]') === 0, HANG);
    await screenshot(w, `partly-finished-${lang}`);
  }
});

test('in the trash, an item the undo of a change not fully undone moved back reads as restored, the one it still needs as kept, in English and in Chinese', async () => {
  // An uninstall of two files; the window stops as its rollback begins, and the user saves a file of their
  // own where one of them was. The next start moves the other back out of the trash and leaves the change
  // not fully undone.
  const data = join(world.folder, 'Data');
  const lamp = await installed('Lamp', { 'lamp_a.esp': 'lamp a\n', 'lamp_b.esp': 'lamp b\n' });
  const uninstall = await must(w, 'plan_uninstall', { installId: lamp.id });
  await must(w, 'apply_plan', { planId: uninstall.id });
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  await closeWindow(w);
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataRoot, 'manager.db'), `UPDATE file_transactions SET status='rolling_back' WHERE id='${uninstall.id}';`]);
  writeFileSync(join(data, 'lamp_b.esp'), 'my own lamp\n');
  w = world.started.w = await openWindow(world.started.driver.url);
  await waitReady(w);
  assert.equal(await statusOf(lamp.id), 'partly_rolled_back');
  assert.equal(readFileSync(join(data, 'lamp_a.esp'), 'utf8'), 'lamp a\n', 'moved back by the undo');
  const items = (await must(w, 'list_trash', { includeRestored: true })).filter((t) => t.transaction_id === uninstall.id);
  const back = items.find((t) => t.original_path === join(data, 'lamp_a.esp'));
  const kept = items.find((t) => t.original_path === join(data, 'lamp_b.esp'));
  assert.equal(back?.returned_by_undo, true, JSON.stringify(items));
  assert.equal(kept?.kept_for_rollback, true, JSON.stringify(items));

  for (const lang of ['en', 'zh-CN']) {
    const m = messages[lang];
    await showIn(w, { size: small, lang });
    await w.executeScript("window.location.hash = '#/trash'");
    await pressCss(w, 'input[name="includeRestored"]');
    const row = (id) => `[data-trash-item][data-trash-id="${id}"]`;
    await w.wait(until.elementLocated(By.css(`${row(back.id)}[data-trash-state="restored"]`)), HANG);
    await w.wait(until.elementLocated(By.css(`${row(kept.id)}[data-trash-state="kept"]`)), HANG);
    assert.equal(await shown(`${row(back.id)} td:last-child`), m['trash.comeback.restored']);
    assert.ok((await shown(`${row(kept.id)} [data-kept-for-rollback]`)).startsWith(m['trash.comeback.kept']));
    for (const id of [back.id, kept.id])
      assert.equal(await stable(async () => (await w.findElement(By.css(`${row(id)} input[type="checkbox"]`))).isEnabled()), false, id);
    if (lang === 'en') assert.doesNotMatch(await w.findElement(By.css('main')).getText(), hanzi);
    assert.deepEqual((await problemsOf(w, { lang, userData: [world.folder, world.game.name, 'Lamp'] })).problems, [], `the trash in ${lang}`);
    await w.executeScript(`document.querySelector('${row(back.id)}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-trash-returned-${lang}`);
  }

  // Once the user's file is out, the change finishes and the banner goes.
  rmSync(join(data, 'lamp_b.esp'));
  assert.equal((await call(w, 'rollback_transaction', { transactionId: uninstall.id })).ok, true);
  assert.equal(readFileSync(join(data, 'lamp_b.esp'), 'utf8'), 'lamp b\n');
  assert.equal(await statusOf(lamp.id), 'enabled');

  // Uninstalled again, and the user saves a file of their own where one of its files was: the game page's
  // Roll back of that uninstall is refused in the window's language, naming the file and what to do.
  const again = await must(w, 'plan_uninstall', { installId: lamp.id });
  await must(w, 'apply_plan', { planId: again.id });
  writeFileSync(join(data, 'lamp_a.esp'), 'my own lamp again\n');
  const change = `[data-section="installs"] [data-change][data-transaction-id="${again.id}"]`;
  for (const lang of ['en', 'zh-CN']) {
    const m = messages[lang];
    await showIn(w, { size: small, lang });
    await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(world.game.id)}'`);
    await w.wait(until.elementLocated(By.css(`${change} button[name="rollbackChange"]`)), HANG);
    await pressCss(w, `${change} button[name="rollbackChange"]`);
    const refusal = await shown(`${change} [data-field-error]`);
    const refused = await call(w, 'rollback_transaction', { transactionId: again.id });
    assert.equal(refused.ok, false);
    assert.ok(['transaction.rollback_target_taken', 'files.target_exists'].includes(refused.value.key), refused.value.key);
    assert.equal(refusal, worded(refused.value, lang));
    assert.ok(refusal.includes(join(data, 'lamp_a.esp')), refusal);
    if (lang === 'en') {
      assert.doesNotMatch(refusal, hanzi);
      assert.match(refusal, /Move that file away first/);
      assert.doesNotMatch(await w.findElement(By.css('main')).getText(), hanzi);
    } else assert.match(refusal, hanzi);
    assert.equal(readFileSync(join(data, 'lamp_a.esp'), 'utf8'), 'my own lamp again\n', 'the user\'s file untouched');
    await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `partly-rollback-over-yours-${lang}`);
  }
  // With the user's file moved away, the same Roll back is taken.
  rmSync(join(data, 'lamp_a.esp'));
  await pressCss(w, `${change} button[name="rollbackChange"]`);
  await w.wait(async () => await statusOf(lamp.id) === 'enabled', HANG);
  assert.equal(readFileSync(join(data, 'lamp_a.esp'), 'utf8'), 'lamp a\n');
});
