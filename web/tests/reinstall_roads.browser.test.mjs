// A mod installed over the game's own Data/textures/x.dds, rolled back from
// History in the real window and stopped there half-way (the test-only
// stop, once per process: each language has a window of its own), while the
// user saves a file of their own over x.dds, which the walk has not reached
// yet. The rollback is refused; in the same start History and the game page
// list the change as not fully undone with its Finish, naming the user's
// file, and Finish is refused in the window's language with the step to
// take. The user deletes their file and installs the same mod again: Finish
// is refused, naming that install as the change to roll back first. The
// user uninstalls it from the game page. In English, Finish is then taken.
// In Chinese, the user follows the earlier refusal to History, whose row of
// the new install sends them to the game page to roll back its uninstall;
// Finish, refused again over the new install, is taken once that install is
// rolled back in History. A refusal names a change's time as the pages write
// times; a change whose Finish was refused over a later change, with no file
// listed, is not said to be ready. At every step both pages say what is on disk; at
// the end the game's own files are back byte for byte, the mod's are gone,
// no place is said not found, no row counts zero files, and nothing outside
// the game folder was written.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, findFiles, openWindow, pressCss, privateHome, processState, screenshot, stable, startDriver, until, waitFor, waitReady, windowPid } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { approve, zip } from './support/library.mjs';
import { problemsOf, showIn } from './support/look.mjs';

const installDir = 'ReinstallGame';
const modName = 'Sharp Textures';
// Started windows, each ended after the test whatever step failed.
const started = [];
after(async () => {
  for (const s of started) {
    // A window left stopped by a failed step would never answer its quit.
    try {
      process.kill(windowPid(s.w), 'SIGCONT');
    } catch {
      // Gone already.
    }
    await closeWindow(s.w);
    await s.driver.stop();
    s.home.remove();
  }
});

const read = (name) => JSON.parse(readFileSync(new URL(`../../src/base/error/${name}`, import.meta.url), 'utf8'));
const entries = { ...read('catalog.json'), ...read('texts.json') };
const messages = { en: read('../../../web/src/i18n/messages/en.json'), 'zh-CN': read('../../../web/src/i18n/messages/zh-CN.json') };
/**
 * A keyed text of the core as the page words it in `lang`: an argument sent in keyed form too is worded in `lang`
 * as well, and the time of a change as `times` (the window's own writing of each) gives it.
 */
const worded = (m, lang, times = {}) => {
  const args = { ...m.args };
  for (const [name, value] of Object.entries(m.args ?? {})) {
    if (name.endsWith('Message') && value) args[name.slice(0, -'Message'.length)] = worded(JSON.parse(value), lang);
    if (name === 'when' || name.endsWith('When')) args[name] = times[value] ?? value;
  }
  return entries[m.key][lang].replace(/\{(\w+)\}/g, (whole, name) => args[name] ?? whole);
};
const coreTime = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) UTC$/;
/** A message of the pages with its arguments; `count` picks English's form for one as the pages do. */
const say = (lang, key, args = {}) => {
  const m = messages[lang];
  const one = lang === 'en' && args.count === 1 && `${key}.one` in m ? `${key}.one` : key;
  return m[one].replace(/\{(\w+)\}/g, (whole, name) => (name in args ? String(args[name]) : whole));
};

/** Every file below `dir` (hidden ones too), by its path there, with its bytes. */
function contents(dir, base = dir) {
  const out = {};
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) Object.assign(out, contents(p, base));
    else out[p.slice(base.length + 1)] = readFileSync(p).toString('base64');
  }
  return out;
}

const hanzi = /[\u3400-\u9fff]/;
const small = { width: 1024, height: 680 };
// The step a refusal of Finish names while the user's file stands, in each language.
const moveOut = { en: /Move the files listed out of the game folder, then press “Finish the rollback”\.$/, 'zh-CN': /请先把列出的文件移出游戏文件夹，然后点击“完成回滚”$/ };
// The game's own texture, a binary file: it must come back byte for byte.
const gameX = Buffer.from([0x44, 0x44, 0x53, 0x20, 0x7c, 0, 0, 0, 0x07, 0x10, 0x0a, 0, 0xff, 0xfe, 0x80, 0x0d, 0x0a, 0x1a]);
const modFiles = { 'textures/x.dds': 'mod x texture\n', 'textures/y.dds': 'mod y texture\n', 'textures/z.dds': 'mod z texture\n' };

