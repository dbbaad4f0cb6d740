// One game per library page in the real window: whichever way the user
// comes to a game's library (the navigation, the link on a game's page, the
// select, a reload), the select, the archive list and an install planned
// there name the same game, and the import section starts afresh when the
// game changes. WebKit reports a choice in a select only when it differs
// from the last one the user made in that element, whatever the page set
// since; the roads here choose again what was chosen before the page moved
// on, in the game select and in the planner's mod type.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { By, HANG, closeWindow, openWindow, pressCss, privateHome, screenshot, stable, startDriver, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { importArchive, planMappedInstall, zip } from './support/library.mjs';
import { look, showIn } from './support/look.mjs';

let home;
let driver;
let w;
// Two games, each with one archive of its own in its library.
const games = [];
before(async () => {
  home = privateHome();
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await showIn(w, { size: { width: 1440, height: 920 }, lang: 'en' });
  await installAdapter(w, 'tvltestgame');
  for (const [appId, name, file] of [['6161', 'Alder Game', 'alder.esp'], ['6162', 'Birch Game', 'birch.esp']]) {
    const folder = steamGame(home, { appId, name, installDir: name.replace(' ', '') });
    const registered = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
    // Named apart, so that the select's words tell the two games apart too.
    const game = await must(w, 'update_game', { id: registered.id, name });
    await importArchive(w, game.id, zip(home.root, `${file}.zip`, { [file]: name }));
    await pressCss(w, 'button[name="fileImport"]');
    await w.wait(until.elementLocated(By.css('[data-imported]')), HANG);
    const library = await must(w, 'list_mod_library', { gameId: game.id });
    games.push({ ...game, folder, file, archives: library.map((e) => e.artifactId) });
  }
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  home?.remove();
});

const listed = (css) =>
  stable(async () => Promise.all((await w.findElements(By.css(css))).map((e) => e.getAttribute('data-artifact-id'))));

const planSources = () =>
  stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-entry] td:nth-child(2)'))).map((t) => t.getText())));

/**
 * The library page shows `game` throughout: the select names it, the list
 * holds its archives and no other, and an install planned from the list
 * goes into its folder.
 */
async function showsOnly(game, how) {
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] select[name="libraryGame"]')), HANG);
  const select = await stable(async () => {
    const s = await w.findElement(By.css('select[name="libraryGame"]'));
    return { value: await s.getAttribute('value'), text: await w.findElement(By.css('select[name="libraryGame"] option:checked')).getText() };
  });
  assert.deepEqual(select, { value: game.id, text: game.name }, `${how}: the select`);
  const rows = '[data-virtual-list="library"] [data-library-entry]';
  let shown = [];
  await waitFor(async () => JSON.stringify((shown = await listed(rows)).sort()) === JSON.stringify([...game.archives].sort()), HANG, `${how}: the archives of ${game.name}`).catch(() => {
    assert.deepEqual(shown.sort(), [...game.archives].sort(), `${how}: the archive list`);
  });
  await pressCss(w, `${rows}[data-artifact-id="${game.archives[0]}"] ~ button[name="installEntry"]`);
  await planMappedInstall(w, [game.file]);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets, [join(game.folder, 'Data', game.file)], `${how}: the planned install`);
  assert.deepEqual(await planSources(), [`${game.file}.zip › ${game.file}`], `${how}: what it copies`);
  await pressCss(w, '[data-plan="install"] button[name="discardPlan"]');
  await pressCss(w, '[data-section="install-planner"] button[name="closeInstall"]');
}

async function choose(game) {
  await pressCss(w, `select[name="libraryGame"] option[value="${game.id}"]`);
}

/** Presses the navigation's "Mod library": the page settles on a game and the address names it. */
async function byNavigation() {
  await pressCss(w, '#nav-library');
  let hash = '';
  await waitFor(async () => /^#\/library\/./.test((hash = await w.executeScript('return window.location.hash'))), HANG, 'the game in the address');
  return games.find((g) => g.id === decodeURIComponent(hash.replace('#/library/', '')));
}

async function openGamePage(game) {
  await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(game.id)}'`);
  await pressCss(w, `[data-page-root="game"][data-game-id="${game.id}"] a[data-game-library]`);
}

const importHeld = async () => (await w.findElements(By.css('[data-section="import"] [data-plan="import"], [data-import-staged]'))).length > 0;

test('the select, the archive list and a planned install name the same game, however the user came', async () => {
  await openGamePage(games[0]);
  await showsOnly(games[0], 'by the game page\'s link');
  // The navigation settles on the select's first game: the other one is chosen around it.
  const first = await stable(async () => w.findElement(By.css('select[name="libraryGame"] option:first-child')).getAttribute('value'));
  const [one, other] = first === games[0].id ? games : [games[1], games[0]];
  await choose(other);
  await showsOnly(other, 'by the select');
  assert.equal((await byNavigation()).id, one.id);
  await showsOnly(one, 'by the navigation');
  // The same choice as before in the select, with the page moved on since.
  await choose(other);
  await showsOnly(other, 'by the select, choosing again the game chosen before the navigation');
  await choose(one);
  await showsOnly(one, 'by the select, back');
  await w.navigate().refresh();
  await waitReady(w);
  await showsOnly(one, 'after a reload');
  await openGamePage(other);
  await showsOnly(other, 'by the other game page\'s link');
  await look(w, { theme: 'light', lang: 'en', page: 'a game\'s library', shot: 'library-game-select' });
});

