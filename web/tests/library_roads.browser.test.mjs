// The library roads in the real window: importing a local archive leaves
// the user's file in place and files it into the game's library, with its
// FOMOD installer's groups and options shown; installing it is a reviewed
// plan that places its files; uninstalling removes
// exactly those files, and rolling the uninstall back from the details
// page brings them back. (This install is of the staged copy, before the
// archive is filed; the install of a filed archive is on the download road.)
// A game without an adapter is answered with the ways to one.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, closeWindow, go, openWindow, pressCss, privateHome, stable, startDriver, until, waitReady, screenshot } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { approve, importArchive, planMappedInstall, tree, zip } from './support/library.mjs';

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
before(async () => {
  home = privateHome();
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
  home?.remove();
});

test('importing a local archive leaves the file in place, files it into the library and previews its FOMOD installer', async () => {
  const archive = zip(home.root, 'choice.zip', {
    'fomod/ModuleConfig.xml': fomodConfig,
    'Core/a.esp': 'a',
    'Extra/extra.esp': 'extra',
    'Extra/patch.esp': 'patch',
  });
  const before = readFileSync(archive);
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(game.id)}'`);
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] [data-section="import"]')), 20000);
  await w.findElement(By.css('input[name="importPath"]')).sendKeys(archive);
  await pressCss(w, 'button[name="planImport"]');
  await w.wait(until.elementLocated(By.css('[data-plan="import"] [data-plan-entry]')), 20000);
  assert.equal((await w.findElements(By.css('[data-plan="import"] [data-plan-warnings] li'))).length, 2);
  await approve(w, 'import');
  // The staged snapshot's installer, before it is filed.
  await pressCss(w, 'button[name="previewFomod"]');
  await w.wait(until.elementLocated(By.css('[data-fomod] [data-fomod-group]')), 30000);
  const groups = await Promise.all((await w.findElements(By.css('[data-fomod-group]'))).map((g) => g.getAttribute('data-group')));
  assert.deepEqual(groups, ['Extras', 'Patch']);
  const options = await Promise.all((await w.findElements(By.css('[data-fomod-option]'))).map((o) => o.getAttribute('data-option')));
  assert.deepEqual(options, ['Extra', 'Patched']);
  await screenshot(w, 'library-import');

  await pressCss(w, 'button[name="fileImport"]');
  const filed = await w.wait(until.elementLocated(By.css('[data-imported]')), 20000);
  const artifactId = await filed.getAttribute('data-artifact-id');
  assert.ok(existsSync(archive), 'the user\'s file stays where it was');
  assert.deepEqual(readFileSync(archive), before);
  // The library list shows it.
  await w.wait(until.elementLocated(By.css(`[data-virtual-list="library"] [data-artifact-id="${artifactId}"]`)), 20000);
  await w.executeScript('window.scrollTo(0, 0)');
  await screenshot(w, 'library');
});

test('an install of an imported archive places its files; its uninstall removes exactly them; rolling that back brings them back', async () => {
  const archive = zip(home.root, 'plain.zip', { 'one.esp': 'one', 'sub/two.txt': 'two' });
  const before = tree(folder);
  await importArchive(w, game.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  await planMappedInstall(w, ['one.esp', 'sub/two.txt']);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), 30000);
  assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  const added = tree(folder).filter((p) => !before.includes(p));
  assert.deepEqual(added, ['Data/one.esp', 'Data/sub/two.txt']);

  await pressCss(w, '[data-installed] a');
  await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-install]')), 20000);
  assert.equal(await stable(async () => w.findElement(By.css('[data-install]')).getAttribute('data-status')), 'enabled');
  await pressCss(w, '[data-install] button[name="uninstall"]');
  await w.wait(until.elementLocated(By.css('[data-plan="uninstall"] [data-plan-entry]')), 20000);
  await approve(w, 'uninstall');
  assert.deepEqual(tree(folder), before, 'exactly the installed files are gone');

  await pressCss(w, '[data-change] button[name="rollbackChange"]');
  await w.wait(until.elementLocated(By.css('[data-rollback-done]')), 30000);
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/one.esp', 'Data/sub/two.txt']);
  await w.wait(until.elementLocated(By.css('[data-section="installs"] [data-install]')), 20000);
  await w.executeScript('window.scrollTo(0, 0)');
  await screenshot(w, 'game-installed');
});

test('installing into a game without an adapter says what the user can do, with the ways there', async () => {
  const bare = steamGame(home, { appId: '5152', installDir: 'BareGame', marker: 'bare.exe' });
  const unbound = await must(w, 'register_game', { directory: bare });
  assert.equal(unbound.adapterSlug, null);
  const archive = zip(home.root, 'bare.zip', { 'bare.esp': 'bare' });
  await importArchive(w, unbound.id, archive);
  await pressCss(w, 'button[name="installImport"]');
  const help = '[data-section="install-planner"] [data-no-adapter]';
  await w.wait(until.elementLocated(By.css(help)), 20000);
  const href = (css) => stable(async () => w.findElement(By.css(`${help} ${css}`)).getAttribute('href'));
  assert.match(await href('[data-no-adapter-catalog]'), /#\/catalog$/);
  assert.match(await href('[data-no-adapter-write]'), /#\/plugins$/);
  assert.ok(await w.findElement(By.css(`${help} button[name="askAgentAdapter"]`)));
  // Nothing to plan until an adapter is bound; the core's bare refusal is not the answer.
  assert.equal((await w.findElements(By.css('[data-section="install-planner"] button[name="planInstall"]'))).length, 0);
  assert.equal((await w.findElements(By.css('[data-section="install-planner"] [data-field-error]'))).length, 0);
  await screenshot(w, 'library-no-adapter');
  await pressCss(w, `${help} a[data-no-adapter-bind]`);
  await w.wait(until.elementLocated(By.css(`[data-page-root="game"][data-game-id="${unbound.id}"] button[name="tab-adapter"][aria-selected="true"]`)), 20000);
});
