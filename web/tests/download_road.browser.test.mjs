// The road of one install in the real window, against the mod-site stand-in
// (tests/support/site_server.h as `site-stand-in`, TLS on 127.0.0.1): a
// search lists its hits with every site's status; a project's version is
// resolved and downloaded, its progress shown in the downloads panel while
// the user is on another page, to its completion; the archive is filed into
// the game's library with the served bytes, and the panel's Install opens
// its install there. Installed by the adapter's mod type after a reviewed
// plan, it is enabled on the game's page; its uninstall moves exactly its
// files to the trash and rolling that back brings them again. An imported
// archive is installed after it was filed, a FOMOD archive with the option
// chosen on the page, and what the core refuses is said where the user
// pressed.
// A keyed site's status leads to the settings, where its key is entered,
// and the site is searched with it. After a restart the panel's Install of
// a finished download opens it on its own game's library only, where an
// adapter with only a manual rule installs the files chosen from its list.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, controlsCovered, findFiles, go, openWindow, pressCss, privateHome, screenshot, stable, startDriver, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, setAdapterVersion, steamGame } from './support/games_world.mjs';
import webdriver from 'selenium-webdriver';
import { approve, importArchive, tree, zip } from './support/library.mjs';
import { startSites } from './support/sites.mjs';

const web = 'modrinth.tvltest';
const payloadPath = '/files/lantern-paths.zip';
const pluginBytes = 'plugin bytes\n'.repeat(20000);

// The installer of the FOMOD archive: a required plugin and one texture of two.
const fomodConfig = `<config>
  <moduleName>Tvl Texture Choice</moduleName>
  <requiredInstallFiles><file source="Core/core.esp" destination="core.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Look"><optionalFileGroups order="Explicit">
    <group name="Texture" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Dark"><description>Dark stones</description><files><file source="Dark/stone.dds" destination="textures/stone.dds"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
      <plugin name="Light"><description>Light stones</description><files><file source="Light/stone.dds" destination="textures/stone.dds"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>`;

// An installer whose own selection is safe: a required plugin and a group that installs all.
const safeConfig = `<config>
  <moduleName>Tvl Banner</moduleName>
  <requiredInstallFiles><file source="Banner/banner.esp" destination="banner.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Base"><optionalFileGroups order="Explicit">
    <group name="Flags" type="SelectAll"><plugins order="Explicit">
      <plugin name="Flag"><files><file source="Banner/flag.dds" destination="textures/flag.dds"/></files></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>`;

let sites;
let home;
let driver;
let w;
let game;
let folder;
let archive;
before(async () => {
  sites = await startSites([web]);
  home = privateHome();
  Object.assign(home.env, sites.env);
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
  folder = steamGame(home, { appId: '5252', installDir: 'DownloadGame' });
  // Archives that carry a "Data" folder go into the game's Data folder; a
  // FOMOD installer's files too.
  await installAdapter(w, 'tvltestgame', {
    modTypes: [{ id: 'fomod', name: 'FOMOD installer', root: 'data', extensions: ['esp', 'dds'], notes: '' }],
    archiveRules: [
      { modType: 'data', layout: 'strip_prefix', sourcePrefix: 'Data', requiredFiles: [], notes: '' },
      { modType: 'fomod', layout: 'manual', requiredFiles: [], notes: '' },
    ],
  });
  game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });

  // The archive of the recorded project's version "Vv111111", from the
  // stand-in's web host, slowly enough for its progress to be seen.
  archive = zip(home.root, 'lantern-paths.zip', { 'Data/lantern.esp': pluginBytes, 'readme.txt': 'Lights along every path.\n' }, ['-mx0']);
  await sites.file(payloadPath, archive, { pieces: 16, gapMs: 250, contentType: 'application/zip' });
  const size = readFileSync(archive).length;
  await sites.text(
    '/v2/version/Vv111111',
    JSON.stringify({
      id: 'Vv111111',
      project_id: 'AbCd1234',
      name: 'Lantern Paths 1.2.0',
      version_number: '1.2.0',
      version_type: 'release',
      date_published: '2024-05-01T10:00:00Z',
      game_versions: ['1.20.1'],
      loaders: ['fabric'],
      files: [{ hashes: {}, url: `${sites.origins[web]}${payloadPath}`, filename: 'lantern-paths.zip', primary: true, size }],
      dependencies: [{ version_id: null, project_id: 'DePn0001', file_name: null, dependency_type: 'required' }],
    }),
  );
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  await sites?.stop();
  home?.remove();
});

