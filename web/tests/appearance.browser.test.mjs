// The whole window as a new user meets it, in both of the looks it is laid
// out for: a dark desktop in Chinese at the smallest window (1024×680), and
// a light one in English at the default size (1440×920). Every page follows
// the theme, fits the width without a horizontal scroll bar, shows only
// texts of its language (no message key, no English sentence in Chinese),
// names every control, keeps its texts readable against their background
// (4.5:1) and is entered from the keyboard with a visible focus; the empty states (no conversations, no games, a library without a
// game or without archives, an empty trash) are shown. No page shows a raw
// JSON object, a command's name or a status code, no control lies outside
// the window or its row, and an English window shows no Chinese character
// outside user data, also after it has imported, installed, uninstalled,
// restored from the trash, searched the mod sites and met refusals. A
// screenshot of each page in each look is kept
// (`<theme>-<language>-<page>.png`).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, closeWindow, go, openWindow, pressCss, privateHome, startDriver, stable, until, waitFor } from './support/window.mjs';
import { goTo, look, showIn } from './support/look.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { release, startCatalog } from './support/catalog_service.mjs';
import { startSites } from './support/sites.mjs';

const pages = ['chat', 'game', 'library', 'history', 'plugins', 'catalog', 'trash', 'settings', 'storage', 'onboarding'];
// The empty state each page shows a new user, where it has one.
const emptyStates = { chat: 'conversations', game: 'games', library: 'library-games', trash: 'trash' };

let catalog;
before(async () => {
  catalog = await startCatalog([
    { name: 'Tvl Test Game', aliases: ['TTG'], releases: [release({ pluginId: 21, releaseId: 201, slug: 'tvllookpkg' })] },
  ]);
});
after(() => catalog?.close());

for (const [theme, lang, size] of [
  ['dark', 'zh-CN', { width: 1024, height: 680 }],
  ['light', 'en', { width: 1440, height: 920 }],
]) {
  test(`${theme}, ${lang} at ${size.width}×${size.height}: every page as a new user meets it`, async () => {
    const home = privateHome();
    Object.assign(home.env, catalog.env);
    // GTK's dark variant is what WebKit reports as prefers-color-scheme.
    home.env.GTK_THEME = theme === 'dark' ? 'Adwaita:dark' : 'Adwaita';
    const driver = await startDriver(home);
    const w = await openWindow(driver.url);
    try {
      await showIn(w, { size, lang });
      for (const page of pages) {
        await go(w, page);
        if (emptyStates[page]) await w.wait(until.elementLocated(By.css(`[data-empty="${emptyStates[page]}"]`)), HANG);
        await look(w, { theme, lang, page });
      }
      // A conversation open with its composer.
      const conversation = await must(w, 'create_conversation', { title: 'Tvl', category: null, workspaceGameIds: null });
      await goTo(w, `#/chat/${encodeURIComponent(conversation.id)}`, '[data-composer]');
      await look(w, { theme, lang, page: 'a conversation', shot: 'chat-conversation' });
      // A registered game: its details and its library, still empty.
      const folder = steamGame(home, { appId: '5151', installDir: 'LookGame' });
      await installAdapter(w, 'tvltestgame');
      const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
      await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
      await look(w, { theme, lang, page: 'game details', shot: 'game-details' });
      await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-empty="library"]');
      await look(w, { theme, lang, page: 'library of a game', shot: 'library-game' });
    } finally {
      await closeWindow(w);
      await driver.stop();
      home.remove();
    }
  });
}

/** A zip made with Debian's 7zz from the given files. */
function zip(home, name, files) {
  const dir = join(home.root, `${name}.src`);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
  const out = join(home.root, name);
  execFileSync('7zz', ['a', '-tzip', out, '.'], { cwd: dir, stdio: 'ignore' });
  return out;
}

