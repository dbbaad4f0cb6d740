// The library roads in the real window: importing a local archive leaves
// the user's file in place and files it into the game's library, with its
// FOMOD installer's groups and options shown; installing it is a reviewed
// plan that places its files; uninstalling removes
// exactly those files, and rolling the uninstall back from the details
// page brings them back. (This install is of the staged copy, before the
// archive is filed; the install of a filed archive is on the download road.)
// A filed archive that no rule of the adapter places is installed by the
// files chosen from its member list (paged), and then marked installed; a
// file that is no archive is told so at import, with nothing offered to
// file or install; a path with nothing there, a folder, or a path or file
// the import cannot take, is told so by the path. Imports discarded or
// refused (a cut zip or tar.gz among them) leave nothing below staging,
// also after a restart, and a new review or refusal takes the place of the
// one shown; so does an install review discarded or planned again. A game without an
// adapter is answered with the ways to one. An imported archive whose layout
// fits no rule opens its files to choose from, in English and in Chinese,
// and installs the chosen ones; History's headers keep to one line. In English, a plan left
// unapproved is named on the Adapter tab by what it would install where,
// read there and discarded, and a site's versions list speaks in words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { By, HANG, call, closeWindow, go, openWindow, pressCss, privateHome, stable, startDriver, until, waitFor, waitReady, screenshot } from './support/window.mjs';
import webdriver from 'selenium-webdriver';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { approve, importArchive, planImport, planMappedInstall, takeDataType, tree, zip } from './support/library.mjs';
import { startSites } from './support/sites.mjs';
import { goTo, look, showIn } from './support/look.mjs';

const fomodConfig = `<config>
  <moduleName>Tvl Choice Mod</moduleName>
  <requiredInstallFiles><file source="Core/a.esp" destination="a.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Extras" type="SelectAny"><plugins order="Explicit">
      <plugin name="Extra"><description>An extra plugin</description><files><file source="Extra/extra.esp"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
    <group name="Patch" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Patched"><files><file source="Extra/patch.esp"/></files>
        <typeDescriptor><type name="Recommended"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>`;

let home;
let driver;
let w;
let game;
let folder;
let sites;
before(async () => {
  sites = await startSites();
  home = privateHome();
  Object.assign(home.env, sites.env);
  home.env.GTK_THEME = 'Adwaita';
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
  folder = steamGame(home, { appId: '5151', installDir: 'LibraryGame' });
  await installAdapter(w, 'tvltestgame');
  game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  await sites?.stop();
  home?.remove();
});

const { Key } = webdriver;
const attr = (css, name) => stable(async () => w.findElement(By.css(css)).getAttribute(name));
const text = (css) => stable(async () => w.findElement(By.css(css)).getText());

test('importing a local archive leaves the file in place, files it into the library and previews its FOMOD installer', async () => {
  const archive = zip(home.root, 'choice.zip', {
    'fomod/ModuleConfig.xml': fomodConfig,
    'Core/a.esp': 'a',
    'Extra/extra.esp': 'extra',
    'Extra/patch.esp': 'patch',
  });
  const before = readFileSync(archive);
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(game.id)}'`);
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] [data-section="import"]')), HANG);
  await w.findElement(By.css('input[name="importPath"]')).sendKeys(archive);
  await pressCss(w, 'button[name="planImport"]');
  await w.wait(until.elementLocated(By.css('[data-plan="import"] [data-plan-entry]')), HANG);
  assert.equal((await w.findElements(By.css('[data-plan="import"] [data-plan-warnings] li'))).length, 2);
  // The review speaks of the user's file and the game, never of the manager's working folders.
  const review = await text('[data-plan="import"]');
  assert.ok(review.includes(archive) && review.includes('choice.zip'), review);
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  assert.ok(!review.includes(dataRoot) && !/staging|scratch|snapshot/i.test(review), review);
  await approve(w, 'import');
  // The staged snapshot's installer, before it is filed.
  await pressCss(w, 'button[name="previewFomod"]');
  await w.wait(until.elementLocated(By.css('[data-fomod] [data-fomod-group]')), HANG);
  const groups = await Promise.all((await w.findElements(By.css('[data-fomod-group]'))).map((g) => g.getAttribute('data-group')));
  assert.deepEqual(groups, ['Extras', 'Patch']);
  const options = await Promise.all((await w.findElements(By.css('[data-fomod-option]'))).map((o) => o.getAttribute('data-option')));
  assert.deepEqual(options, ['Extra', 'Patched']);
  await screenshot(w, 'library-import');

  await pressCss(w, 'button[name="fileImport"]');
  const filed = await w.wait(until.elementLocated(By.css('[data-imported]')), HANG);
  const artifactId = await filed.getAttribute('data-artifact-id');
  assert.ok(existsSync(archive), 'the user\'s file stays where it was');
  assert.deepEqual(readFileSync(archive), before);
  // The library list shows it.
  await w.wait(until.elementLocated(By.css(`[data-virtual-list="library"] [data-artifact-id="${artifactId}"]`)), HANG);
  await w.executeScript('window.scrollTo(0, 0)');
  await screenshot(w, 'library');
});