const attr = (css, name) => stable(async () => w.findElement(By.css(css)).getAttribute(name));
const text = (css) => stable(async () => w.findElement(By.css(css)).getText());
const planner = (artifactId) => `[data-section="install-planner"][data-artifact-id="${artifactId}"]`;

/** The game's library page with the hits of a search for "lantern". */
async function search(gameId = game.id) {
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(gameId)}'`);
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] input[name="searchQuery"]')), HANG);
  await stable(async () => w.findElement(By.css('input[name="searchQuery"]')).sendKeys('lantern'));
  await pressCss(w, 'button[name="searchMods"]');
  await w.wait(until.elementLocated(By.css('[data-source-status]')), HANG);
}

/** Starts the download of the resolved file; its task id. */
async function download() {
  await pressCss(w, '[data-resolution] button[name="downloadMod"]');
  const started = await w.wait(until.elementLocated(By.css('[data-download-started]')), HANG);
  return started.getAttribute('data-task-id');
}

/** Imports a local archive on the library page and files it; its library entry's id. */
async function importAndFile(path) {
  await importArchive(w, game.id, path);
  await pressCss(w, 'button[name="fileImport"]');
  const filed = await w.wait(until.elementLocated(By.css('[data-imported]')), HANG);
  return filed.getAttribute('data-artifact-id');
}

/** Opens the install of a filed import, waits for the adapter's mod types and chooses one. */
async function openInstall(artifactId, modType) {
  await pressCss(w, '[data-imported] button[name="installFiled"]');
  const select = `${planner(artifactId)} select[name="modType"]`;
  await w.wait(until.elementLocated(By.css(`${select} option[value="${modType}"]`)), HANG);
  await stable(async () => w.findElement(By.css(`${select} option[value="${modType}"]`)).click());
}

