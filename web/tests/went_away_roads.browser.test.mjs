// A mod installed over the game's own files in a sub-folder, rolled back
// from History in the real window, while the user moves that folder out of
// the game and makes a new empty one in its place: the window stops itself
// at the undo's step of one file (the test-only stop), with the game's own
// c.esp already back in the folder, and the test moves the folder there.
// Read in English and in Chinese in the same start: the refusal names where
// the folder went; History and the game page list the change as not fully
// undone with its Finish, c.esp's place saying the folder moved and where it
// stands now, the other files where their earlier versions are kept; Finish
// is refused while that folder stands, naming what to do. Once the user
// deletes the folder they moved, Finish is taken: the change reads rolled
// back, its row lists c.esp as gone with the folder (never as not found),
// the user's new folder is the one left, holding the other originals, and
// nothing else of the game folder or outside it changed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, openWindow, pressCss, privateHome, processState, screenshot, stable, startDriver, until, waitFor, waitReady, windowPid } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { zip } from './support/library.mjs';
import { problemsOf, showIn } from './support/look.mjs';

const installDir = 'WentAwayGame';
let home;
let driver;
let w;
let stopAt;
before(async () => {
  home = privateHome();
  // The window stops once, at the undo's step that moves back the game's own b.esp.
  stopAt = join(home.home, '.local/share/Steam/steamapps/common', installDir, 'Data', 'gone', 'b.esp');
  home.env.TVL_TEST_UNDO_STOP_AT = stopAt;
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
  await installAdapter(w, 'tvltestgame');
});
after(async () => {
  // A window left stopped by a failed step would never answer its quit.
  if (w) {
    try {
      process.kill(windowPid(w), 'SIGCONT');
    } catch {
      // Gone already.
    }
    await closeWindow(w);
  }
  await driver?.stop();
  home?.remove();
});

const read = (name) => JSON.parse(readFileSync(new URL(`../../src/base/error/${name}`, import.meta.url), 'utf8'));
const catalog = read('catalog.json');
const messages = { en: read('../../../web/src/i18n/messages/en.json'), 'zh-CN': read('../../../web/src/i18n/messages/zh-CN.json') };
/** A keyed refusal of the core as the page words it in `lang`. */
const worded = (error, lang) => catalog[error.key][lang].replace(/\{(\w+)\}/g, (whole, name) => error.args?.[name] ?? whole);
/** A message of the pages with its arguments; `count` picks English's form for one as the pages do. */
const say = (lang, key, args = {}) => {
  const m = messages[lang];
  const one = lang === 'en' && args.count === 1 && `${key}.one` in m ? `${key}.one` : key;
  return m[one].replace(/\{(\w+)\}/g, (whole, name) => (name in args ? String(args[name]) : whole));
};

/** Every file below `dir` (hidden ones too), by its path there, with its content. */
function contents(dir, base = dir) {
  const out = {};
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) Object.assign(out, contents(p, base));
    else out[p.slice(base.length + 1)] = readFileSync(p, 'utf8');
  }
  return out;
}

const shown = async (css) => stable(async () => (await w.wait(until.elementLocated(By.css(css)), HANG)).getText());
const texts = (css) => w.executeScript('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', css);
const count = (css) => w.executeScript('return document.querySelectorAll(arguments[0]).length', css);
const hanzi = /[\u3400-\u9fff]/;
// The step a refusal of Finish names while the moved folder stands, in each language.
const steps = { en: /Put that folder back at .+, or move .+ from it back to its place, then finish the rollback\.$/, 'zh-CN': /请把该文件夹放回 .+，或把 .+ 从中移回原处，然后完成回滚/ };
const small = { width: 1024, height: 680 };
/** The lines matched by `css` whose dash after the path stands on another line than the path's end. */
const dashApart = (css) => w.executeScript(`return [...document.querySelectorAll(arguments[0])].filter((li) => {
    const code = li.querySelector('code');
    const dash = [...li.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.includes('\u2014'));
    if (!code || !dash) return true;
    const range = document.createRange();
    range.setStart(dash, dash.textContent.indexOf('\u2014'));
    range.setEnd(dash, dash.textContent.indexOf('\u2014') + 1);
    const d = range.getBoundingClientRect();
    const end = [...code.getClientRects()].pop();
    return Math.abs((d.top + d.bottom) / 2 - (end.top + end.bottom) / 2) > end.height / 2;
  }).map((li) => li.textContent.trim().slice(0, 100))`, css);

