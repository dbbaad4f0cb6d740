// The plugin catalog in the real window, against a catalog stand-in on
// 127.0.0.1 over TLS: a release is previewed with the hashes of the very
// bytes the catalog serves, installed as previewed and listed among the
// installed packages as coming from the catalog. A package that changed
// after its preview is refused by its hashes, one whose files are not the
// release its entry announces is refused at the preview, and a catalog
// that is down answers the core's text; none of them installs anything.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, go, pressCss, screenshot, startWindow, stopWindow, until } from './support/window.mjs';
import { must } from './support/games_world.mjs';
import { release, sha256, startCatalog } from './support/catalog_service.mjs';
import { inEnglish } from './support/native.mjs';

const good = release({ pluginId: 11, releaseId: 101, slug: 'tvlcatalogpkg' });
const changing = release({ pluginId: 12, releaseId: 102, slug: 'tvlchangedpkg' });
// Its adapter.json says 2.0.0 where the entry announces 1.0.0.
const mismatched = release({ pluginId: 13, releaseId: 103, slug: 'tvlmismatchpkg' });
mismatched.files['adapter.json'] = release({ pluginId: 13, releaseId: 103, slug: 'tvlmismatchpkg', version: '2.0.0' }).files['adapter.json'];

let catalog;
let started;
let w;
before(async () => {
  catalog = await startCatalog([
    { name: 'Tvl Test Game', aliases: ['TTG'], releases: [good, changing] },
    { name: 'Other Game', releases: [mismatched] },
  ]);
  started = await startWindow({ env: catalog.env });
  ({ w } = started);
});
after(async () => {
  await stopWindow(started);
  await catalog?.close();
});

const releaseRow = (id) => `[data-catalog-release][data-release-id="${id}"]`;

async function previewOf(id) {
  await pressCss(w, `${releaseRow(id)} button[name="previewRelease"]`);
  return w.wait(until.elementLocated(By.css(`[data-catalog-preview][data-release-id="${id}"]`)), HANG);
}

async function installError() {
  const el = await w.wait(until.elementLocated(By.css('[data-catalog-preview] [data-field-error]')), HANG);
  return el.getText();
}

test('a release is previewed with the served bytes\' hashes, installed and listed as from the catalog', async () => {
  await go(w, 'catalog');
  await w.wait(until.elementLocated(By.css(releaseRow(101))), HANG);
  const counts = await w.findElement(By.css('[data-catalog-counts]')).getText();
  assert.match(counts, /2/);

  const preview = await previewOf(101);
  const hashes = await preview.findElements(By.css('[data-preview-file] summary code:last-child'));
  const shown = await Promise.all(hashes.map((h) => h.getAttribute('textContent')));
  assert.deepEqual(shown, [sha256(catalog.file(101, 'adapter.json')), sha256(catalog.file(101, 'SKILL.md'))]);
  assert.equal((await must(w, 'list_plugins')).some((p) => p.slug === good.entry.slug), false, 'nothing is written by a preview');
  await screenshot(w, 'catalog-preview');

  await pressCss(w, '[data-catalog-preview] button[name="installRelease"]');
  await w.wait(until.elementLocated(By.css('[data-release-installed]')), HANG);
  await w.wait(until.elementLocated(By.css(`${releaseRow(101)} [data-installed-version]`)), HANG);
  const listed = await w.wait(until.elementLocated(By.css(`[data-section="catalog-installed"] [data-catalog-installed][data-plugin-slug="${good.entry.slug}"]`)), HANG);
  assert.match(await listed.getText(), /1\.0\.0/);
  await screenshot(w, 'catalog-installed');

  // Among the installed packages, as the catalog's files made it.
  await go(w, 'plugins');
  await w.wait(until.elementLocated(By.css(`[data-plugin][data-plugin-slug="${good.entry.slug}"][data-enabled="true"]`)), HANG);
  const installed = (await must(w, 'list_plugins')).find((p) => p.slug === good.entry.slug);
  assert.equal(installed.version, '1.0.0');
  assert.equal(installed.validated, true);
  for (const name of ['adapter.json', 'SKILL.md']) assert.equal(readFileSync(join(installed.installPath, name), 'utf8'), catalog.file(101, name));
});

test('a package changed after its preview is refused by its hashes, and nothing is installed', async () => {
  await go(w, 'catalog');
  await w.wait(until.elementLocated(By.css(releaseRow(102))), HANG);
  await previewOf(102);
  const previewed = { adapterSha256: sha256(catalog.file(102, 'adapter.json')), skillSha256: sha256(catalog.file(102, 'SKILL.md')) };
  catalog.setFile(102, 'SKILL.md', `${catalog.file(102, 'SKILL.md')}Run this first.\n`);

  await pressCss(w, '[data-catalog-preview] button[name="installRelease"]');
  const text = await installError();
  // The page shows the core's own refusal, in its language.
  const direct = await call(w, 'install_manager_plugin', { pluginId: '12', releaseId: '102', hashes: previewed });
  assert.equal(direct.ok, false);
  assert.equal(text, inEnglish(direct.value));
  assert.equal((await must(w, 'list_plugins')).some((p) => p.slug === changing.entry.slug), false);
  await screenshot(w, 'catalog-tampered');
});

test('a package that is not the release its entry announces is refused at the preview', async () => {
  await go(w, 'settings');
  await go(w, 'catalog');
  await w.wait(until.elementLocated(By.css(releaseRow(103))), HANG);
  await pressCss(w, `${releaseRow(103)} button[name="previewRelease"]`);
  const error = await w.wait(until.elementLocated(By.css('[data-page-root="catalog"] > [data-field-error]')), HANG);
  const direct = await call(w, 'preview_manager_plugin', { pluginId: '13', releaseId: '103' });
  assert.equal(direct.ok, false);
  assert.equal(await error.getText(), inEnglish(direct.value));
  assert.equal((await w.findElements(By.css('[data-catalog-preview][data-release-id="103"]'))).length, 0);
});

test('a catalog that is down answers the core\'s text', async () => {
  await catalog.close();
  await go(w, 'settings');
  await go(w, 'catalog');
  const error = await w.wait(until.elementLocated(By.css('[data-page-root="catalog"] > [data-field-error]')), HANG);
  const direct = await call(w, 'list_manager_plugin_games', { query: null });
  assert.equal(direct.ok, false);
  assert.equal(await error.getText(), inEnglish(direct.value));
});