test('an install of an imported archive places its files; its uninstall removes exactly them; rolling that back brings them back', async () => {
  const archive = zip(home.root, 'plain.zip', { 'one.esp': 'one', 'sub/two.txt': 'two' });
  const before = tree(folder);
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  await planMappedInstall(w, ['one.esp', 'sub/two.txt']);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  const added = tree(folder).filter((p) => !before.includes(p));
  assert.deepEqual(added, ['Data/one.esp', 'Data/sub/two.txt']);

  await pressCss(w, '[data-installed] a');
  await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-install]')), HANG);
  assert.equal(await stable(async () => w.findElement(By.css('[data-install]')).getAttribute('data-status')), 'enabled');
  await pressCss(w, '[data-install] button[name="uninstall"]');
  await w.wait(until.elementLocated(By.css('[data-plan="uninstall"] [data-plan-entry]')), HANG);
  await approve(w, 'uninstall');
  assert.deepEqual(tree(folder), before, 'exactly the installed files are gone');

  await pressCss(w, '[data-change] button[name="rollbackChange"]');
  await w.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/one.esp', 'Data/sub/two.txt']);
  await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-install]')), HANG);
  await w.executeScript('window.scrollTo(0, 0)');
  await screenshot(w, 'game-installed');
});

/** On the shown member list, ticks the member at `path`, paging on (and round) until it is listed. */
async function chooseMember(chooser, path) {
  const box = `${chooser} input[name="member"][data-member-path="${path}"]`;
  for (let page = 0; (await w.findElements(By.css(box))).length === 0; ++page) {
    assert.ok(page < 10, `${path} is listed`);
    const from = await stable(async () => w.findElement(By.css(`${chooser} [data-member-range]`)).getText());
    // From the last page on to the first again.
    const last = (await attr(`${chooser} button[name="membersNext"]`, 'disabled')) === 'true';
    await pressCss(w, `${chooser} button[name="${last ? 'membersFirst' : 'membersNext'}"]`);
    await waitFor(async () => (await stable(async () => w.findElement(By.css(`${chooser} [data-member-range]`)).getText())) !== from, HANG, 'the next page');
  }
  await pressCss(w, box);
}