/** A window in a private home of its own (the stop fires once per process), on the game, in `lang`; its undo walk stops once at y.dds. */
async function openRoad(lang) {
  const home = privateHome();
  const folder = join(home.home, '.local/share/Steam/steamapps/common', installDir);
  // The walk goes from the last entry back: z.dds is taken out, then it stops as it comes to y.dds.
  home.env.TVL_TEST_UNDO_STOP_AT = join(folder, 'Data', 'textures', 'y.dds');
  const driver = await startDriver(home);
  const w = await openWindow(driver.url);
  started.push({ home, driver, w });
  await waitReady(w);
  await installAdapter(w, 'tvltestgame');
  assert.equal(steamGame(home, { appId: '7575', installDir }), folder);
  await showIn(w, { size: small, lang });
  return { home, folder, w };
}

async function road(lang) {
  const { home, folder, w } = await openRoad(lang);
  const tex = join(folder, 'Data', 'textures');
  const x = join(tex, 'x.dds');
  mkdirSync(tex);
  writeFileSync(x, gameX);
  writeFileSync(join(tex, 'a.dds'), 'game a texture\n');
  writeFileSync(join(tex, 'b.dds'), 'game b texture\n');
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const archive = zip(home.root, 'sharp.zip', modFiles);
  const untouched = contents(folder);
  const steamapps = join(home.home, '.local/share/Steam/steamapps');
  const library = () => Object.fromEntries(Object.entries(contents(steamapps)).filter(([p]) => !p.startsWith(`common/${installDir}/`)));
  const libraryBefore = library();

  const installed = async () => {
    const imported = await must(w, 'plan_import_archive', { path: archive });
    await must(w, 'apply_plan', { planId: imported.plan.id });
    const preview = await must(w, 'plan_install', {
      request: { gameId: game.id, artifactPath: imported.artifactPath, filename: imported.filename, name: modName, modType: 'data',
        mappings: Object.keys(modFiles).map((f) => ({ source: f, destination: f })) },
    });
    await must(w, 'apply_plan', { planId: preview.plan.id });
    const record = (await must(w, 'list_installs', { gameId: game.id })).find((m) => m.metadata.transactionId === preview.plan.id);
    assert.ok(record, 'the install is recorded with its change');
    return record;
  };
  const statusOf = async (id) => (await must(w, 'list_installs', { gameId: game.id })).find((m) => m.id === id)?.status;
  const shown = async (css) => stable(async () => (await w.wait(until.elementLocated(By.css(css)), HANG)).getText());
  const texts = (css) => w.executeScript('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', css);
  const count = (css) => w.executeScript('return document.querySelectorAll(arguments[0]).length', css);
  const go = async (hash, css) => {
    await w.executeScript(`window.location.hash = ${JSON.stringify(hash)}`);
    await w.wait(until.elementLocated(By.css(css)), HANG);
  };
  const history = '#/history/installs';
  const gamePage = `#/game/${encodeURIComponent(game.id)}`;
  const userData = [home.root, game.name, modName];
  /** What no page shows: the manager's own places, a zero count, another language, a broken rule of the look. */
  const readsWell = async (where) => {
    const text = await w.findElement(By.css('main')).getText();
    assert.ok(!text.includes(dataRoot), `${where}: no path of the manager's data folder`);
    assert.doesNotMatch(text, /backups\/txn_|\.tvl-retained\/|txn_|\/payload\b/, where);
    assert.doesNotMatch(text, /(^|[^\d.,])0 (files?|个)/, `${where}: no zero count`);
    for (const key of ['changes.notFound', 'changes.notFound.one']) assert.ok(!text.includes(messages[lang][key].split('{count}')[1].slice(0, 16)), `${where}: ${key}`);
    assert.equal(await count('[data-partly-not-found], [data-row-not-found], [data-not-found-file]'), 0, `${where}: nothing said not found`);
    if (lang === 'en') assert.doesNotMatch(text, hanzi, where);
    assert.deepEqual((await problemsOf(w, { lang, userData })).problems, [], where);
  };
  /** A change whose Finish was refused over a later change holding a path, with no file listed: not said to be ready. */
  const heldSaid = async (change) => {
    assert.equal(await count(`${change} [data-partly-ready], ${change} [data-partly-count]`), 0, change);
    assert.equal(await shown(`${change} [data-partly-held]`), say(lang, 'installs.state.partly_rolled_back'));
  };
  /** How the window writes the time of each change `m` names, as a user reads times on its pages. */
  const timesOf = async (m) => {
    const out = {};
    for (const [name, value] of Object.entries(m.args ?? {})) {
      const at = (name === 'when' || name.endsWith('When')) && coreTime.exec(value);
      if (at) out[value] = await w.executeScript("return new Intl.DateTimeFormat(arguments[0], { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(arguments[1]))", lang, `${at[1]}T${at[2]}Z`);
    }
    return out;
  };
  /** The Finish of the change in the list on `page`, pressed; its refusal beside it, as the page shows it. */
  const finishRefused = async (page, change) => {
    await pressCss(w, `${change} button[name="finishRollback"]`);
    const refusal = await shown(`${change} [data-field-error]`);
    const refused = await call(w, 'rollback_transaction', { transactionId: tx });
    assert.equal(refused.ok, false, page);
    assert.equal(refusal, worded(refused.value, lang, await timesOf(refused.value)), page);
    if (lang === 'zh-CN') assert.match(refusal, hanzi, page);
    return refused.value;
  };

  // The install replaced the game's own x.dds: its row says it replaced what was in the game folder before it.
  const first = await installed();
  const tx = first.metadata.transactionId;
  assert.equal(first.undo.uninstall, false);
  assert.equal(first.undo.note?.key, 'install.rollback_instead');
  const firstOnGame = `[data-section="installs"] [data-install][data-install-id="${first.id}"]`;
  await go(gamePage, `${firstOnGame} button[name="rollbackInstall"]`);
  assert.equal(await count(`${firstOnGame} button[name="uninstall"]`), 0);
  assert.equal(await shown(`${firstOnGame} [data-undo-note]`), worded(first.undo.note, lang));

  // Roll back pressed on History's row, not awaited: its answer comes once the window goes on. The window stops
  // itself (state 'T') as the walk comes to y.dds; no command is sent to it meanwhile.
  const row = `[data-history-install][data-install-id="${first.id}"]`;
  await go(history, `${row} button[name="rollbackInstall"]`);
  const pid = windowPid(w);
  let pressFailed = null;
  const pressing = pressCss(w, `${row} button[name="rollbackInstall"]`).catch((e) => {
    pressFailed = e;
  });
  await waitFor(() => {
    if (pressFailed) throw pressFailed;
    return processState(pid) === 'T';
  }, HANG, 'the window to stop as the undo comes to y.dds');
  // z.dds taken out already; y.dds and x.dds still the mod's.
  assert.deepEqual(contents(tex), Object.fromEntries(Object.entries({
    'a.dds': 'game a texture\n', 'b.dds': 'game b texture\n', 'x.dds': modFiles['textures/x.dds'], 'y.dds': modFiles['textures/y.dds'],
  }).map(([k, v]) => [k, Buffer.from(v).toString('base64')])));
  // The user saves a texture of their own over x.dds: a new file at that path.
  rmSync(x);
  writeFileSync(x, 'my own x texture, edited\n');
  process.kill(pid, 'SIGCONT');
  await pressing;
  if (pressFailed) throw pressFailed;

  // Refused on the row, the change not fully undone at once, naming the user's file.
  const rowRefusal = await shown(`${row} [data-field-error]`);
  assert.equal(await statusOf(first.id), 'partly_rolled_back');
  const listed = (await must(w, 'list_partly_rolled_back', {})).find((p) => p.transactionId === tx);
  assert.deepEqual(listed?.files.map((f) => [f.path, f.keptIn]), [[x, 'backups']], JSON.stringify(listed));
  assert.equal(readFileSync(listed.files[0].keptAt).toString('base64'), gameX.toString('base64'), 'the game\'s own x.dds is where the list says');
  assert.deepEqual(listed.notFound, []);
  assert.equal(existsSync(join(tex, 'y.dds')) || existsSync(join(tex, 'z.dds')), false, 'the mod\'s own files out of the game');
  assert.equal(readFileSync(x, 'utf8'), 'my own x texture, edited\n', 'the user\'s file as they saved it');
  // What the undo took back, set aside in the game folder as the list says.
  assert.equal(listed.setAside.length, 1);
  const aside = contents(listed.setAside[0]);
  assert.deepEqual(Object.values(aside).map((b) => Buffer.from(b, 'base64').toString()).sort(), [modFiles['textures/y.dds'], modFiles['textures/z.dds']]);

  let firstRefusal = null;
  for (const [page, hash, list] of [
    ['History', history, '[data-page-root="history"]'],
    ['the game page', gamePage, '[data-section="installs"]'],
  ]) {
    const change = `${list} [data-partly-rolled-back][data-transaction-id="${tx}"]`;
    await go(hash, `${change} [data-partly-count]`);
    assert.equal(await count(`${list} [data-partly-rolled-back]`), 1, page);
    assert.equal(await shown(`${change} [data-partly-count]`), say(lang, 'changes.partlyRolledBack', { count: 1 }), page);
    assert.deepEqual(await texts(`${change} [data-left-file]`), [`${x} — ${say(lang, 'changes.keptInBackups')}`], page);
    assert.equal(await shown(`${change} [data-partly-todo]`), say(lang, 'changes.partlyTodo'), page);
    assert.deepEqual(await texts(`${change} [data-set-aside-file]`), [join('Data', 'textures', 'y.dds'), join('Data', 'textures', 'z.dds')], page);
    assert.equal(await count(`${change} button[name="finishRollback"]`), 1, page);
    if (page === 'History') {
      // Its row says the state and leads to the list, with no Roll back of its own.
      assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'changes.partlyRolledBack', { count: 1 }));
      assert.equal(await count(`${row} button[name="rollbackInstall"], ${row} button[name="finishRollback"]`), 0);
      await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'start' })`);
      await screenshot(w, `reinstall-list-${lang}`);
    } else {
      assert.equal(await shown(`${firstOnGame} [data-install-status]`), say(lang, 'installs.state.partly_rolled_back'));
      assert.equal(await count(`${firstOnGame} button[name="rollbackInstall"], ${firstOnGame} button[name="uninstall"]`), 0);
    }
    // Finish while the user's file stands: refused beside the change, in the window's language, naming the file and the step.
    const refused = await finishRefused(page, change);
    assert.equal(refused.key, 'transaction.not_fully_undone');
    assert.deepEqual([refused.args.path, refused.args.count], [x, '1']);
    const refusal = await shown(`${change} [data-field-error]`);
    assert.match(refusal, moveOut[lang], page);
    firstRefusal ??= rowRefusal;
    assert.equal(firstRefusal, worded(refused, lang), 'the row said the same');
    await readsWell(`${page}, the user's file standing, in ${lang}`);
    if (page === 'the game page') {
      await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'start' })`);
      await screenshot(w, `reinstall-list-game-${lang}`);
    }
  }
  assert.equal(await statusOf(first.id), 'partly_rolled_back');

  // The user deletes their file and installs the same mod again: over nothing, so its own files, and it offers its Uninstall.
  rmSync(x);
  const again = await installed();
  const againTx = again.metadata.transactionId;
  assert.deepEqual(again.files.map((f) => f.before), [null, null, null]);
  assert.deepEqual([again.undo.uninstall, again.undo.note], [true, null]);
  const againOnGame = `[data-section="installs"] [data-install][data-install-id="${again.id}"]`;
  const againRow = `[data-history-install][data-install-id="${again.id}"]`;
  const historyChange = `[data-page-root="history"] [data-partly-rolled-back][data-transaction-id="${tx}"]`;
  const gameChange = `[data-section="installs"] [data-partly-rolled-back][data-transaction-id="${tx}"]`;

  // Finish on History: refused, naming the new install (as History's row names it) as the change to roll back first.
  await go(history, `${againRow} button[name="rollbackInstall"]`);
  await w.wait(until.elementLocated(By.css(historyChange)), HANG);
  // Before any press, the list says a later change holds a path and names it, never that nothing stands in the way.
  const heldNow = (await must(w, 'list_partly_rolled_back', {})).find((p) => p.transactionId === tx);
  assert.deepEqual([heldNow?.files.length, heldNow?.finishHeld?.key, heldNow?.finishHeld?.args.changeId], [0, 'transaction.finish_held_by_later', againTx]);
  await heldSaid(historyChange);
  assert.equal(await shown(`${historyChange} [data-partly-held-by]`), worded(heldNow.finishHeld, lang, await timesOf(heldNow.finishHeld)));
  await w.executeScript(`document.querySelector('${historyChange}').scrollIntoView({ block: 'start' })`);
  await screenshot(w, `reinstall-held-before-${lang}`);
  assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'installs.state.partly_rolled_back'));
  const held = await finishRefused('History', historyChange);
  assert.equal(held.key, 'transaction.finish_held_by_later');
  assert.deepEqual([held.args.changeId, held.args.path], [againTx, x]);
  assert.ok((await shown(`${historyChange} [data-field-error]`)).includes(worded({ key: 'plan.install', args: { name: modName, game: game.name } }, lang)));
  assert.equal(await count(`${againRow} [data-not-offered]`), 0, 'the change it names rolls back from its row');
  // With no file of the user's listed, the change and its row no longer say nothing stands in the way.
  await heldSaid(historyChange);
  assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'installs.state.partly_rolled_back'));
  // What the undo set aside is still there, named as before.
  assert.deepEqual(contents(listed.setAside[0]), aside);
  assert.deepEqual(await texts(`${historyChange} [data-set-aside-file]`), [join('Data', 'textures', 'y.dds'), join('Data', 'textures', 'z.dds')]);
  await readsWell(`History, the new install holding x.dds, in ${lang}`);
  await w.executeScript(`document.querySelector('${historyChange}').scrollIntoView({ block: 'start' })`);
  await screenshot(w, `reinstall-held-${lang}`);

  // The user uninstalls the new install from the game page, as its row offers.
  await go(gamePage, `${againOnGame} button[name="uninstall"]`);
  assert.equal(await count(`${againOnGame} [data-undo-note]`), 0, 'it replaced nothing of anyone\'s');
  await pressCss(w, `${againOnGame} button[name="uninstall"]`);
  const uninstallId = await stable(async () => (await w.wait(until.elementLocated(By.css('[data-plan="uninstall"]')), HANG)).getAttribute('data-plan-id'));
  await approve(w, 'uninstall');
  await w.wait(async () => (await statusOf(again.id)) === 'uninstalled', HANG);
  assert.deepEqual(Object.keys(contents(tex)).sort(), ['a.dds', 'b.dds'], 'the new install\'s files in the trash');
  // History's row of the uninstalled install says so, and where to roll it back.
  const afterUninstall = (await must(w, 'list_installs', { gameId: game.id })).find((m) => m.id === again.id);
  assert.equal(afterUninstall.undo.note?.key, 'install.rollback_after_uninstall');
  await go(history, `${againRow} [data-not-offered]`);
  assert.equal(await shown(`${againRow} [data-not-offered]`), worded(afterUninstall.undo.note, lang));
  assert.equal(await count(`${againRow} button[name="rollbackInstall"]`), 0);

  if (lang === 'zh-CN') {
    // Following the refusal still: that install is rolled back only once its uninstall is, on the game page.
    const uninstallChange = `[data-section="installs"] [data-change][data-transaction-id="${uninstallId}"]`;
    await go(gamePage, `${uninstallChange} button[name="rollbackChange"]`);
    await pressCss(w, `${uninstallChange} button[name="rollbackChange"]`);
    await w.wait(async () => (await statusOf(again.id)) === 'enabled', HANG);
    assert.deepEqual(Object.keys(contents(tex)).sort(), ['a.dds', 'b.dds', 'x.dds', 'y.dds', 'z.dds'], 'the new install\'s files back');
    // Finish on the game page: refused over the new install again.
    await w.wait(until.elementLocated(By.css(`${gameChange} button[name="finishRollback"]`)), HANG);
    const again2 = await finishRefused('the game page', gameChange);
    assert.equal(again2.key, 'transaction.finish_held_by_later');
    assert.equal(again2.args.changeId, againTx);
    await heldSaid(gameChange);
    await readsWell(`the game page, the uninstall rolled back, in ${lang}`);
    // The new install rolled back from its row in History, where the refusal says.
    await go(history, `${againRow} button[name="rollbackInstall"]`);
    await pressCss(w, `${againRow} button[name="rollbackInstall"]`);
    await w.wait(until.elementLocated(By.css(`${againRow} [data-rolled-back]`)), HANG);
    assert.equal(await statusOf(again.id), 'rolled_back');
    assert.deepEqual(Object.keys(contents(tex)).sort(), ['a.dds', 'b.dds']);
    // Finish on History is taken.
    await pressCss(w, `${historyChange} button[name="finishRollback"]`);
    await w.wait(until.elementLocated(By.css(`${row} [data-rolled-back]`)), HANG);
    await w.wait(async () => (await count(historyChange)) === 0, HANG);
  } else {
    // Nothing of a later change holds a path any more: the game page says it is ready, and its Finish is taken.
    await go(gamePage, `${gameChange} button[name="finishRollback"]`);
    assert.equal(await shown(`${gameChange} [data-partly-ready]`), say(lang, 'changes.partlyReady'));
    await readsWell(`the game page, ready to finish, in ${lang}`);
    await pressCss(w, `${gameChange} button[name="finishRollback"]`);
    await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-rollback-done]')), HANG);
    await w.wait(async () => (await count(gameChange)) === 0, HANG);
  }
  assert.equal(await statusOf(first.id), 'rolled_back');
  assert.equal(await statusOf(again.id), lang === 'en' ? 'uninstalled' : 'rolled_back');

  // The disk: the game's own files back byte for byte, nothing of the mod's, nothing set aside left; outside it nothing written.
  assert.deepEqual(contents(folder), untouched);
  assert.deepEqual(library(), libraryBefore, 'the Steam library outside the game as it was');
  for (const name of ['x.dds', 'y.dds', 'z.dds'])
    assert.deepEqual((await findFiles(home.root, name)).filter((p) => !p.startsWith(`${folder}/`) && !p.startsWith(`${dataRoot}/`) && !p.startsWith(`${archive}.src/`)), [], name);
  assert.deepEqual(await must(w, 'list_partly_rolled_back', {}), []);
  if (lang === 'en') {
    // The uninstalled install's files wait in the trash, as its row says.
    const trashed = (await must(w, 'list_trash', { includeRestored: false })).filter((t) => t.transaction_id === uninstallId);
    assert.deepEqual(trashed.map((t) => t.original_path).sort(), Object.keys(modFiles).map((f) => join(folder, 'Data', f)));
  }

  // History and the game page say so: each change rolled back, nothing said not found, no zero count.
  await go(history, `${row} [data-rolled-back]`);
  assert.equal(await count('[data-partly-rolled-back]'), 0);
  assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'installs.state.rolled_back'));
  if (lang === 'en') {
    assert.equal(await shown(`${againRow} [data-status-text]`), say(lang, 'installs.state.uninstalled'));
    assert.equal(await shown(`${againRow} [data-not-offered]`), worded(afterUninstall.undo.note, lang));
  } else {
    assert.equal(await shown(`${againRow} [data-status-text]`), say(lang, 'installs.state.rolled_back'));
    assert.equal(await shown(`${againRow} [data-rolled-back]`), say(lang, 'installs.rolledBack'));
  }
  await readsWell(`History at the end, in ${lang}`);
  await w.executeScript(`document.querySelector('${row}').scrollIntoView({ block: 'center' })`);
  await screenshot(w, `reinstall-history-${lang}`);
  await go(gamePage, `${firstOnGame} [data-install-status]`);
  assert.equal(await shown(`${firstOnGame} [data-install-status]`), say(lang, 'installs.state.rolled_back'));
  assert.equal(await count('[data-partly-rolled-back]'), 0);
  await readsWell(`the game page at the end, in ${lang}`);
}

test('a rollback of a mod over the game\'s own file stopped half-way by a file of the user\'s, then the same mod installed again and uninstalled: the pages say what is on disk and Finish is taken the way the refusals say, in English and in Chinese', async () => {
  for (const lang of ['en', 'zh-CN']) await road(lang);
});