test('the import section starts afresh for another game, and a staged import installs into the game the select shows', async () => {
  const [alder, birch] = games;
  const staged = zip(home.root, 'staged.zip', { 'staged.esp': 'staged' });
  await importArchive(w, alder.id, staged);
  await w.wait(until.elementLocated(By.css('[data-import-staged]')), HANG);
  await choose(birch);
  await w.wait(until.elementLocated(By.css(`[data-page-root="library"][data-game-id="${birch.id}"] [data-section="import"]`)), HANG);
  assert.equal(await importHeld(), false, 'the other game\'s import is not held');
  assert.equal(await stable(async () => w.findElement(By.css('input[name="importPath"]')).getAttribute('value')), '');

  // Staged for one game, then away by the navigation and back by the select.
  await importArchive(w, birch.id, staged);
  const settled = await byNavigation();
  if (settled.id !== birch.id) assert.equal(await importHeld(), false, `${settled.name} holds no import of ${birch.name}`);
  await choose(birch);
  await w.wait(until.elementLocated(By.css(`[data-page-root="library"][data-game-id="${birch.id}"]`)), HANG);

  await importArchive(w, birch.id, staged);
  await pressCss(w, 'button[name="installImport"]');
  await planMappedInstall(w, ['staged.esp']);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets, [join(birch.folder, 'Data', 'staged.esp')]);
  // Copied out of the archive, as the review says, not out of a working folder.
  assert.deepEqual(await planSources(), ['staged.zip › staged.esp']);
  assert.equal(await stable(async () => w.findElement(By.css('select[name="libraryGame"] option:checked')).getText()), birch.name);
  await look(w, { theme: 'light', lang: 'en', page: 'a staged import\'s install', shot: 'library-staged-install' });
  await w.executeScript(`document.querySelector('[data-plan="install"]').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'library-staged-install-plan');
});

test('the mod type chosen again after the installer was read is the one the plan uses', async () => {
  // A game whose adapter puts installer files at the game's root and data files under Data.
  await installAdapter(w, 'tvlcedar', {
    modTypes: [{ id: 'fomod', name: 'Installer files', root: 'game', extensions: ['esp'], notes: '' }],
    archiveRules: [{ modType: 'fomod', layout: 'manual', requiredFiles: [], notes: '' }],
  });
  const folder = steamGame(home, { appId: '6163', installDir: 'CedarGame', marker: 'tvlcedar.exe' });
  const cedar = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvlcedar' });
  const archive = zip(home.root, 'cedar.zip', {
    'fomod/ModuleConfig.xml': '<config><moduleName>Cedar</moduleName><requiredInstallFiles><file source="a.esp" destination="a.esp"/></requiredInstallFiles></config>',
    'a.esp': 'a',
  });
  await importArchive(w, cedar.id, archive);
  await pressCss(w, 'button[name="fileImport"]');
  const artifactId = await (await w.wait(until.elementLocated(By.css('[data-imported]')), HANG)).getAttribute('data-artifact-id');
  await pressCss(w, '[data-imported] button[name="installFiled"]');
  const planner = `[data-section="install-planner"][data-artifact-id="${artifactId}"]`;
  const type = (id) => pressCss(w, `${planner} select[name="modType"] option[value="${id}"]`);
  await w.wait(until.elementLocated(By.css(`${planner} select[name="modType"] option[value="fomod"]`)), HANG);
  await type('fomod');
  await type('data');
  // Reading the installer takes its own type; the user leaves the installer and picks data files again.
  await pressCss(w, `${planner} button[name="readFomod"]`);
  await w.wait(until.elementLocated(By.css(`${planner} input[name="useFomod"]`)), HANG);
  await waitFor(async () => (await w.findElement(By.css(`${planner} select[name="modType"]`)).getAttribute('value')) === 'fomod', HANG, 'the installer\'s type');
  await pressCss(w, `${planner} input[name="useFomod"]`);
  await type('data');
  await pressCss(w, `${planner} input[name="useMappings"]`);
  await pressCss(w, `${planner} [data-member-chooser] input[name="member"][data-member-path="a.esp"]`);
  await pressCss(w, `${planner} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets, [join(folder, 'Data', 'a.esp')], 'under the data files\' folder the select shows');
});

test('in Chinese at the smallest window, the import review and the staged install read in the window\'s language', async () => {
  const birch = games[1];
  await showIn(w, { size: { width: 1024, height: 680 }, lang: 'zh-CN' });
  await importArchive(w, birch.id, zip(home.root, 'zh.zip', { 'zh.esp': 'zh' }));
  await look(w, { theme: 'light', lang: 'zh-CN', page: 'an import reviewed', shot: 'library-import-applied' });
  await w.executeScript(`document.querySelector('[data-plan="import"]').scrollIntoView({ block: 'start' })`);
  await screenshot(w, 'library-import-review-zh');
  await pressCss(w, 'button[name="installImport"]');
  await planMappedInstall(w, ['zh.esp']);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  assert.deepEqual(await planSources(), ['zh.zip › zh.esp']);
  await look(w, { theme: 'light', lang: 'zh-CN', page: 'a staged import\'s install', shot: 'library-staged-install-plan' });
  await w.executeScript(`document.querySelector('[data-plan="install"]').scrollIntoView({ block: 'start' })`);
  await screenshot(w, 'library-staged-install-plan-zh');
});