test('light, en at 1440×920: after importing, installing, uninstalling, restoring, a sites search and refusals, every text is English', async () => {
  const theme = 'light';
  const lang = 'en';
  const sites = await startSites();
  const home = privateHome();
  Object.assign(home.env, catalog.env, sites.env);
  home.env.GTK_THEME = 'Adwaita';
  const driver = await startDriver(home);
  const w = await openWindow(driver.url);
  try {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    const folder = steamGame(home, { appId: '5152', installDir: 'RoadGame' });
    await installAdapter(w, 'tvltestgame');
    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });

    // The import's review on the library page: its summary, a note and a
    // warning, none of them red.
    const archive = zip(home, 'Road.zip', { 'one.esp': 'one' });
    await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="importPath"]');
    await stable(async () => w.findElement(By.css('input[name="importPath"]')).sendKeys(archive));
    await pressCss(w, 'button[name="planImport"]');
    await w.wait(until.elementLocated(By.css('[data-plan="import"] [data-plan-entry]')), HANG);
    assert.equal(await w.findElement(By.css('[data-plan="import"] [data-plan-summary]')).getText(), 'Import Road.zip from your computer');
    assert.equal(await w.findElement(By.css('[data-plan="import"] [data-plan-entry] [data-impact="add"]')).getText(), 'Add', 'the impact in the window\'s language');
    const levels = await Promise.all((await w.findElements(By.css('[data-plan="import"] [data-plan-warnings] li'))).map((li) => li.getAttribute('data-level')));
    assert.deepEqual(levels, ['note', 'warning']);
    const [noteColor, refusalColor] = await w.executeScript(`
      const probe = document.createElement('p'); probe.className = 'field-error'; document.body.append(probe);
      const out = [getComputedStyle(document.querySelector('[data-plan="import"] [data-level="note"]')).color, getComputedStyle(probe).color];
      probe.remove(); return out;`);
    assert.notEqual(noteColor, refusalColor, 'a note is not shown as a refusal');
    await look(w, { theme, lang, page: 'an import under review', shot: 'library-import-review' });
    await pressCss(w, '[data-plan="import"] button[name="approvePlan"]');
    await w.wait(until.elementLocated(By.css('[data-plan="import"][data-plan-state="applied"]')), HANG);

    // Two installs, one of them uninstalled, and a file of the game restored
    // from the trash, through the commands the pages call.
    const installed = async (name, file) => {
      const imports = await must(w, 'plan_import_archive', { path: zip(home, name, { [file]: file }) });
      await must(w, 'apply_plan', { planId: imports.plan.id });
      const planned = await must(w, 'plan_install', { request: {
        gameId: game.id, artifactPath: imports.artifactPath, filename: name, name, modType: 'data',
        mappings: [{ source: file, destination: file }], source: 'local',
      } });
      await must(w, 'apply_plan', { planId: planned.plan.id });
      return planned;
    };
    const install = await installed('Second.zip', 'two.esp');
    await installed('Third.zip', 'three.esp');
    const uninstall = await must(w, 'plan_uninstall', { installId: install.installId });
    await must(w, 'apply_plan', { planId: uninstall.id });
    const loose = join(folder, 'Data', 'loose.esp');
    writeFileSync(loose, 'loose');
    const trashed = await must(w, 'trash_paths', { request: { paths: [loose], reason: 'test', game_id: game.id } });
    await must(w, 'apply_plan', { planId: trashed.id });
    const item = (await must(w, 'list_trash', { includeRestored: false })).find((i) => i.original_path === loose);
    const restore = await must(w, 'restore_trash', { ids: [item.id], overwrite: false });
    await must(w, 'apply_plan', { planId: restore.id });

    // A refusal beside the control that met it: this machine cannot hand the
    // game's Steam address to Steam.
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] button[name="launchGame"]');
    await pressCss(w, 'button[name="launchGame"]');
    await w.wait(until.elementLocated(By.css('[data-page-root="game"] [data-field-error]')), HANG);
    await look(w, { theme, lang, page: 'a refused launch', shot: 'game-refusal' });

    // Every page again, now that the core has written its texts for this window.
    for (const page of pages) {
      await go(w, page);
      await look(w, { theme, lang, page: `${page} after the roads`, shot: `${page}-roads` });
    }
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
    await look(w, { theme, lang, page: 'game details after the roads', shot: 'game-details-roads' });
    await go(w, 'trash');
    await w.wait(until.elementLocated(By.css('[data-trash-item]')), HANG);
    await waitFor(async () => (await w.findElement(By.css('[data-page-root="trash"]')).getText()).includes('Uninstall Second.zip'), HANG, 'the uninstall\'s reason in English');
    await look(w, { theme, lang, page: 'trash after the roads', shot: 'trash-roads' });
    // Its long paths wrap within the smallest window too.
    await w.manage().window().setRect({ width: 1024, height: 680 });
    await look(w, { theme, lang, page: 'trash after the roads at 1024×680', shot: 'trash-roads-narrow' });
    await w.manage().window().setRect({ width: 1440, height: 920 });
    await go(w, 'history');
    await pressCss(w, 'button[name="tabInstalls"]');
    await w.wait(until.elementLocated(By.xpath('//tr[.//td[contains(., "Third.zip")]]')), HANG);
    await look(w, { theme, lang, page: 'installs in History', shot: 'history-installs' });

    // A search of the mod sites: its hits and every site's status, the
    // sites without a key or a community among them.
    await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="searchQuery"]');
    await stable(async () => w.findElement(By.css('input[name="searchQuery"]')).sendKeys('lantern'));
    await pressCss(w, 'button[name="searchMods"]');
    await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="AbCd1234"]')), HANG);
    const states = await stable(async () =>
      Promise.all((await w.findElements(By.css('[data-source-status]'))).map((s) => s.getAttribute('data-state'))));
    assert.ok(states.includes('available') && states.includes('missing_key'), JSON.stringify(states));
    await look(w, { theme, lang, page: 'a search of the mod sites', shot: 'library-search' });
  } finally {
    await closeWindow(w);
    await driver.stop();
    await sites.stop();
    home.remove();
  }
});
