// The download road in the real window, against the mod-site stand-in
// (tests/support/site_server.h as `site-stand-in`, TLS on 127.0.0.1): a
// search lists its hits with every site's status; a project's version is
// resolved and downloaded, its progress shown in the downloads panel while
// the user is on another page, to its completion; the archive is filed into
// the game's library with the served bytes. (Installing it is not the
// window's: the core refuses to plan an install of a library copy, and the
// page says so instead of offering one.) A keyed site's status leads to the
// settings, where its key is entered, and the site is searched with it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, closeWindow, findFiles, go, openWindow, pressCss, privateHome, screenshot, stable, startDriver, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { startSites } from './support/sites.mjs';

const web = 'modrinth.tvltest';
const payloadPath = '/files/lantern-paths.zip';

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
  await installAdapter(w, 'tvltestgame');
  game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });

  // The archive of the recorded project's version "Vv111111", from the
  // stand-in's web host, slowly enough for its progress to be seen.
  const src = join(home.root, 'lantern.src');
  mkdirSync(join(src, 'Lantern'), { recursive: true });
  writeFileSync(join(src, 'Lantern', 'lantern.esp'), 'plugin bytes\n'.repeat(20000));
  writeFileSync(join(src, 'Lantern', 'readme.txt'), 'Lights along every path.\n');
  archive = join(home.root, 'lantern-paths.zip');
  execFileSync('7zz', ['a', '-tzip', '-mx0', archive, '.'], { cwd: src, stdio: 'ignore' });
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

/** The game's library page with the hits of a search for "lantern". */
async function search() {
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(game.id)}'`);
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] input[name="searchQuery"]')), 20000);
  await stable(async () => w.findElement(By.css('input[name="searchQuery"]')).sendKeys('lantern'));
  await pressCss(w, 'button[name="searchMods"]');
  await w.wait(until.elementLocated(By.css('[data-source-status]')), 30000);
}

/** Starts the download of the resolved file; its task id. */
async function download() {
  await pressCss(w, '[data-resolution] button[name="downloadMod"]');
  const started = await w.wait(until.elementLocated(By.css('[data-download-started]')), 10000);
  return started.getAttribute('data-task-id');
}

test('a search lists the hits with each site\'s status; a resolved version downloads in the panel while the user is elsewhere', async () => {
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
  await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="AbCd1234"]')), 10000);

  await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  // Its declared dependency is checked against the game's installs before the download.
  await w.wait(until.elementLocated(By.css('[data-resolution] [data-dependency-checks] [data-project="DePn0001"][data-dependency-status="not_recorded"]')), 20000);
  const taskId = await download();
  const task = `[data-downloads-panel] [data-download-task][data-task-id="${taskId}"]`;

  // The user moves on; the panel follows the download on the other page.
  await go(w, 'settings');
  const seen = new Set();
  await waitFor(async () => {
    const text = await stable(async () => w.findElement(By.css(`${task} [data-download-progress]`)).getText());
    seen.add(text);
    return (await attr(task, 'data-state')) !== 'running' || seen.size >= 3;
  }, 60000, 'the download\'s progress on another page');
  await go(w, 'library');
  await waitFor(async () => (await attr(task, 'data-state')) !== 'running', 60000, 'the end of the download');
  assert.equal(await attr(task, 'data-state'), 'completed', await stable(async () => w.findElement(By.css(task)).getText()));
  assert.ok(seen.size >= 2, `progress was shown while it ran: ${[...seen].join(' | ')}`);
  assert.match(await stable(async () => w.findElement(By.css(`${task} [data-download-progress]`)).getText()), /100%/);
  await screenshot(w, 'download-road');

  // The archive is filed into the game's library with the served bytes,
  // and the library lists it once the download ends.
  await w.wait(until.elementLocated(By.css('[data-virtual-list="library"] [data-library-entry]')), 20000);
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const filed = await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip');
  assert.equal(filed.length, 1, JSON.stringify(filed));
  assert.deepEqual(readFileSync(filed[0]), readFileSync(archive));
  assert.ok((await sites.requests(web)).includes(payloadPath));
  const [entry] = await must(w, 'list_mod_library', { gameId: game.id });
  assert.equal(entry.versionId, 'Vv111111');
  await w.wait(until.elementLocated(By.css(`[data-virtual-list="library"] [data-artifact-id="${entry.artifactId}"]`)), 10000);

  // Its record moved with it: the core installs no library copy through
  // plan_install, so the page offers no install of the download and says
  // where it is; the game folder is as it was.
  await w.wait(until.elementLocated(By.css(`[data-section="downloads"] [data-completed-download][data-task-id="${taskId}"] [data-filed]`)), 10000);
  assert.equal((await w.findElements(By.css('[data-section="downloads"] button[name="installRecorded"]'))).length, 0);
  await pressCss(w, `[data-virtual-list="library"] [data-row]:has([data-artifact-id="${entry.artifactId}"]) button[name="installEntry"]`);
  await w.wait(until.elementLocated(By.css('[data-section="library"] [data-no-install-source]')), 10000);
  assert.equal((await w.findElements(By.css('[data-section="install-planner"]'))).length, 0);
  assert.deepEqual(readdirSync(join(folder, 'Data')), ['base.dat']);
});

