// A game whose folder was deleted, with a mod installed in it, walked in
// English and in Chinese in the real window: the games list counts none of
// its mods as enabled and says where they went; each tab of its page that
// reads the folder says once, with the folder's path, that it is gone; an
// install planned into it from the library is refused naming the folder in
// words; nothing shows the system's "os error". The folder made again empty
// counts no mod whose files are not there as enabled and tells it as while
// the folder was gone; with the files back the counts return.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, closeWindow, openWindow, pressCss, privateHome, screenshot, stable, startDriver, until, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { importArchive, planMappedInstall, tree, zip } from './support/library.mjs';
import { look, settled, showIn } from './support/look.mjs';

let home;
let driver;
let w;
before(async () => {
  home = privateHome();
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
  await installAdapter(w, 'tvltestgame');
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  home?.remove();
});

const shown = async (css) => stable(async () => (await w.wait(until.elementLocated(By.css(css)), HANG)).getText());

// What each language says; the paths are the user's own.
const words = {
  en: {
    size: { width: 1280, height: 800 },
    gone: 'Mods installed here: 1. Their files went with the folder.',
    tab: (folder) => `The game folder ${folder} no longer exists, so there is nothing here to read or change.`,
    planned: (folder) => `${folder} could not be found: the file or folder no longer exists.`,
    counts: '1 installed, 1 enabled',
  },
  'zh-CN': {
    size: { width: 1024, height: 680 },
    gone: '此处安装的模组：1。它们的文件已随文件夹一起消失。',
    tab: (folder) => `游戏文件夹 ${folder} 已不存在，因此这里没有可读取或更改的内容。`,
    planned: (folder) => `找不到 ${folder}：该文件或文件夹已不存在。`,
  },
};