test('a filed archive no rule fits is installed by the files chosen from its list; installed, its Install says so', async () => {
  // More members than one page holds: the list pages.
  const files = { 'Plugin/main.esp': 'main plugin\n' };
  for (let i = 0; i < 60; ++i) files[`Textures/t${String(i).padStart(2, '0')}.dds`] = `texture ${i}\n`;
  const archive = zip(home.root, 'manual.zip', files);
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="fileImport"]');
  const artifactId = await (await w.wait(until.elementLocated(By.css('[data-imported]')), HANG)).getAttribute('data-artifact-id');
  const planner = `[data-section="install-planner"][data-artifact-id="${artifactId}"]`;
  await pressCss(w, '[data-imported] button[name="installFiled"]');
  await w.wait(until.elementLocated(By.css(`${planner} select[name="modType"] option[value="data"]`)), HANG);
  const before = tree(folder);

  // The adapter has only a manual rule for its data files: the core asks for reviewed mappings.
  await pressCss(w, `${planner} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css(`${planner} [data-no-rule]`)), HANG);
  assert.equal((await w.findElements(By.css(`${planner} [data-field-error]`))).length, 0, 'said in words, not as the core\'s refusal');
  const chooser = `${planner} [data-member-chooser]`;
  await w.wait(until.elementLocated(By.css(`${chooser} [data-member]`)), HANG);
  assert.equal(await attr(chooser, 'data-total'), '61', '61 files; folders are no members');
  assert.equal((await w.findElements(By.css(`${chooser} [data-member]`))).length, 50, 'one page');
  // Nothing chosen, nothing to plan.
  assert.equal(await attr(`${planner} button[name="planInstall"]`, 'disabled'), 'true');
  await chooseMember(chooser, 'Textures/t59.dds');
  await chooseMember(chooser, 'Plugin/main.esp');
  const destination = `${chooser} input[name="memberDestination"][data-member-path="Plugin/main.esp"]`;
  await stable(async () => {
    const input = await w.findElement(By.css(destination));
    await input.clear();
    await input.sendKeys('main.esp', Key.TAB);
  });
  assert.match(await text(`${chooser} [data-members-chosen]`), /2/);
  // As the user sees it at the smallest window.
  await w.manage().window().setRect({ width: 1024, height: 680 });
  await w.executeScript(`document.querySelector('${chooser} [data-member-range]').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'library-members');
  await w.manage().window().setRect({ width: 1440, height: 920 });
  await pressCss(w, `${planner} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets.sort(), [join(folder, 'Data', 'Textures', 't59.dds'), join(folder, 'Data', 'main.esp')].sort());
  assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/Textures/t59.dds', 'Data/main.esp']);
  assert.equal(readFileSync(join(folder, 'Data', 'main.esp'), 'utf8'), 'main plugin\n');
  assert.equal(readFileSync(join(folder, 'Data', 'Textures', 't59.dds'), 'utf8'), 'texture 59\n');

  // The library list marks it installed, with the way to the install; its Install says so instead of planning.
  const row = `[data-virtual-list="library"] [data-library-entry][data-artifact-id="${artifactId}"]`;
  await w.wait(until.elementLocated(By.css(`${row} ~ [data-entry-installed] a`)), HANG);
  assert.match(await attr(`${row} ~ [data-entry-installed] a`, 'href'), new RegExp(`#/game/${game.id}$`));
  await pressCss(w, `${row} ~ button[name="installEntry"]`);
  const already = `[data-already-installed][data-artifact-id="${artifactId}"]`;
  await w.wait(until.elementLocated(By.css(already)), HANG);
  assert.equal((await w.findElements(By.css(planner))).length, 0, 'no plan is offered');
  assert.equal(await text(`${already}`).then((t) => /[\u4e00-\u9fff]/.test(t)), false, 'said in the window\'s language');
  await screenshot(w, 'library-already-installed');

  // The same in Chinese at the smallest window, and another archive's files to choose from.
  await w.manage().window().setRect({ width: 1024, height: 680 });
  const inLocale = async (locale) => {
    assert.equal((await call(w, 'set_app_locale', { locale })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
    await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(game.id)}'`);
    await w.wait(until.elementLocated(By.css(`${row} ~ [data-entry-installed]`)), HANG);
  };
  await inLocale('zh-CN');
  await pressCss(w, `${row} ~ button[name="installEntry"]`);
  await w.wait(until.elementLocated(By.css(already)), HANG);
  assert.match(await text(already), /[\u4e00-\u9fff]/);
  await screenshot(w, 'library-already-installed-zh');
  await pressCss(w, `[data-virtual-list="library"] [data-library-entry]:not([data-artifact-id="${artifactId}"]) ~ button[name="installEntry"]`);
  await pressCss(w, '[data-section="install-planner"] input[name="useMappings"]');
  await w.wait(until.elementLocated(By.css('[data-section="install-planner"] [data-member-chooser] [data-member]')), HANG);
  await w.executeScript(`document.querySelector('[data-section="install-planner"] [data-member-chooser]').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'library-members-zh');
  await inLocale(null);
  await w.manage().window().setRect({ width: 1440, height: 920 });
  await pressCss(w, `${row} ~ button[name="installEntry"]`);
  await pressCss(w, `${already} a`);
  await w.wait(until.elementLocated(By.css(`[data-page-root="game"] [data-section="installs"] [data-install]`)), HANG);
});

test('a file that is no archive the app can read is told so at import, in English and in Chinese, with nothing to approve, file or install', async () => {
  const broken = join(home.root, 'broken.zip');
  writeFileSync(broken, 'this is not an archive');
  const messages = JSON.parse(readFileSync(new URL('../../src/base/error/catalog.json', import.meta.url), 'utf8'));
  const problem = '[data-section="import"] [data-import-problem]';
  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    await planImport(w, game.id, broken);
    await w.wait(until.elementLocated(By.css(problem)), HANG);
    assert.equal(await text(problem), messages['archive.not_archive'][lang], 'Install\'s own words, in the window\'s language');
    for (const name of ['approvePlan', 'fileImport', 'installImport', 'previewFomod']) {
      assert.equal((await w.findElements(By.css(`[data-section="import"] button[name="${name}"]`))).length, 0, `no ${name}`);
    }
    await w.executeScript(`document.querySelector('${problem}').scrollIntoView({ block: 'center' })`);
    await screenshot(w, `library-import-no-archive-${lang}`);
    await pressCss(w, '[data-section="import"] button[name="discardImport"]');
    await w.wait(async () => (await w.findElements(By.css(problem))).length === 0, HANG);
  }
  await showIn(w, { size: { width: 1440, height: 920 }, lang: null });
});

test('five imports discarded or refused in the window leave no file below staging, at once and after a restart; a new review or refusal takes the place of the one shown', async () => {
  const messages = JSON.parse(readFileSync(new URL('../../src/base/error/catalog.json', import.meta.url), 'utf8'));
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const staging = join(dataRoot, 'staging');
  const files = () => (existsSync(staging) ? tree(staging) : []);
  // What the earlier roads staged (an import approved and never filed) is theirs.
  const before = files();
  const noise = randomBytes(64 * 1024);
  const text = join(home.root, 'text.zip');
  writeFileSync(text, 'this is not an archive');
  const noise7z = join(home.root, 'noise.7z');
  writeFileSync(noise7z, noise.subarray(0, 3000));
  const whole = zip(home.root, 'whole-for-cut.zip', { 'Data/big.bin': noise });
  const cutZip = join(home.root, 'cut.zip');
  writeFileSync(cutZip, readFileSync(whole).subarray(0, readFileSync(whole).length / 2));
  const real = zip(home.root, 'Discarded.zip', { 'Data/real.esp': 'real' });
  const tarSrc = join(home.root, 'cut.src');
  mkdirSync(tarSrc, { recursive: true });
  writeFileSync(join(tarSrc, 'big.bin'), noise);
  const wholeTgz = join(home.root, 'whole.tar.gz');
  execFileSync('tar', ['-czf', wholeTgz, '-C', tarSrc, 'big.bin']);
  const cutTgz = join(home.root, 'cut.tar.gz');
  writeFileSync(cutTgz, readFileSync(wholeTgz).subarray(0, readFileSync(wholeTgz).length / 2));
  const cases = [
    { path: text, key: 'archive.not_archive' },
    { path: noise7z, key: 'archive.not_archive' },
    { path: cutZip, key: 'archive.damaged' },
    { path: real, key: null },
    { path: cutTgz, key: 'archive.damaged' },
  ];
  const section = '[data-section="import"]';
  const problem = `${section} [data-import-problem]`;
  const review = `${section} [data-plan="import"]`;
  const shown = async () => stable(async () => ({
    problems: (await w.findElements(By.css(problem))).length,
    reviews: (await w.findElements(By.css(review))).length,
    discards: (await w.findElements(By.css(`${section} button[name="discardImport"], ${review} button[name="discardPlan"]`))).length,
  }));
  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    for (const c of cases) {
      await planImport(w, game.id, c.path);
      await w.wait(until.elementLocated(By.css(c.key ? problem : `${review} [data-plan-entry]`)), HANG);
      if (c.key) assert.equal(await stable(async () => w.findElement(By.css(problem)).getText()), messages[c.key][lang], `${lang}, ${c.path}`);
      assert.deepEqual(await shown(), { problems: c.key ? 1 : 0, reviews: c.key ? 0 : 1, discards: 1 }, `${lang}, ${c.path}: one review`);
      await pressCss(w, c.key ? `${section} button[name="discardImport"]` : `${review} button[name="discardPlan"]`);
      await waitFor(async () => (await shown()).discards === 0, HANG, `${lang}, ${c.path}: discarded`);
      assert.deepEqual(files(), before, `${lang}, ${c.path}: nothing left below staging`);
    }
    // A refusal, then a folder: the folder's refusal alone is shown, with no Discard of the earlier one.
    await planImport(w, game.id, text);
    await w.wait(until.elementLocated(By.css(problem)), HANG);
    await planImport(w, game.id, tarSrc);
    const folderSaid = messages['import.folder'][lang].replace('{path}', tarSrc);
    await waitFor(async () => stable(async () => {
      const errors = await w.findElements(By.css(`${section} [data-field-error]`));
      return errors.length === 1 && (await errors[0].getText()) === folderSaid;
    }), HANG, `${lang}: the folder told`);
    assert.deepEqual(await shown(), { problems: 0, reviews: 0, discards: 0 }, `${lang}: the refusal took the review's place`);
    // A review, then a refused file in its place: the review's copy goes with it.
    await planImport(w, game.id, real);
    await w.wait(until.elementLocated(By.css(`${review} [data-plan-entry]`)), HANG);
    await planImport(w, game.id, noise7z);
    await w.wait(until.elementLocated(By.css(problem)), HANG);
    assert.deepEqual(await shown(), { problems: 1, reviews: 0, discards: 1 }, `${lang}: the refusal took the review's place`);
    const held = files().filter((f) => !before.includes(f));
    assert.equal(held.length, 1, `${lang}: the replaced review left nothing: ${held}`);
    assert.match(held[0], /^import-scratch\/[0-9a-f-]{36}\/noise\.7z$/, `${lang}: only the refusal shown keeps its copy`);
    await pressCss(w, `${section} button[name="discardImport"]`);
    await waitFor(async () => (await shown()).discards === 0, HANG, `${lang}: discarded`);
    assert.deepEqual(files(), before, `${lang}: nothing left below staging`);
  }
  // The window ends and starts again on the same data folder: the start-up sweep finds nothing of them either.
  await closeWindow(w);
  w = await openWindow(driver.url);
  await waitReady(w);
  const after = files();
  assert.deepEqual(after.filter((f) => !before.includes(f)), [], 'nothing of the discarded imports after a restart');
  await showIn(w, { size: { width: 1440, height: 920 }, lang: null });
});

test('an install review discarded, or planned again in its place, leaves no unpacked copy and no planned install behind', async () => {
  await showIn(w, { size: { width: 1440, height: 920 }, lang: 'en' });
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const unpacked = () => (existsSync(join(dataRoot, 'staging')) ? tree(join(dataRoot, 'staging')).filter((f) => f.startsWith('install_')) : []);
  const archive = zip(home.root, 'review.zip', { 'reviewed.esp': 'reviewed' });
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  const before = unpacked();
  const planned = async () => (await must(w, 'list_installs', { gameId: game.id })).filter((i) => i.status === 'planned').length;
  const plannedBefore = await planned();
  await planMappedInstall(w, ['reviewed.esp']);
  const review = '[data-plan="install"]';
  await w.wait(until.elementLocated(By.css(`${review} [data-plan-entry]`)), HANG);
  const first = await stable(async () => w.findElement(By.css(review)).getAttribute('data-plan-id'));
  assert.notDeepEqual(unpacked(), before, 'the review reads its own unpacked copy');
  // Planned again: the new review takes the old one's place, whose copy goes.
  await pressCss(w, '[data-section="install-planner"] button[name="planInstall"]');
  await waitFor(async () => stable(async () => {
    const shown = await w.findElements(By.css(review));
    return shown.length === 1 && (await shown[0].getAttribute('data-plan-id')) !== first;
  }), HANG, 'the second review in the place of the first');
  assert.equal(unpacked().filter((f) => !before.includes(f)).map((f) => f.split('/')[0]).filter((d, i, all) => all.indexOf(d) === i).length, 1, 'one review, one copy');
  await pressCss(w, `${review} button[name="discardPlan"]`);
  await waitFor(async () => (await w.findElements(By.css(review))).length === 0, HANG, 'the review discarded');
  assert.deepEqual(unpacked(), before, 'nothing unpacked is left');
  assert.equal(await planned(), plannedBefore, 'no planned install is left on the list');
  await pressCss(w, '[data-section="install-planner"] button[name="closeInstall"]');
});

test('a path with nothing there, a folder, a relative path, a file of another type and a hidden one are told so at import by the path, in English and in Chinese, in words', async () => {
  const messages = JSON.parse(readFileSync(new URL('../../src/base/error/catalog.json', import.meta.url), 'utf8'));
  const myMods = join(home.root, 'MyMods');
  mkdirSync(join(myMods, 'Sky'), { recursive: true });
  writeFileSync(join(myMods, 'Sky', 'sky.esp'), 'sky');
  // A folder named as an archive is a folder all the same.
  const packed = join(home.root, 'Packed.zip');
  mkdirSync(packed, { recursive: true });
  const notes = join(home.root, 'notes.txt');
  writeFileSync(notes, 'notes');
  const cases = [
    { name: 'a file that does not exist', path: join(home.root, 'gone.zip'), key: 'import.missing' },
    { name: 'a file in a folder that does not exist', path: join(home.root, 'no-folder', 'gone.7z'), key: 'import.missing' },
    { name: 'a folder', path: myMods, key: 'import.folder' },
    { name: 'a folder named as an archive', path: packed, key: 'import.folder' },
    { name: 'a path typed without its start', path: 'Mods/BetterSky.zip', key: 'import.not_absolute' },
    { name: 'a file of another type', path: notes, key: 'import.not_archive_type' },
    { name: 'a hidden file', path: join(home.root, '.hidden.zip'), key: 'import.bad_filename' },
  ];
  const error = '[data-section="import"] [data-field-error]';
  for (const lang of ['en', 'zh-CN']) {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    for (const c of cases) {
      const expected = messages[c.key][lang].replace('{path}', c.path);
      await planImport(w, game.id, c.path);
      await waitFor(async () => stable(async () => {
        const shown = await w.findElements(By.css(error));
        return shown.length === 1 && (await shown[0].getText()) === expected;
      }), HANG, `${lang}, ${c.name}: ${expected}`);
      const section = await text('[data-section="import"]');
      assert.ok(!/os error/i.test(section), `${lang}, ${c.name}: ${section}`);
      assert.ok(!/Not supported|Only jar\/zip|不支持/.test(section), `${lang}, ${c.name}: ${section}`);
      if (lang === 'en') assert.ok(!/[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef]/.test(await text('body')), `${c.name}: no Chinese in English`);
      assert.equal((await w.findElements(By.css('[data-section="import"] [data-plan="import"]'))).length, 0, `${lang}, ${c.name}: nothing to review`);
      await w.executeScript(`document.querySelector('${error}').scrollIntoView({ block: 'center' })`);
      await screenshot(w, `library-import-${c.key.replace('import.', '')}-${lang}`);
    }
  }
  assert.ok(existsSync(join(myMods, 'Sky', 'sky.esp')), 'the folder is left as it was');
  await showIn(w, { size: { width: 1440, height: 920 }, lang: null });
});

test('a tgz made of a folder\'s "." lists its files on the member list and installs the chosen ones', async () => {
  const src = join(home.root, 'dot.src');
  const files = { 'readme.txt': 'read me\n', 'Data/dot.esp': 'dot plugin\n', '.hidden/x.ini': 'x\n' };
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(src, path, '..'), { recursive: true });
    writeFileSync(join(src, path), content);
  }
  const archive = join(home.root, 'dot.tgz');
  execFileSync('tar', ['-czf', archive, '-C', src, '.']);
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  const planner = '[data-section="install-planner"][data-archive="dot.tgz"]';
  await w.wait(until.elementLocated(By.css(planner)), HANG);
  const before = tree(folder);
  await planMappedInstall(w, ['Data/dot.esp', '.hidden/x.ini']);
  const chooser = `${planner} [data-member-chooser]`;
  assert.equal(await attr(chooser, 'data-total'), '3', 'the three files, not "./" nor the folders');
  assert.equal((await w.findElements(By.css(`${chooser} [data-field-error]`))).length, 0);
  assert.equal((await w.findElements(By.css(`${chooser} [data-member-unsafe]`))).length, 0);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)).sort(), ['Data/.hidden/x.ini', 'Data/Data/dot.esp']);
});

