// The game roads of a user in the real window: a scan of the launcher home
// finds the game and registering it opens its details with the bound
// adapter; a scan row with a long path keeps its Register button in view; a snapshot is taken and restored through reviewed plans; a long
// log pages through to its end and a Fabric crash log's diagnosis shows
// its causes; a game with an installed mod cannot be removed; a game whose
// folder was deleted says so on its page, with Launch disabled. In a window
// held to permission bits as any user is: a folder that is missing or may
// not be read is refused when registered, one that may not be written when
// an install is planned, a change rolled back once offers no second roll
// back and the core refuses one, and a game whose folder went says its
// mods' files went with it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, go, openWindow, pressCss, privateHome, screenshot, stable, startDriver, startWindow, stopWindow, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { inEnglish } from './support/native.mjs';
import { approve as approvePlan, importArchive, planMappedInstall, tree, zip } from './support/library.mjs';
import { look, showIn } from './support/look.mjs';

let home;
let driver;
let w;
before(async () => {
  home = privateHome();
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
  // The scan suggests it only for the first test's game (its Steam app id).
  await installAdapter(w, 'tvltestgame', { steamAppId: '4242' });
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  home?.remove();
});

async function text(css) {
  return (await w.wait(until.elementLocated(By.css(css)), HANG)).getText();
}

async function approve(plan) {
  await pressCss(w, `[data-plan="${plan}"] button[name="approvePlan"]`);
  await w.wait(until.elementLocated(By.css(`[data-plan="${plan}"][data-plan-state="applied"]`)), HANG);
}

async function openGame(id, tab) {
  await w.executeScript(`window.location.hash = '#/game/${encodeURIComponent(id)}'`);
  await w.wait(until.elementLocated(By.css(`[data-page-root="game"][data-game-id="${id}"] [data-game-name]`)), HANG);
  if (tab) await pressCss(w, `button[name="tab-${tab}"]`);
}