test('a game whose folder was deleted counts no mod as enabled and says so once on each tab, naming the folder, in English and in Chinese; the folder made again brings the counts back', async () => {
  const folder = steamGame(home, { appId: '4290', installDir: 'DoomedGame' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const imported = await must(w, 'plan_import_archive', { path: zip(home.root, 'doomed.zip', { 'doomed.esp': 'doomed' }) });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const preview = await must(w, 'plan_install', {
    request: { gameId: game.id, artifactPath: imported.artifactPath, filename: imported.filename, name: 'Doomed', modType: 'data',
      mappings: [{ source: 'doomed.esp', destination: 'doomed.esp' }] },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  const row = `[data-section="games"] [data-game-id="${game.id}"]`;
  await showIn(w, { size: words.en.size, lang: 'en' });
  await w.executeScript("window.location.hash = '#/game'");
  assert.equal(await shown(`${row} [data-mod-counts]`), words.en.counts);

  // Deleted, as a user deletes a folder; a copy kept to make it again.
  const files = tree(folder);
  const kept = join(home.root, 'DoomedGame.kept');
  cpSync(folder, kept, { recursive: true });
  rmSync(folder, { recursive: true, force: true });
  const gone = await must(w, 'get_game', { id: game.id });
  assert.equal(gone.enabledModCount, 0);
  assert.equal(gone.installedModCount, 1);
  assert.equal(gone.rootProblem.key, 'game.root_missing');

  for (const lang of ['en', 'zh-CN']) {
    const say = words[lang];
    await showIn(w, { size: say.size, lang });
    // The list: where the mods went, no count of enabled ones, beside why.
    await w.executeScript("window.location.hash = '#/game'");
    assert.equal(await shown(`${row} [data-mod-counts]`), say.gone);
    assert.ok((await shown(`${row} [data-root-problem]`)).length > 0);
    await screenshot(w, `gone-folder-list-${lang}`);

    // The page: each tab that reads the folder says so once, with its path.
    await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(game.id)}'`);
    await w.wait(until.elementLocated(By.css(`[data-page-root="game"][data-game-id="${game.id}"] [data-root-problem]`)), HANG);
    for (const tab of ['mods', 'logs', 'snapshots', 'files']) {
      await pressCss(w, `button[name="tab-${tab}"]`);
      const notice = await shown(`[data-root-gone-tab][data-tab="${tab}"]`);
      assert.ok(notice.startsWith(say.tab(folder)), `${tab}: ${notice}`);
      assert.equal((await w.findElements(By.css('[data-root-gone-tab]'))).length, 1, tab);
      assert.equal((await w.findElements(By.css('[data-page-root="game"] [data-field-error]'))).length, 0, `${tab}: nothing failed on its own`);
      const page = await w.findElement(By.css('main')).getText();
      assert.doesNotMatch(page, /os error/, tab);
      if (lang === 'en') assert.doesNotMatch(page, /[\u3400-\u9fff]/, tab);
    }
    // The tabs that do not read the folder show what they hold, with nothing failed and no system text.
    for (const tab of ['adapter', 'dependencies']) {
      await pressCss(w, `button[name="tab-${tab}"]`);
      await w.wait(until.elementLocated(By.css(`[data-section="${tab}"]`)), HANG);
      await settled(w);
      const page = await w.findElement(By.css('main')).getText();
      assert.doesNotMatch(page, /os error/, tab);
      assert.equal((await w.findElements(By.css('[data-root-gone-tab]'))).length, 0, tab);
    }
    await pressCss(w, 'button[name="tab-logs"]');
    await w.executeScript("document.querySelector('[data-root-gone-tab]').scrollIntoView({ block: 'center' })");
    await screenshot(w, `gone-folder-tab-${lang}`);
    await look(w, { theme: 'light', lang, page: 'game', shot: 'gone-folder-tab', userData: [folder, 'Tvl Test Game'] });

    // An install planned into it from the library: refused naming the folder, in words.
    await importArchive(w, game.id, zip(home.root, `late-${lang}.zip`, { 'late.esp': 'late' }));
    await pressCss(w, 'button[name="installImport"]');
    await planMappedInstall(w, ['late.esp']);
    const refusal = await shown('[data-section="install-planner"] [data-field-error]');
    assert.ok(refusal.startsWith(say.planned(folder)), refusal);
    assert.doesNotMatch(refusal, /os error/);
    if (lang === 'en') assert.doesNotMatch(refusal, /[\u3400-\u9fff]/);
    assert.equal((await w.findElements(By.css('[data-plan="install"]'))).length, 0, 'no plan to review');
    await screenshot(w, `gone-folder-install-${lang}`);
  }

  // Made again empty: the folder is there, the mod's files are not. No
  // enabled count for it; it is told as while the folder was gone.
  mkdirSync(folder);
  const empty = await must(w, 'get_game', { id: game.id });
  assert.equal(empty.rootProblem, null);
  assert.equal(empty.enabledModCount, 0);
  assert.equal(empty.goneModCount, 1);
  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: words[lang].size, lang });
    await w.executeScript("window.location.hash = '#/game'");
    assert.equal(await shown(`${row} [data-mod-counts]`), words[lang].gone);
    assert.equal((await w.findElements(By.css(`${row} [data-root-problem]`))).length, 0);
    await screenshot(w, `gone-folder-made-again-${lang}`);
  }
  rmSync(folder, { recursive: true, force: true });

  // Made again with the files it had: the counts are those of the disk.
  cpSync(kept, folder, { recursive: true });
  assert.deepEqual(tree(folder), files);
  await showIn(w, { size: words.en.size, lang: 'en' });
  await w.executeScript("window.location.hash = '#/game'");
  assert.equal(await shown(`${row} [data-mod-counts]`), words.en.counts);
  assert.equal((await w.findElements(By.css(`${row} [data-root-problem]`))).length, 0);
  const back = await must(w, 'get_game', { id: game.id });
  assert.equal(back.enabledModCount, 1);
  assert.equal(back.rootProblem, null);
  await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(game.id)}'`);
  await w.wait(until.elementLocated(By.css(`[data-section="installs"] [data-install][data-status="enabled"]`)), HANG);
  assert.equal((await w.findElements(By.css('[data-root-gone-tab]'))).length, 0);
});