test('a mod found on the sites is downloaded on another page, installed from the library by the adapter, uninstalled to the trash and brought back', async () => {
  await search();
  const statuses = await stable(async () =>
    Promise.all(
      (await w.findElements(By.css('[data-source-status]'))).map(async (s) => [await s.getAttribute('data-source'), await s.getAttribute('data-state')]),
    ),
  );
  const bySite = Object.fromEntries(statuses);
  // Every built-in site answers with its own status; a site that cannot
  // search (no key) does not fail the others.
  assert.deepEqual(Object.keys(bySite).sort(), ['curseforge', 'modrinth', 'nexus', 'r7q', 'thunderstore'], JSON.stringify(statuses));
  assert.equal(bySite.modrinth, 'available', JSON.stringify(statuses));
  assert.equal(bySite.curseforge, 'missing_key', JSON.stringify(statuses));
  await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="AbCd1234"]')), HANG);

  await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  // Its declared dependency is checked against the game's installs before the download.
  await w.wait(until.elementLocated(By.css('[data-resolution] [data-dependency-checks] [data-project="DePn0001"][data-dependency-status="not_recorded"]')), HANG);
  const taskId = await download();
  const task = `[data-downloads-panel] [data-download-task][data-task-id="${taskId}"]`;

  // The user moves on; the panel follows the download on the other page.
  await go(w, 'settings');
  const seen = new Set();
  await waitFor(async () => {
    seen.add(await text(`${task} [data-download-progress]`));
    return (await attr(task, 'data-state')) !== 'running' || seen.size >= 3;
  }, HANG, 'the download\'s progress on another page');
  await waitFor(async () => (await attr(task, 'data-state')) !== 'running', HANG, 'the end of the download');
  assert.equal(await attr(task, 'data-state'), 'completed', await text(task));
  assert.ok(seen.size >= 2, `progress was shown while it ran: ${[...seen].join(' | ')}`);
  assert.match(await text(`${task} [data-download-progress]`), /100%/);
  // Its phase reads as a word of the window, and the finished download
  // names its version once, though the site's name already carries it.
  // It is listed once: as this window's task, not again among the
  // recorded downloads.
  assert.equal(await attr(`${task} [data-download-phase]`, 'data-phase'), 'completed');
  assert.notEqual(await text(`${task} [data-download-phase]`), 'completed');
  assert.doesNotMatch(await text(task), /1\.2\.0 1\.2\.0/);
  assert.equal((await w.findElements(By.css('[data-downloads-panel] [data-finished-download]'))).length, 0);
  assert.equal((await w.findElements(By.css('[data-downloads-panel] [data-finished-heading]'))).length, 0, 'no heading over nothing');
  await screenshot(w, 'download-road');
  // With its finished download the panel stays docked beside the page.
  const original = await w.manage().window().getRect();
  try {
    for (const size of [{ width: 1024, height: 680 }, { width: 1440, height: 920 }]) {
      await w.manage().window().setRect(size);
      assert.deepEqual(await controlsCovered(w, '[data-downloads-panel]'), [], `${size.width}×${size.height}`);
    }
  } finally {
    await w.manage().window().setRect(original);
  }

  // The archive is filed into the game's library with the served bytes.
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const filed = await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip');
  assert.equal(filed.length, 1, JSON.stringify(filed));
  assert.deepEqual(readFileSync(filed[0]), readFileSync(archive));
  assert.ok((await sites.requests(web)).includes(payloadPath));
  const [entry] = await must(w, 'list_mod_library', { gameId: game.id });
  assert.equal(entry.versionId, 'Vv111111');

  // The panel's Install, still on the settings page, opens the install of
  // that library entry on the library page.
  const before = tree(folder);
  await pressCss(w, `${task} button[name="installDownload"]`);
  await w.wait(until.elementLocated(By.css(`[data-page-root="library"] ${planner(entry.artifactId)}`)), HANG);
  await w.wait(until.elementLocated(By.css(`[data-virtual-list="library"] [data-artifact-id="${entry.artifactId}"]`)), HANG);
  await w.wait(until.elementLocated(By.css(`${planner(entry.artifactId)} select[name="modType"] option[value="data"]`)), HANG);
  await pressCss(w, `${planner(entry.artifactId)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets, [join(folder, 'Data', 'lantern.esp')]);
  assert.match(await text(planner(entry.artifactId)), /readme\.txt/, 'the readme left out is shown');
  assert.ok((await w.findElements(By.css('[data-plan="install"] [data-plan-warnings] li'))).length >= 1);
  await pressCss(w, '[data-downloads-panel] button[name="closeDownloads"]');
  await w.executeScript("document.querySelector('[data-plan=\"install\"]').scrollIntoView({ block: 'end' })");
  await screenshot(w, 'library-install');
  assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/lantern.esp']);
  assert.equal(readFileSync(join(folder, 'Data', 'lantern.esp'), 'utf8'), pluginBytes, 'the served bytes');

  // The game's page lists it as enabled; its uninstall moves exactly its file to the trash.
  await pressCss(w, `${planner(entry.artifactId)} [data-installed] a`);
  const install = '[data-section="installs"] [data-install]';
  await w.wait(until.elementLocated(By.css(install)), HANG);
  assert.equal(await attr(install, 'data-status'), 'enabled');
  // Shown in the window's language, not as the core's code word.
  const lang = await w.executeScript('return document.documentElement.lang');
  const messages = JSON.parse(readFileSync(new URL(`../src/i18n/messages/${lang}.json`, import.meta.url), 'utf8'));
  assert.equal(await text(`${install} [data-install-status]`), messages['installs.state.enabled']);
  const trashBefore = (await must(w, 'list_trash', { includeRestored: true })).map((i) => i.id);
  await pressCss(w, `${install} button[name="uninstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="uninstall"] [data-plan-entry]')), HANG);
  const uninstallPlan = await attr('[data-plan="uninstall"]', 'data-plan-id');
  await approve(w, 'uninstall');
  assert.deepEqual(tree(folder), before, 'exactly the installed file is gone');
  const trashed = (await must(w, 'list_trash', { includeRestored: true })).filter((i) => !trashBefore.includes(i.id));
  assert.deepEqual(trashed.map((i) => i.original_path), [join(folder, 'Data', 'lantern.esp')]);
  assert.equal(readFileSync(trashed[0].trash_path, 'utf8'), pluginBytes);
  // The row stays, uninstalled, and offers no second uninstall.
  await waitFor(async () => (await attr(install, 'data-status')) === 'uninstalled', HANG, 'the install uninstalled');
  assert.equal(await text(`${install} [data-install-status]`), messages['installs.state.uninstalled']);
  assert.equal((await w.findElements(By.css(`${install} button[name="uninstall"]`))).length, 0);

  // Rolling the uninstall back brings the file again, and the install is enabled.
  await pressCss(w, `[data-change][data-transaction-id="${uninstallPlan}"] button[name="rollbackChange"]`);
  await w.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/lantern.esp']);
  assert.equal(readFileSync(join(folder, 'Data', 'lantern.esp'), 'utf8'), pluginBytes);
  await waitFor(async () => (await attr(install, 'data-status')) === 'enabled', HANG, 'the install enabled again');
  await w.wait(until.elementLocated(By.css(`${install} button[name="uninstall"]`)), HANG);
});

test('an imported archive is installed from the library after it was filed', async () => {
  const torch = await importAndFile(zip(home.root, 'torch.zip', { 'Data/torch.esp': 'torch plugin\n', 'readme.txt': 'A torch.\n' }));
  const before = tree(folder);
  await openInstall(torch, 'data');
  await pressCss(w, `${planner(torch)} button[name="planInstall"]`);
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/torch.esp']);
  assert.equal(readFileSync(join(folder, 'Data', 'torch.esp'), 'utf8'), 'torch plugin\n');
});

test('a FOMOD archive is installed with the option chosen on the page', async () => {
  const choice = await importAndFile(
    zip(home.root, 'stones.zip', {
      'fomod/ModuleConfig.xml': fomodConfig,
      'Core/core.esp': 'core',
      'Dark/stone.dds': 'dark stone',
      'Light/stone.dds': 'light stone',
    }),
  );
  const before = tree(folder);
  await openInstall(choice, 'data');
  // By the archive rules the installer's archive matches nothing: the page says so, in words.
  await pressCss(w, `${planner(choice)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css(`${planner(choice)} [data-no-rule]`)), HANG);
  assert.equal((await w.findElements(By.css('[data-plan="install"]'))).length, 0);
  // The installer asks for one texture: nothing can be planned until one is chosen.
  await pressCss(w, `${planner(choice)} button[name="readFomod"]`);
  const option = (name) => `${planner(choice)} [data-fomod-choices] input[data-group="Texture"][data-option="${name}"]`;
  await w.wait(until.elementLocated(By.css(option('Light'))), HANG);
  assert.equal(await attr(`${planner(choice)} [data-fomod-choices]`, 'data-automatic'), 'requires_user');
  assert.equal(await attr(`${planner(choice)} select[name="modType"]`, 'value'), 'fomod');
  assert.equal(await attr(`${planner(choice)} button[name="planInstall"]`, 'disabled'), 'true');
  await pressCss(w, option('Light'));
  await w.executeScript(`document.querySelector('${planner(choice)} [data-fomod-choices]').scrollIntoView({ block: 'center' })`);
  await screenshot(w, 'library-fomod');
  await pressCss(w, `${planner(choice)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  assert.deepEqual(tree(folder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !before.includes(p)), ['Data/core.esp', 'Data/textures/stone.dds']);
  assert.equal(readFileSync(join(folder, 'Data', 'textures', 'stone.dds'), 'utf8'), 'light stone', 'the chosen option\'s file');

  // An installer whose selection needs no decision is left to the core's own selection.
  const banner = await importAndFile(zip(home.root, 'banner.zip', { 'fomod/ModuleConfig.xml': safeConfig, 'Banner/banner.esp': 'banner', 'Banner/flag.dds': 'flag' }));
  const beforeBanner = tree(folder);
  await openInstall(banner, 'data');
  await pressCss(w, `${planner(banner)} button[name="readFomod"]`);
  await w.wait(until.elementLocated(By.css(`${planner(banner)} [data-fomod-choices][data-automatic="safe"]`)), HANG);
  await pressCss(w, `${planner(banner)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  assert.match(await text('[data-plan="install"] [data-plan-warnings]'), /File mappings were generated from the verified FOMOD configuration/);
  await approve(w, 'install');
  assert.deepEqual(tree(folder).filter((p) => !beforeBanner.includes(p)), ['Data/banner.esp', 'Data/textures/flag.dds']);
});

test('what the core refuses is said where the user pressed, and the game is left as it was', async () => {
  const loose = await importAndFile(zip(home.root, 'loose.zip', { 'loose.esp': 'loose', 'More/other.esp': 'other' }));
  const before = tree(folder);
  await openInstall(loose, 'data');
  // No installer in it.
  await pressCss(w, `${planner(loose)} button[name="readFomod"]`);
  await w.wait(until.elementLocated(By.css(`${planner(loose)} [data-field-error]`)), HANG);
  assert.match(await text(`${planner(loose)} [data-field-error]`), /^The archive has no FOMOD installer \(fomod\/ModuleConfig\.xml\)\./);
  // No rule of the adapter fits it.
  await pressCss(w, `${planner(loose)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css(`${planner(loose)} [data-no-rule]`)), HANG);
  assert.equal((await w.findElements(By.css('[data-plan="install"]'))).length, 0);

  // The adapter updated between planning and applying: the apply is
  // refused with the core's text, no file changes, nothing stays planned.
  const late = await importAndFile(zip(home.root, 'late.zip', { 'Data/late.esp': 'late' }));
  await openInstall(late, 'data');
  await pressCss(w, `${planner(late)} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const installId = (await must(w, 'list_installs', { gameId: game.id })).find((i) => i.status === 'planned')?.id;
  assert.ok(installId, 'the plan is recorded as planned');
  await setAdapterVersion(w, 'tvltestgame', '1.0.1');
  try {
    await pressCss(w, '[data-plan="install"] button[name="approvePlan"]');
    await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-field-error]')), HANG);
    // In the window's language, under the refusal's own key.
    const lang = await w.executeScript('return document.documentElement.lang');
    const catalog = JSON.parse(readFileSync(new URL('../../src/base/error/catalog.json', import.meta.url), 'utf8'));
    assert.equal(await text('[data-plan="install"] [data-field-error]'), catalog['install.root_changed'][lang]);
  } finally {
    await setAdapterVersion(w, 'tvltestgame', '1.0.0');
  }
  assert.deepEqual(tree(folder), before);
  // A plan that can never apply does not stay planned: the user plans again.
  const refused = (await must(w, 'list_installs', { gameId: game.id })).find((i) => i.id === installId);
  assert.notEqual(refused?.status ?? 'gone', 'planned', JSON.stringify(refused));
});

test('a keyed site\'s status links to the settings, where its key is entered, shown only as set, and the site is searched', async () => {
  await search();
  const r7q = '[data-source-status][data-source="r7q"]';
  await w.wait(until.elementLocated(By.css(`${r7q}[data-state="missing_key"]`)), HANG);
  assert.equal((await sites.requests('r7q.tvltest')).length, 0, 'no request without a key');
  await pressCss(w, `${r7q} a[data-site-key-link]`);
  const keyRow = '[data-section="source-keys"] [data-site-key="r7q"]';
  await w.wait(until.elementLocated(By.css(`${keyRow}[data-key-state="unset"]`)), HANG);
  // The link brought the section into view.
  const inView = await w.executeScript(
    "const r = document.querySelector('[data-section=\"source-keys\"]').getBoundingClientRect(); return r.top >= 0 && r.top < window.innerHeight");
  assert.equal(inView, true);
  const key = 'r7q-test-key-0042';
  await stable(async () => w.findElement(By.css(`${keyRow} input[name="siteKey-r7q"]`)).sendKeys(key));
  await pressCss(w, `${keyRow} button[name="saveSiteKey-r7q"]`);
  await w.wait(until.elementLocated(By.css(`${keyRow}[data-key-state="set"] [data-key-saved]`)), HANG);
  // Written once and never shown: the field is empty and no text of the page holds it.
  assert.equal(await stable(async () => w.findElement(By.css(`${keyRow} input[name="siteKey-r7q"]`)).getAttribute('value')), '');
  assert.equal((await w.executeScript('return document.body.innerText')).includes(key), false);
  assert.equal(await stable(async () => w.findElement(By.css('[data-site-key="curseforge"]')).getAttribute('data-key-state')), 'unset');
  // Telling the key's state asked the site nothing.
  assert.equal((await sites.requests('r7q.tvltest')).length, 0);
  await screenshot(w, 'settings-site-keys');

  await search();
  await w.wait(until.elementLocated(By.css(`${r7q}:not([data-state="missing_key"])`)), HANG);
  assert.ok((await sites.requests('r7q.tvltest')).some((p) => p.startsWith('/api/v3/mods')), 'the site was asked');
  await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="9001"]')), HANG);
  await screenshot(w, 'find-sites');
});

test('a download cancelled in the panel ends as cancelled and files nothing', async () => {
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const filedBefore = (await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip')).length;
  const listedBefore = (await must(w, 'list_mod_library', { gameId: game.id })).length;
  await search();
  await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  const task = `[data-downloads-panel] [data-download-task][data-task-id="${await download()}"]`;
  await pressCss(w, `${task} button[name="cancelDownload"]`);
  await waitFor(async () => (await attr(task, 'data-state')) !== 'running', HANG, 'the end of the cancelled download');
  assert.equal(await attr(task, 'data-state'), 'cancelled', await text(task));
  assert.equal((await w.findElements(By.css(`${task} button[name="installDownload"]`))).length, 0);
  assert.equal((await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip')).length, filedBefore);
  assert.equal((await must(w, 'list_mod_library', { gameId: game.id })).length, listedBefore);
});

test('after a restart the panel installs a finished download, by the files chosen, into its own game only', async () => {
  // A second game, whose adapter has only a manual rule for its data files.
  const manualFolder = steamGame(home, { appId: '5253', name: 'Manual Game', installDir: 'ManualGame', marker: 'tvlmanualgame.exe' });
  await installAdapter(w, 'tvlmanualgame');
  const manual = await must(w, 'register_game', { directory: manualFolder, adapterSlug: 'tvlmanualgame' });
  await search(manual.id);
  await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  const task = `[data-downloads-panel] [data-download-task][data-task-id="${await download()}"]`;
  await waitFor(async () => (await attr(task, 'data-state')) !== 'running', HANG, 'the end of the download');
  assert.equal(await attr(task, 'data-state'), 'completed', await text(task));
  const [entry] = await must(w, 'list_mod_library', { gameId: manual.id });
  assert.ok(entry, 'filed into the second game\'s library');
  const recorded = () =>
    stable(async () => Promise.all((await w.findElements(By.css('[data-section="downloads"] [data-recorded-download]'))).map((r) => r.getAttribute('data-artifact-id'))));
  // Listed once on its game's library page, the task of this window and its record alike.
  await w.wait(until.elementLocated(By.css(`[data-section="downloads"] [data-recorded-download][data-artifact-id="${entry.artifactId}"]`)), HANG);
  assert.deepEqual(await recorded(), [entry.artifactId]);
  // In the panel, too, once.
  assert.equal((await w.findElements(By.css(`[data-downloads-panel] [data-finished-download][data-artifact-id="${entry.artifactId}"]`))).length, 0);

  // The window ends and starts again on the same home.
  await closeWindow(w);
  w = await openWindow(driver.url);
  await waitReady(w);
  // The first game's library lists its own download, not the second game's.
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(game.id)}'`);
  await w.wait(until.elementLocated(By.css('[data-section="downloads"] [data-recorded-download]')), HANG);
  const firstGame = await recorded();
  assert.equal(firstGame.length, new Set(firstGame).size, 'each once');
  assert.ok(!firstGame.includes(entry.artifactId), JSON.stringify(firstGame));

  // The panel lists the finished download with its Install, which opens it on its game's library page.
  await pressCss(w, 'button[name="toggleDownloads"]');
  const row = `[data-downloads-panel] [data-finished-download][data-artifact-id="${entry.artifactId}"]`;
  await w.wait(until.elementLocated(By.css(`${row} button[name="installRecorded"]`)), HANG);
  await screenshot(w, 'downloads-after-restart');
  await pressCss(w, `${row} button[name="installRecorded"]`);
  const planner = `[data-page-root="library"] [data-section="install-planner"][data-artifact-id="${entry.artifactId}"]`;
  await w.wait(until.elementLocated(By.css(`${planner} select[name="modType"] option[value="data"]`)), HANG);
  assert.equal(await w.executeScript('return location.hash'), `#/library/${manual.id}`);
  // Opened from the panel, the select names the game the install goes into.
  assert.equal(await w.findElement(By.css('select[name="libraryGame"]')).getAttribute('value'), manual.id);
  await pressCss(w, '[data-downloads-panel] button[name="closeDownloads"]');

  // Only a manual rule: the user chooses the archive's files.
  const before = tree(manualFolder);
  await pressCss(w, `${planner} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css(`${planner} [data-no-rule]`)), HANG);
  const member = `${planner} [data-member-chooser] input[name="member"][data-member-path="Data/lantern.esp"]`;
  await w.wait(until.elementLocated(By.css(member)), HANG);
  await pressCss(w, member);
  await stable(async () => {
    const input = await w.findElement(By.css(`${planner} input[name="memberDestination"][data-member-path="Data/lantern.esp"]`));
    await input.clear();
    await input.sendKeys('lantern.esp', webdriver.Key.TAB);
  });
  await pressCss(w, `${planner} button[name="planInstall"]`);
  await w.wait(until.elementLocated(By.css('[data-plan="install"] [data-plan-entry]')), HANG);
  const targets = await stable(async () => Promise.all((await w.findElements(By.css('[data-plan="install"] [data-plan-target]'))).map((t) => t.getText())));
  assert.deepEqual(targets, [join(manualFolder, 'Data', 'lantern.esp')]);
  assert.deepEqual(tree(manualFolder), before, 'nothing is placed before approval');
  await approve(w, 'install');
  assert.deepEqual(tree(manualFolder).filter((p) => !before.includes(p)), ['Data/lantern.esp']);
  assert.equal(readFileSync(join(manualFolder, 'Data', 'lantern.esp'), 'utf8'), pluginBytes, 'the served bytes');
  assert.equal((await call(w, 'list_installs', { gameId: game.id })).value.some((i) => i.metadata.libraryEntryId === entry.artifactId), false);
});