test('a keyed site\'s status links to the settings, where its key is entered, shown only as set, and the site is searched', async () => {
  await search();
  const r7q = '[data-source-status][data-source="r7q"]';
  await w.wait(until.elementLocated(By.css(`${r7q}[data-state="missing_key"]`)), 10000);
  assert.equal((await sites.requests('r7q.tvltest')).length, 0, 'no request without a key');
  await pressCss(w, `${r7q} a[data-site-key-link]`);
  const keyRow = '[data-section="source-keys"] [data-site-key="r7q"]';
  await w.wait(until.elementLocated(By.css(`${keyRow}[data-key-state="unset"]`)), 20000);
  // The link brought the section into view.
  const inView = await w.executeScript(
    "const r = document.querySelector('[data-section=\"source-keys\"]').getBoundingClientRect(); return r.top >= 0 && r.top < window.innerHeight");
  assert.equal(inView, true);
  const key = 'r7q-test-key-0042';
  await stable(async () => w.findElement(By.css(`${keyRow} input[name="siteKey-r7q"]`)).sendKeys(key));
  await pressCss(w, `${keyRow} button[name="saveSiteKey-r7q"]`);
  await w.wait(until.elementLocated(By.css(`${keyRow}[data-key-state="set"] [data-key-saved]`)), 20000);
  // Written once and never shown: the field is empty and no text of the page holds it.
  assert.equal(await stable(async () => w.findElement(By.css(`${keyRow} input[name="siteKey-r7q"]`)).getAttribute('value')), '');
  assert.equal((await w.executeScript('return document.body.innerText')).includes(key), false);
  assert.equal(await stable(async () => w.findElement(By.css('[data-site-key="curseforge"]')).getAttribute('data-key-state')), 'unset');
  // Telling the key's state asked the site nothing.
  assert.equal((await sites.requests('r7q.tvltest')).length, 0);
  await screenshot(w, 'settings-site-keys');

  await search();
  await w.wait(until.elementLocated(By.css(`${r7q}:not([data-state="missing_key"])`)), 20000);
  assert.ok((await sites.requests('r7q.tvltest')).some((p) => p.startsWith('/api/v3/mods')), 'the site was asked');
  await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="9001"]')), 20000);
  await screenshot(w, 'find-sites');
});

test('a download cancelled in the panel ends as cancelled and files nothing', async () => {
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const filedBefore = (await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip')).length;
  await search();
  await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
  await pressCss(w, '[data-version][data-version-id="Vv111111"] button[name="resolveVersion"]');
  const task = `[data-downloads-panel] [data-download-task][data-task-id="${await download()}"]`;
  await pressCss(w, `${task} button[name="cancelDownload"]`);
  await waitFor(async () => (await attr(task, 'data-state')) !== 'running', 60000, 'the end of the cancelled download');
  assert.equal(await attr(task, 'data-state'), 'cancelled', await stable(async () => w.findElement(By.css(task)).getText()));
  assert.equal((await findFiles(join(dataRoot, 'Mods'), 'lantern-paths.zip')).length, filedBefore);
  assert.equal((await must(w, 'list_mod_library', { gameId: game.id })).length, filedBefore);
});