test('a member that would climb out of its archive is marked unsafe on its row and cannot be chosen', async () => {
  const archive = join(home.root, 'climbs.zip');
  execFileSync('python3', ['-c', [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '  z.writestr("Data/kept.esp", "kept")',
    '  z.writestr("../outside.txt", "out")',
  ].join('\n'), archive]);
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  const planner = '[data-section="install-planner"][data-archive="climbs.zip"]';
  await pressCss(w, `${planner} input[name="useMappings"]`);
  const chooser = `${planner} [data-member-chooser]`;
  await w.wait(until.elementLocated(By.css(`${chooser} [data-member-unsafe]`)), HANG);
  assert.equal(await attr(chooser, 'data-total'), '2');
  const en = JSON.parse(readFileSync(new URL('../src/i18n/messages/en.json', import.meta.url), 'utf8'));
  assert.equal(await text(`${chooser} [data-member][data-path="../outside.txt"] [data-member-unsafe]`), `../outside.txt (${en['install.memberUnsafe']})`);
  assert.equal((await w.findElements(By.css(`${chooser} input[name="member"][data-member-path="../outside.txt"]`))).length, 0);
  assert.equal((await w.findElements(By.css(`${chooser} input[name="member"][data-member-path="Data/kept.esp"]`))).length, 1);
  await w.executeScript(`document.querySelector('${chooser}').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'library-members-unsafe');
});

test('installing into a game without an adapter says what the user can do, with the ways there', async () => {
  const bare = steamGame(home, { appId: '5152', installDir: 'BareGame', marker: 'bare.exe' });
  const unbound = await must(w, 'register_game', { directory: bare });
  assert.equal(unbound.adapterSlug, null);
  const archive = zip(home.root, 'bare.zip', { 'bare.esp': 'bare' });
  await importArchive(w, unbound.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  const help = '[data-section="install-planner"] [data-no-adapter]';
  await w.wait(until.elementLocated(By.css(help)), HANG);
  const href = (css) => stable(async () => w.findElement(By.css(`${help} ${css}`)).getAttribute('href'));
  assert.match(await href('[data-no-adapter-catalog]'), /#\/catalog$/);
  assert.match(await href('[data-no-adapter-write]'), /#\/plugins$/);
  assert.ok(await w.findElement(By.css(`${help} button[name="askAgentAdapter"]`)));
  // Nothing to plan until an adapter is bound; the core's bare refusal is not the answer.
  assert.equal((await w.findElements(By.css('[data-section="install-planner"] button[name="planInstall"]'))).length, 0);
  assert.equal((await w.findElements(By.css('[data-section="install-planner"] [data-field-error]'))).length, 0);
  await screenshot(w, 'library-no-adapter');
  await pressCss(w, `${help} a[data-no-adapter-bind]`);
  await w.wait(until.elementLocated(By.css(`[data-page-root="game"][data-game-id="${unbound.id}"] button[name="tab-adapter"][aria-selected="true"]`)), HANG);
});

test('in English, a plan never approved is named on the Adapter tab by what it would install where, read there and discarded; a versions list and the dependencies of its file speak in words', async () => {
  await showIn(w, { size: { width: 1440, height: 920 }, lang: 'en' });
  // A library install planned (as the agent or another page leaves one) and never approved.
  const archive = zip(home.root, 'BetterSky.zip', { 'Sky/sky.esp': 'sky', 'Sky/clouds.esp': 'clouds' });
  const imported = await must(w, 'plan_import_archive', { path: archive });
  await must(w, 'apply_plan', { planId: imported.plan.id });
  const entry = await must(w, 'register_imported_mod', { gameId: game.id, transactionId: imported.plan.id });
  const mappings = [{ source: 'Sky/sky.esp', destination: 'sky.esp' }, { source: 'Sky/clouds.esp', destination: 'clouds.esp' }];
  const preview = await must(w, 'plan_library_install', {
    request: { gameId: game.id, artifactId: entry.artifactId, mode: 'approvedMappings', modType: 'data', sourceKind: 'archive', mappings },
  });
  const before = tree(folder);

  await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-game-name]');
  await pressCss(w, 'button[name="tab-adapter"]');
  const tab = '[data-section="adapter"]';
  const row = `${tab} [data-conflict][data-conflict-kind="file_plan"]`;
  await w.wait(until.elementLocated(By.css(row)), HANG);
  assert.equal(await attr(`${tab} select[name="adapterSlug"]`, 'value'), 'tvltestgame', 'the select shows the bound adapter');
  assert.equal(await attr(`${tab} button[name="bindAdapter"]`, 'disabled'), 'true', 'binding the bound adapter again is not offered');
  assert.match(await text(`${row} [data-conflict-summary]`), new RegExp(`^Install .*BetterSky.* from the mod library into ${game.name}$`));
  assert.equal(await text(`${row} [data-conflict-state]`), 'Not approved');
  assert.match(await text(`${row} [data-conflict-operations]`), /^Copy × 2/);

  // Read there, without a way to approve it: its entries are the plan's.
  await pressCss(w, `${row} button[name="openConflictPlan"]`);
  const plan = `${tab} [data-plan="blocker"][data-plan-id="${preview.plan.id}"]`;
  await w.wait(until.elementLocated(By.css(`${plan} [data-plan-entry]`)), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css(`${plan} [data-plan-target]`))).map((t) => t.getText())));
  assert.deepEqual(targets.filter((t) => t.endsWith('.esp')).sort(), [join(folder, 'Data', 'clouds.esp'), join(folder, 'Data', 'sky.esp')]);
  assert.equal((await w.findElements(By.css(`${plan} button[name="approvePlan"]`))).length, 0);
  await look(w, { theme: 'light', lang: 'en', page: 'the Adapter tab with a plan never approved', shot: 'adapter-blocker' });
  await w.executeScript(`document.querySelector('${row}').scrollIntoView({ block: 'start' })`);
  await screenshot(w, 'adapter-blocker-row');
  // The same in Chinese at the smallest window: the page's words, and the plan's summary from its key.
  await showIn(w, { size: { width: 1024, height: 680 }, lang: 'zh-CN' });
  await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-game-name]');
  await pressCss(w, 'button[name="tab-adapter"]');
  await w.wait(until.elementLocated(By.css(row)), HANG);
  assert.match(await text(`${row} [data-conflict-summary]`), new RegExp(`^从模组库安装 .*BetterSky.* 到 ${game.name}$`));
  await pressCss(w, `${row} button[name="openConflictPlan"]`);
  await w.wait(until.elementLocated(By.css(`${plan} [data-plan-entry]`)), HANG);
  await look(w, { theme: 'light', lang: 'zh-CN', page: 'the Adapter tab with a plan never approved, in Chinese', shot: 'adapter-blocker' });
  await w.executeScript(`document.querySelector('${row}').scrollIntoView({ block: 'start' })`);
  await screenshot(w, 'adapter-blocker-row-zh');
  await showIn(w, { size: { width: 1440, height: 920 }, lang: 'en' });
  await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-game-name]');
  await pressCss(w, 'button[name="tab-adapter"]');
  await w.wait(until.elementLocated(By.css(row)), HANG);

  // Discarded from its row: gone from the list, never applied, nothing placed.
  await pressCss(w, `${row} button[name="resolveConflict"]`);
  await waitFor(async () => (await w.findElements(By.css(row))).length === 0, HANG, 'the discarded plan leaving the list');
  assert.equal((await w.findElements(By.css(plan))).length, 0, 'its open view closes with it');
  assert.deepEqual(await must(w, 'list_game_conflicts', { gameId: game.id }), []);
  assert.equal((await call(w, 'apply_plan', { planId: preview.plan.id })).ok, false, 'a discarded plan cannot be applied');
  assert.deepEqual(tree(folder), before);

  // A site's versions: the site by its name, release kinds in words, no word for a site that answered.
  await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="searchQuery"]');
  await stable(async () => w.findElement(By.css('input[name="searchQuery"]')).sendKeys('lantern'));
  await pressCss(w, 'button[name="searchMods"]');
  const hit = '[data-search-hit][data-project="AbCd1234"]';
  await w.wait(until.elementLocated(By.css(hit)), HANG);
  assert.match(await text(`${hit} [data-hit-site]`), /^Modrinth/);
  await pressCss(w, `${hit} button[name="listVersions"]`);
  await w.wait(until.elementLocated(By.css('[data-version][data-version-id="Vv222222"]')), HANG);
  assert.equal((await w.findElements(By.css('[data-versions-state]'))).length, 0);
  const channel = (id) => text(`[data-version][data-version-id="${id}"] [data-release-channel]`);
  assert.equal(await channel('Vv111111'), 'Release');
  assert.equal(await channel('Vv222222'), 'Beta');
  // A version's declared dependency, checked against the installs, in words.
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  const dependency = '[data-resolution] [data-dependency-checks] [data-project="DePn0001"]';
  await w.wait(until.elementLocated(By.css(dependency)), HANG);
  assert.equal(await text(dependency), 'DePn0001 · Required · Not among the installed mods');
  await look(w, { theme: 'light', lang: 'en', page: 'a versions list with a resolved file', shot: 'library-versions' });
  await w.executeScript('document.querySelector(\'[data-version]\').scrollIntoView({ block: "center" })');
  await screenshot(w, 'library-versions-list');
});

test('an imported archive whose layout fits no rule opens its files to choose from, in English and in Chinese, and installs the chosen ones', async () => {
  const planner = '[data-section="install-planner"]';
  const han = /[\u4e00-\u9fff]/;
  try {
    for (const lang of ['en', 'zh-CN']) {
      await showIn(w, { size: { width: 1440, height: 920 }, lang: lang === 'en' ? null : lang });
      const name = `layout-${lang}`;
      const archive = zip(home.root, `${name}.zip`, { [`${name}/odd.esp`]: `${lang} plugin\n`, [`${name}/deep/notes.txt`]: 'notes\n' });
      const before = tree(folder);
      await importArchive(w, game.id, archive);
      await pressCss(w, 'button[name="installImport"]');
      await takeDataType(w);
      // By the adapter's rules: none places this layout, and the planner
      // turns to the archive's files instead of showing the refusal.
      await pressCss(w, `${planner} button[name="planInstall"]`);
      await w.wait(until.elementLocated(By.css(`${planner} [data-no-rule]`)), HANG);
      assert.equal((await w.findElements(By.css(`${planner} [data-field-error]`))).length, 0, `${lang}: said in words, not as the core's refusal`);
      assert.equal(han.test(await text(`${planner} [data-no-rule]`)), lang === 'zh-CN', `${lang}: in the window's language`);
      const member = (path) => `${planner} [data-member-chooser] input[name="member"][data-member-path="${path}"]`;
      await w.wait(until.elementLocated(By.css(member(`${name}/odd.esp`))), HANG);
      await pressCss(w, member(`${name}/odd.esp`));
      await pressCss(w, `${planner} button[name="planInstall"]`);
      await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
      assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
      await approve(w, 'install');
      assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), [`Data/${name}/odd.esp`]);
      assert.equal(readFileSync(join(folder, 'Data', name, 'odd.esp'), 'utf8'), `${lang} plugin\n`);
    }
    // History lists those installs; in Chinese too each column header is one line.
    await goTo(w, '#/history', '[data-page-root="history"]');
    await pressCss(w, 'button[name="tabInstalls"]');
    await w.wait(until.elementLocated(By.css('[data-installs] [data-history-install]')), HANG);
    const lines = await w.executeScript(`return [...document.querySelectorAll('[data-installs] thead th, [data-installs] td.transaction button')].map((e) => {
      const r = document.createRange();
      r.selectNodeContents(e);
      const tops = new Set([...r.getClientRects()].filter((c) => c.width > 0).map((c) => Math.round(c.top)));
      return [e.textContent.trim(), tops.size];
    });`);
    assert.ok(lines.length >= 6, JSON.stringify(lines));
    assert.deepEqual(lines.filter(([, n]) => n !== 1), [], 'each header and each way to a change on one line');
    await screenshot(w, 'history-installs-zh');
  } finally {
    await showIn(w, { size: { width: 1440, height: 920 }, lang: null });
  }
});