test('a folder moved out of the game during the rollback of a mod over its files, then deleted: the pages say where it went and what to do, and Finish is taken once it is gone, in English and in Chinese', async () => {
  const folder = steamGame(home, { appId: '7474', installDir });
  const sub = join(folder, 'Data', 'gone');
  assert.equal(join(sub, 'b.esp'), stopAt);
  mkdirSync(sub);
  for (const name of ['a.esp', 'b.esp', 'c.esp']) writeFileSync(join(sub, name), `game ${name}\n`);
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const untouched = contents(folder);

  // The mod replaces the three and adds z.esp.
  const files = { 'gone/a.esp': 'mod a\n', 'gone/b.esp': 'mod b\n', 'gone/c.esp': 'mod c\n', 'gone/z.esp': 'mod z\n' };
  const imported = await must(w, 'plan_import_archive', { path: zip(home.root, 'gone.zip', files) });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const preview = await must(w, 'plan_install', {
    request: { gameId: game.id, artifactPath: imported.artifactPath, filename: imported.filename, name: 'Gone', modType: 'data',
      mappings: Object.keys(files).map((f) => ({ source: f, destination: f })) },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  const tx = preview.plan.id;
  const install = (await must(w, 'list_installs', { gameId: game.id })).find((m) => m.metadata.transactionId === tx);
  assert.ok(install, 'the install is recorded with its change');
  const statusOf = async () => (await must(w, 'list_installs', { gameId: game.id })).find((m) => m.id === install.id)?.status;

  // Roll back pressed on History's row. The press is not awaited: its answer may only come once the window
  // goes on. The window stops itself (state 'T') at b.esp; no command is sent to it meanwhile.
  await showIn(w, { size: small, lang: 'en' });
  await w.executeScript("window.location.hash = '#/history/installs'");
  const row = `[data-history-install][data-install-id="${install.id}"]`;
  await w.wait(until.elementLocated(By.css(`${row} button[name="rollbackInstall"]`)), HANG);
  const pid = windowPid(w);
  let pressFailed = null;
  const pressing = pressCss(w, `${row} button[name="rollbackInstall"]`).catch((e) => {
    pressFailed = e;
  });
  await waitFor(() => {
    if (pressFailed) throw pressFailed;
    return processState(pid) === 'T';
  }, HANG, 'the window to stop at the undo of b.esp');
  // The walk goes from the last entry back: z.esp taken out, the game's own c.esp back, a and b still the mod's.
  assert.deepEqual(contents(sub), { 'a.esp': 'mod a\n', 'b.esp': 'mod b\n', 'c.esp': 'game c.esp\n' });
  const outside = join(home.home, 'outside');
  const moved = join(outside, 'gone');
  mkdirSync(outside);
  renameSync(sub, moved);
  mkdirSync(sub);
  const made = statSync(sub).ino;
  process.kill(pid, 'SIGCONT');
  await pressing;
  if (pressFailed) throw pressFailed;

  // Refused on the row, naming where the folder went; the change not fully undone, c.esp's folder and where it is now listed.
  const c = join(sub, 'c.esp');
  const rowRefusal = await shown(`${row} [data-field-error]`);
  const refused = await call(w, 'rollback_transaction', { transactionId: tx });
  assert.equal(refused.ok, false);
  assert.equal(refused.value.key, 'transaction.folder_moved_to', JSON.stringify(refused.value));
  assert.deepEqual([refused.value.args.path, refused.value.args.folder, refused.value.args.now], [c, sub, moved]);
  assert.equal(rowRefusal, worded(refused.value, 'en'));
  assert.equal(await statusOf(), 'partly_rolled_back');
  const listed = (await must(w, 'list_partly_rolled_back', {})).find((p) => p.transactionId === tx);
  const left = Object.fromEntries((listed?.files ?? []).map((f) => [f.path, f]));
  assert.deepEqual([left[c]?.folderMovedAway, left[c]?.folderNow, left[c]?.keptAt], [sub, moved, null], JSON.stringify(listed));
  // The others' earlier versions wait in the backups; the mod's own went with the folder.
  for (const name of ['a.esp', 'b.esp']) assert.equal(left[join(sub, name)]?.keptIn, 'backups', JSON.stringify(listed));
  assert.deepEqual(contents(sub), {}, 'nothing goes into the new folder while the moved one still stands');

  // What each file of the list says: c.esp's folder and where it stands now, the others kept in the backups.
  const fileLines = (lang) => [
    `${join(sub, 'a.esp')} — ${say(lang, 'changes.keptInBackups')}`,
    `${join(sub, 'b.esp')} — ${say(lang, 'changes.keptInBackups')}`,
    `${c} — ${say(lang, 'changes.putFolderBackFrom', { folder: sub, now: moved })}`,
  ];
  const userData = [home.root, game.name, 'Gone'];
  const notShown = (text, where) => {
    assert.ok(!text.includes(dataRoot), `${where}: no path of the manager's data folder`);
    assert.doesNotMatch(text, /backups\/txn_|\.tvl-retained\/|txn_|\/payload\b|went_with|folder_moved/, where);
    assert.doesNotMatch(text, /(^|[^\d.,])0 (files?|个)/, `${where}: no zero count`);
  };

  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: small, lang });
    for (const [page, hash, list] of [
      ['History', '#/history/installs', '[data-page-root="history"]'],
      ['the game page', `#/game/${encodeURIComponent(game.id)}`, '[data-section="installs"]'],
    ]) {
      const change = `${list} [data-partly-rolled-back][data-transaction-id="${tx}"]`;
      await w.executeScript(`window.location.hash = ${JSON.stringify(hash)}`);
      await w.wait(until.elementLocated(By.css(`${change} [data-partly-count]`)), HANG);
      assert.equal(await count(`${list} [data-partly-rolled-back]`), 1, page);
      assert.equal(await shown(`${change} [data-partly-count]`), say(lang, 'changes.partlyRolledBack', { count: 3 }), page);
      assert.deepEqual((await texts(`${change} [data-left-file]`)).sort(), fileLines(lang).sort(), page);
      assert.deepEqual(await dashApart(`${change} [data-left-file]`), [], `${page}: each file's line reads on from its path`);
      assert.equal(await count(`${change} [data-partly-not-found], ${change} [data-not-found-file]`), 0, page);
      assert.equal(await count(`${change} button[name="finishRollback"]`), 1, page);
      if (page === 'History') {
        // Its row says the state and leads to the list, with no Roll back of its own.
        assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'changes.partlyRolledBack', { count: 3 }));
        assert.equal(await count(`${row} button[name="rollbackInstall"], ${row} button[name="finishRollback"]`), 0);
        await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'start' })`);
        await screenshot(w, `went-away-list-${lang}`);
      }

      // Finish while the moved folder stands: refused beside the change, in the window's language, naming what to do.
      await pressCss(w, `${change} button[name="finishRollback"]`);
      const refusal = await shown(`${change} [data-field-error]`);
      assert.equal(refusal, worded(refused.value, lang), page);
      assert.ok(refusal.includes(moved), `${page}: ${refusal}`);
      assert.match(refusal, steps[lang], page);
      const text = await w.findElement(By.css('main')).getText();
      notShown(text, `${page} in ${lang}`);
      if (lang === 'en') assert.doesNotMatch(text, hanzi, page);
      else assert.match(refusal, hanzi, page);
      assert.deepEqual((await problemsOf(w, { lang, userData })).problems, [], `${page} in ${lang}`);
      if (page === 'the game page') {
        await w.executeScript(`document.querySelector('${change}').scrollIntoView({ block: 'start' })`);
        await screenshot(w, `went-away-game-${lang}`);
      }
    }
  }
  assert.equal(await statusOf(), 'partly_rolled_back');

  // The user deletes the folder they moved. Finish, pressed on History in the same start, is taken.
  rmSync(moved, { recursive: true, force: true });
  const historyChange = `[data-page-root="history"] [data-partly-rolled-back][data-transaction-id="${tx}"]`;
  await w.executeScript("window.location.hash = '#/history/installs'");
  await pressCss(w, `${historyChange} button[name="finishRollback"]`);
  await w.wait(until.elementLocated(By.css(`${row} [data-rolled-back]`)), HANG);
  await w.wait(async () => (await count(historyChange)) === 0, HANG);
  assert.equal(await statusOf(), 'rolled_back');

  // The disk: the user's new folder left standing, holding the other originals; c.esp gone with the folder
  // moved away; nothing else of the game changed, nothing made again outside it.
  assert.equal(statSync(sub).ino, made, 'the folder the user made is the one there');
  const expected = { ...untouched };
  delete expected[join('Data', 'gone', 'c.esp')];
  assert.deepEqual(contents(folder), expected);
  assert.deepEqual(readdirSync(outside), [], 'nothing written where the folder was moved');

  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: small, lang });
    await w.executeScript("window.location.hash = '#/history/installs'");
    await w.wait(until.elementLocated(By.css(`${row} [data-row-went-away]`)), HANG);
    assert.equal(await shown(`${row} [data-status-text]`), say(lang, 'installs.state.rolled_back'));
    assert.equal(await shown(`${row} [data-rolled-back]`), say(lang, 'installs.rolledBack'));
    assert.equal(await shown(`${row} [data-row-went-away]`), say(lang, 'changes.wentAway', { count: 1 }));
    assert.deepEqual(await w.executeScript(`return [...document.querySelectorAll('${row} [data-went-away-file]')].map((e) => [e.dataset.path, e.dataset.folder, e.textContent.trim()])`),
      [[c, sub, `${join('Data', 'gone', 'c.esp')} — ${say(lang, 'changes.wentWith', { folder: join('Data', 'gone') })}`]]);
    // Never said to be not found.
    assert.equal(await count(`${row} [data-row-not-found], ${row} [data-not-found-file]`), 0);
    assert.equal(await count('[data-partly-rolled-back]'), 0);
    const text = await w.findElement(By.css('main')).getText();
    for (const key of ['changes.notFound', 'changes.notFound.one']) assert.ok(!text.includes(messages[lang][key].split('{count}')[1].slice(0, 16)), key);
    notShown(text, `History after Finish in ${lang}`);
    if (lang === 'en') assert.doesNotMatch(text, hanzi);
    assert.deepEqual((await problemsOf(w, { lang, userData })).problems, [], `History after Finish in ${lang}`);
    await w.executeScript(`document.querySelector('${row}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `went-away-history-${lang}`);
  }
});