test('a scan of the launcher home finds the game; registering it opens its details with the bound adapter', async () => {
  const folder = steamGame(home, { appId: '4242' });
  await go(w, 'game');
  await pressCss(w, 'button[name="startScan"]');
  const row = `[data-virtual-list="candidates"] [data-root="${folder}"]`;
  await w.wait(until.elementLocated(By.css(row)), HANG);
  await w.wait(async () => ['done', 'stopped'].includes(await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')), HANG);
  // Each count in its language's form for it: "1 page", "1 game found".
  const progress = await text('[data-scan-progress]');
  assert.match(progress, /^Checked \d+ pages?, \d+ folders? and \d+ entr(y|ies); \d+ games? found\./);
  assert.doesNotMatch(progress, /\b1 (pages|folders|entries|games)\b|\b(?<![\d,.])0 /, progress);
  assert.doesNotMatch(progress, /[.;]\p{L}/u, 'its parts apart');
  const button = await w.findElement(By.xpath(`//*[@data-root="${folder}"]/parent::*//button[@name="registerCandidate"]`));
  await button.click();
  await w.wait(until.elementLocated(By.css('[data-page-root="game"][data-game-id] [data-game-adapter]')), HANG);
  assert.match(await text('[data-game-adapter]'), /tvltestgame/);
  assert.equal(await text('[data-game-root]'), folder);
  await screenshot(w, 'game-details');
});

test('a scan row keeps its Register button in the row and in reach of the keyboard, however long the path, at both window sizes', async () => {
  const installDir = `Tvl Test Game With A Rather Long Install Folder ${'Name '.repeat(30)}End`;
  const folder = steamGame(home, { appId: '4250', installDir });
  await go(w, 'game');
  await pressCss(w, 'button[name="startScan"]');
  const row = `[data-virtual-list="candidates"] [data-row]:has([data-root="${folder}"])`;
  await w.wait(until.elementLocated(By.css(row)), HANG);
  await w.wait(async () => ['done', 'stopped'].includes(await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')), HANG);
  const original = await w.manage().window().getRect();
  try {
    for (const size of [{ width: 1024, height: 680 }, { width: 1440, height: 920 }]) {
      await w.manage().window().setRect(size);
      const placed = await w.executeScript(
        `const row = document.querySelector(arguments[0]);
         row.scrollIntoView({ block: 'center' });
         const list = row.closest('[data-virtual-list]').getBoundingClientRect();
         const r = row.getBoundingClientRect();
         const b = row.querySelector('button[name="registerCandidate"]');
         const path = row.querySelector('[data-candidate] code').closest('.candidate-line');
         const name = row.querySelector('[data-candidate] strong');
         const k = b.getBoundingClientRect();
         b.focus();
         return { inRow: k.left >= r.left && k.right <= r.right + 0.5 && k.top >= r.top && k.bottom <= r.bottom + 0.5,
                  inList: k.right <= list.right + 0.5 && k.left >= list.left,
                  inWindow: k.right <= window.innerWidth && k.left >= 0,
                  focused: document.activeElement === b, tab: b.tabIndex,
                  cut: path.scrollWidth > path.clientWidth,
                  named: name.getBoundingClientRect().right <= name.closest('.candidate-line').getBoundingClientRect().right + 0.5,
                  titled: row.querySelector('[data-candidate]').title.includes(arguments[1]) }`,
        row,
        folder,
      );
      // The long folder is cut at its end and read whole in the title; the game's name is shown whole.
      assert.deepEqual(placed, { inRow: true, inList: true, inWindow: true, focused: true, tab: 0, cut: true, named: true, titled: true }, `${size.width}×${size.height}`);
      await screenshot(w, `game-scan-rows-${size.width}`);
    }
  } finally {
    await w.manage().window().setRect(original);
  }
});

test('a snapshot of the game folder is taken and restored through reviewed plans', async () => {
  const folder = steamGame(home, { appId: '4243', installDir: 'SnapGame', marker: 'tvltestgame.exe' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const file = join(folder, 'Data', 'base.dat');
  await openGame(game.id, 'snapshots');
  await w.findElement(By.css('input[name="snapshotLabel"]')).sendKeys('before mods');
  await pressCss(w, 'button[name="createSnapshot"]');
  // Nothing is copied before the plan is approved.
  await w.wait(until.elementLocated(By.css('[data-plan="snapshot-create"] [data-plan-entry]')), HANG);
  assert.deepEqual((await must(w, 'list_snapshots', { gameId: game.id })).length, 0);
  await approve('snapshot-create');
  await w.wait(until.elementLocated(By.css('[data-snapshot]')), HANG);

  writeFileSync(file, 'changed by hand\n');
  await pressCss(w, '[data-snapshot] button[name="restoreSnapshot"]');
  await w.wait(until.elementLocated(By.css('[data-plan="snapshot-restore"] [data-plan-entry]')), HANG);
  assert.equal(readFileSync(file, 'utf8'), 'changed by hand\n', 'a restore changes nothing before approval');
  await approve('snapshot-restore');
  assert.equal(readFileSync(file, 'utf8'), 'base game data\n');
});

test('a 100 MiB log pages through to its end', async () => {
  const folder = steamGame(home, { appId: '4244', installDir: 'LogGame' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const fd = openSync(join(folder, 'logs', 'latest.log'), 'w');
  const line = `${'x'.repeat(99)}\n`;
  const block = line.repeat(10_000);
  let lines = 0;
  for (let written = 0; written < 100 * 1024 * 1024; written += block.length) {
    writeSync(fd, block);
    lines += 10_000;
  }
  writeSync(fd, 'THE LAST LINE\n');
  closeSync(fd);
  await openGame(game.id, 'logs');
  await pressCss(w, 'button[name="readAllLogs"]');
  await waitFor(async () => (await w.findElement(By.css('[data-log-progress]')).getAttribute('data-log-phase')) === 'end', 500_000, 'the end of the log');
  await pressCss(w, 'button[name="logsToEnd"]');
  await w.wait(until.elementLocated(By.css(`[data-virtual-list="log"] [data-line="${lines + 1}"]`)), HANG);
  assert.match(await text(`[data-line="${lines + 1}"]`), /THE LAST LINE/);
  // Only what is in view is in the page.
  assert.ok((await w.findElements(By.css('[data-virtual-list="log"] [data-row]'))).length < 200);
});

test('a Fabric crash log\'s diagnosis shows its causes with their evidence', async () => {
  const folder = steamGame(home, { appId: '4245', installDir: 'Minecraft', marker: 'minecraft-java.exe' });
  await installAdapter(w, 'minecraft-java');
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'minecraft-java' });
  const rec = (level, logger, message) => `[12:00:00] [main/${level}] (${logger}) ${message}`;
  writeFileSync(
    join(folder, 'logs', 'latest.log'),
    [
      rec('INFO', 'FabricLoader/GameProvider', 'Loading Minecraft 1.20.1 with Fabric Loader 0.15.11'),
      rec('WARN', 'FabricLoader/Resolution', 'Mod resolution failed'),
      rec('INFO', 'FabricLoader/Resolution', 'Immediate reason: [HARD_DEP_NO_CANDIDATE example]'),
      rec('INFO', 'FabricLoader/Resolution', 'Reason: [HARD_DEP example]'),
      rec('ERROR', 'FabricLoader', 'Incompatible mods found!'),
      'net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game or each other!',
      'More details:',
      "\t - Mod 'Example' (example) 1.0.0 requires any version of fabric-api, which is missing!",
      '\t\t - You need to install any version of fabric-api.',
      '',
    ].join('\n'),
  );
  await openGame(game.id, 'logs');
  await pressCss(w, 'button[name="diagnose"]');
  await w.wait(until.elementLocated(By.css('[data-cause]')), HANG);
  // The failed mod resolution is a cause of its own, with the log lines behind it.
  const causes = await Promise.all((await w.findElements(By.css('[data-cause] > strong'))).map((e) => e.getText()));
  assert.ok(causes.some((c) => c.includes('Fabric') && c.includes('依赖')), causes.join('\n'));
  const evidence = await Promise.all((await w.findElements(By.css('[data-cause] [data-evidence]'))).map((e) => e.getText()));
  assert.ok(evidence.some((e) => e.includes('latest.log')), evidence.join('\n'));
  await screenshot(w, 'diagnosis');
});

test('removing a game with an installed mod is refused with the core\'s text', async () => {
  const folder = steamGame(home, { appId: '4246', installDir: 'ModdedGame' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  // An archive imported into the library, then installed from there.
  const archive = join(home.root, 'extra.zip');
  const src = join(home.root, 'extra.src');
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'extra.txt'), 'an extra data file\n');
  execFileSync('7zz', ['a', '-tzip', archive, '.'], { cwd: src, stdio: 'ignore' });
  const imported = await must(w, 'plan_import_archive', { path: archive });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const preview = await must(w, 'plan_install', {
    request: { gameId: game.id, artifactPath: imported.artifactPath, filename: imported.filename, name: 'Extra', modType: 'data',
      mappings: [{ source: 'extra.txt', destination: 'extra.txt' }] },
  });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  await openGame(game.id);
  await pressCss(w, 'button[name="removeGame"]');
  await pressCss(w, 'dialog[data-dialog="remove-game"] button[name="confirm"]');
  const shown = await text('#remove-error');
  // Still registered, and the page words the core's refusal in its own
  // language (English here) from the refusal's key, its detail as the core gave it.
  assert.equal((await must(w, 'get_game', { id: game.id })).id, game.id);
  const again = await call(w, 'remove_game', { id: game.id });
  assert.equal(again.ok, false);
  assert.equal(again.value.key, 'game.remove_has_installs');
  assert.equal(shown, inEnglish(again.value));
  assert.doesNotMatch(shown, /[\u4e00-\u9fff]/);
});

test('folders a user may not use are refused at once in words naming them; a change rolled back once is not rolled back again; a gone folder took its mods\' files', async () => {
  const started = await startWindow({ heldToPermissions: true });
  const win = started.w;
  const shown = async (css) => stable(async () => (await win.wait(until.elementLocated(By.css(css)), HANG)).getText());
  const registered = async (folder) => (await must(win, 'list_games')).some((g) => g.rootPath === folder);
  try {
    assert.equal((await call(win, 'set_app_locale', { locale: 'en' })).ok, true);
    await win.navigate().refresh();
    await waitReady(win);
    await installAdapter(win, 'tvltestgame');

    // Registering by the folder's path: one not there, one the user may not list, each named in words.
    const closed = steamGame(started.home, { appId: '4270', installDir: 'ClosedGame' });
    const missing = join(started.home.home, 'Games', 'NoSuchGame');
    chmodSync(closed, 0o000);
    for (const [folder, words] of [[missing, /does not exist/], [closed, /cannot be read: your user has no permission to list or open it/]]) {
      await go(win, 'game');
      await stable(async () => {
        const input = await win.findElement(By.css('input[name="gameFolder"]'));
        await input.clear();
        await input.sendKeys(folder);
      });
      await pressCss(win, 'button[name="registerFolder"]');
      // The register section holds the Identify button's refusal first, then the Register button's.
      const refusals = async () => Promise.all((await win.findElements(By.css('[data-section="register"] [data-field-error]'))).map((e) => e.getText()));
      let refusal = '';
      await win.wait(async () => (refusal = (await refusals()).at(-1) ?? '').includes(folder), HANG)
        .catch(() => assert.fail(`${JSON.stringify(refusal)} names ${JSON.stringify(folder)}`));
      assert.match(refusal, words);
      assert.doesNotMatch(refusal, /os error|[\u3400-\u9fff]/);
      assert.equal(await registered(folder), false, 'nothing is registered');
      // Identifying it says the same.
      await pressCss(win, 'button[name="identifyFolder"]');
      await win.wait(async () => (await refusals()).join('\n') === `${refusal}\n${refusal}`, HANG);
    }
    await look(win, { theme: 'light', lang: 'en', page: 'games', shot: 'folder-unreadable' });
    chmodSync(closed, 0o755);

    // An install into a mod folder the user may not write is refused when it is planned, naming the folder.
    const folder = steamGame(started.home, { appId: '4271', installDir: 'ReadOnlyData' });
    const game = await must(win, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
    const data = join(folder, 'Data');
    const archive = zip(started.home.root, 'lantern.zip', { 'lantern.esp': 'lantern' });
    await importArchive(win, game.id, archive);
    const before = tree(folder);
    chmodSync(data, 0o555);
    await pressCss(win, 'button[name="installImport"]');
    await planMappedInstall(win, ['lantern.esp']);
    const refusal = await shown('[data-section="install-planner"] [data-field-error]');
    assert.equal(refusal, `Mods cannot be installed into the folder ${data}: your user may not write there, or its drive is read-only. Give your user write access or make the drive writable, then plan the install again.`);
    assert.equal((await win.findElements(By.css('[data-plan="install"]'))).length, 0, 'no plan to review');
    await look(win, { theme: 'light', lang: 'en', page: 'library', shot: 'folder-unwritable' });
    await win.executeScript("document.querySelector('[data-section=\"install-planner\"] [data-field-error]').scrollIntoView({ block: 'center' })");
    await screenshot(win, 'folder-unwritable-refusal');
    assert.deepEqual(tree(folder), before);
    // Writable again, the same press plans it.
    chmodSync(data, 0o755);
    await pressCss(win, '[data-section="install-planner"] button[name="planInstall"]');
    await approvePlan(win, 'install');
    assert.deepEqual(tree(folder), [...before, 'Data/lantern.esp'].sort());
    const [install] = await must(win, 'list_installs', { gameId: game.id });

    // Rolled back once from the game's page: its row says so and offers no second roll back;
    // one asked all the same (by its id, as from another window) is refused in words, moving nothing.
    await win.executeScript(`window.location.hash = '#/game/${encodeURIComponent(game.id)}'`);
    const row = `[data-section="installs"] [data-change][data-transaction-id="${install.metadata.transactionId}"]`;
    await pressCss(win, `${row} button[name="rollbackChange"]`);
    await win.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
    await win.wait(until.elementLocated(By.css(`${row}[data-rolled-back="true"]`)), HANG);
    assert.equal((await win.findElements(By.css(`${row} button[name="rollbackChange"]`))).length, 0);
    assert.deepEqual(tree(folder), before);
    writeFileSync(join(data, 'lantern.esp'), 'the user\'s own file\n');
    await pressCss(win, '[data-section="installs"] details summary');
    await stable(async () => win.findElement(By.css('input[name="transactionId"]')).sendKeys(install.metadata.transactionId));
    await pressCss(win, 'button[name="rollbackTransaction"]');
    const again = await shown('[data-section="installs"] > [data-field-error]');
    const refused = await call(win, 'rollback_transaction', { transactionId: install.metadata.transactionId });
    assert.equal(refused.ok, false);
    assert.equal(refused.value.key, 'transaction.already_rolled_back');
    assert.equal(again, inEnglish(refused.value));
    assert.match(again, /already rolled back/);
    assert.equal(readFileSync(join(data, 'lantern.esp'), 'utf8'), 'the user\'s own file\n');
    await look(win, { theme: 'light', lang: 'en', page: 'game', shot: 'rolled-back-twice' });
    // History offers none either.
    await win.executeScript("window.location.hash = '#/history'");
    await pressCss(win, 'button[name="tabInstalls"]');
    const historyRow = `[data-history-install][data-install-id="${install.id}"]`;
    await win.wait(until.elementLocated(By.css(`${historyRow} [data-rolled-back]`)), HANG);
    assert.equal((await win.findElements(By.css(`${historyRow} button[name="rollbackInstall"]`))).length, 0);

    // A game whose folder went, with a mod installed: its page says the mod's files went with it.
    const gone = steamGame(started.home, { appId: '4272', installDir: 'GoneWithMods' });
    const goneGame = await must(win, 'register_game', { directory: gone, adapterSlug: 'tvltestgame' });
    const imported = await must(win, 'plan_import_archive', { path: archive });
    await must(win, 'apply_plan', { planId: imported.plan.id });
    const preview = await must(win, 'plan_install', {
      request: { gameId: goneGame.id, artifactPath: imported.artifactPath, filename: imported.filename, name: 'Lantern', modType: 'data',
        mappings: [{ source: 'lantern.esp', destination: 'lantern.esp' }] },
    });
    await must(win, 'apply_plan', { planId: preview.plan.id });
    rmSync(gone, { recursive: true, force: true });
    await win.executeScript(`window.location.hash = '#/game/${encodeURIComponent(goneGame.id)}'`);
    await win.wait(until.elementLocated(By.css(`[data-page-root="game"][data-game-id="${goneGame.id}"] [data-root-problem]`)), HANG);
    assert.equal(await shown('[data-mod-counts]'), 'Mods installed here: 1. Their files went with the folder.');
    await look(win, { theme: 'light', lang: 'en', page: 'game', shot: 'root-gone-with-mods' });
    // In Chinese, in the smaller window, the page and the core's text read in that language.
    await showIn(win, { size: { width: 1024, height: 680 }, lang: 'zh-CN' });
    assert.equal(await shown('[data-mod-counts]'), '此处安装的模组：1。它们的文件已随文件夹一起消失。');
    await look(win, { theme: 'light', lang: 'zh-CN', page: 'game', shot: 'root-gone-with-mods' });
  } finally {
    await stopWindow(started);
  }
});

test('a game whose folder was deleted says so on its page in words, with Launch disabled, and offers a new registration and removal', async () => {
  const folder = steamGame(home, { appId: '4247', installDir: 'GoneGame' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  const enabled = (name) => w.executeScript(`const b = document.querySelector('[data-section="summary"] button[name="${name}"]'); return b ? !b.disabled : null`);
  const count = (css) => w.executeScript('return document.querySelectorAll(arguments[0]).length', css);
  await openGame(game.id);
  assert.equal(await count('[data-root-problem]'), 0);
  assert.equal(await enabled('launchGame'), true);

  rmSync(folder, { recursive: true, force: true });
  const { rootProblem } = await must(w, 'get_game', { id: game.id });
  assert.equal(rootProblem.key, 'game.root_missing');
  // The games list says it beside the game, and its page says it first.
  await go(w, 'game');
  const listed = await text(`[data-game-id="${game.id}"] [data-root-problem]`);
  assert.equal(listed, inEnglish(rootProblem));
  await openGame(game.id);
  const banner = await text('[data-section="summary"] [data-root-problem]');
  assert.ok(banner.startsWith(inEnglish(rootProblem)), banner);
  assert.doesNotMatch(banner, /[\u3400-\u9fff]/);
  for (const [name, on] of [['launchGame', false], ['openRoot', false], ['openMods', false], ['removeGoneGame', true], ['removeGame', true]])
    assert.equal(await enabled(name), on, name);
  await screenshot(w, 'game-root-gone');
  const original = await w.manage().window().getRect();
  try {
    await w.manage().window().setRect({ width: 1024, height: 680 });
    await screenshot(w, 'game-root-gone-narrow');
    assert.equal((await call(w, 'set_app_locale', { locale: 'zh-CN' })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
    assert.match(await text('[data-section="summary"] [data-root-problem]'), /已登记的游戏根目录不存在/);
    await screenshot(w, 'game-root-gone-zh');
  } finally {
    assert.equal((await call(w, 'set_app_locale', { locale: 'en' })).ok, true);
    await w.manage().window().setRect(original);
    await w.navigate().refresh();
    await waitReady(w);
  }

  // Registering again starts from the folder the game had.
  await pressCss(w, '[data-section="summary"] [data-register-again]');
  await w.wait(async () => (await w.executeScript(`const i = document.querySelector('input[name="gameFolder"]'); return i ? i.value : null`)) === folder, HANG);
  // Removing it takes it off the list; nothing else was there to keep it.
  await openGame(game.id);
  await pressCss(w, '[data-section="summary"] button[name="removeGoneGame"]');
  await pressCss(w, 'dialog[data-dialog="remove-game"] button[name="confirm"]');
  await w.wait(async () => !(await must(w, 'list_games')).some((g) => g.id === game.id), HANG);
});

test('the Files tab offers to move only what was chosen, counted in words', async () => {
  const folder = steamGame(home, { appId: '4261', installDir: 'FilesTabGame', marker: 'tvltestgame.exe' });
  const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  await openGame(game.id, 'files');
  const trash = '[data-section="files"] button[name="trashChosen"]';
  const entry = (name) => `[data-section="files"] [data-dir-entry][data-path="${join(folder, name)}"] input[type="checkbox"]`;
  await w.wait(until.elementLocated(By.css(entry('Data'))), HANG);
  const label = async () => (await w.findElement(By.css(trash)).getText()).trim();
  // Nothing chosen: no count, and nothing to press.
  assert.equal(await label(), 'Move to the trash');
  assert.equal(await w.findElement(By.css(trash)).getAttribute('disabled'), 'true');
  for (const [name, words] of [['Data', 'Move 1 item to the trash'], ['logs', 'Move 2 items to the trash']]) {
    await pressCss(w, entry(name));
    await waitFor(async () => (await label()) === words, HANG, words);
  }
  await pressCss(w, trash);
  await w.wait(until.elementLocated(By.css('[data-plan="trash"] [data-plan-entry]')), HANG);
});
