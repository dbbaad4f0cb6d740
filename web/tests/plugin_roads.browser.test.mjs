// The plugins page in the real window: a draft written in the page shows
// its validation problems as data, a corrected draft installs through a
// reviewed plan and is listed among the installed packages; disabling it
// is shown at once, and removing it is undone by rolling back its receipt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, HANG, go, pressCss, screenshot, startWindow, stopWindow, until } from './support/window.mjs';
import { adapterManifest, must } from './support/games_world.mjs';

const slug = 'tvlpagepkg';
const skill = `---\nname: ${slug}\ndescription: Installs data files.\n---\nUse the Data folder.\n`;

let started;
let w;
before(async () => {
  started = await startWindow();
  ({ w } = started);
});
after(() => stopWindow(started));

/** Sets a text field's whole value as typing would, in one step. */
async function fill(name, value) {
  const el = await w.wait(until.elementLocated(By.css(`[name="${name}"]`)), HANG);
  await w.executeScript(
    "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input', { bubbles: true }));",
    el,
    value,
  );
}

async function approve(plan) {
  await w.wait(until.elementLocated(By.css(`[data-plan="${plan}"][data-plan-state="review"]`)), HANG);
  await pressCss(w, `[data-plan="${plan}"] button[name="approvePlan"]`);
  await w.wait(until.elementLocated(By.css(`[data-plan="${plan}"][data-plan-state="applied"]`)), HANG);
}

/** Writes a draft through the page; answers its id once it is committed. */
async function writeDraft(adapter) {
  const before = new Set((await must(w, 'list_plugin_drafts')).map((d) => d.id));
  await fill('draftSlug', slug);
  await fill('draftAdapter', adapter);
  await fill('draftSkill', skill);
  await pressCss(w, 'button[name="writeDraft"]');
  await approve('draft-write');
  const fresh = (await must(w, 'list_plugin_drafts')).find((d) => !before.has(d.id));
  assert.ok(fresh, 'the approved draft is listed');
  return fresh.id;
}

test('a draft is validated, corrected, installed through its plan, disabled, removed and restored', async () => {
  await go(w, 'plugins');
  const wrong = JSON.stringify({ ...JSON.parse(adapterManifest(slug)), slug: 'another-slug' });
  const broken = await writeDraft(wrong);
  // The page lists the committed draft; reopen it to see the new row.
  await go(w, 'settings');
  await go(w, 'plugins');
  await pressCss(w, `[data-draft-id="${broken}"] button[name="validateDraft"]`);
  const verdict = await w.wait(until.elementLocated(By.css(`[data-draft-id="${broken}"] [data-validation]`)), HANG);
  assert.equal(await verdict.getAttribute('data-valid'), 'false');
  assert.ok((await verdict.findElements(By.css('[data-validation-issues] li'))).length > 0, 'its problems are listed');
  await screenshot(w, 'plugins-invalid-draft');

  const fixed = await writeDraft(adapterManifest(slug));
  await go(w, 'settings');
  await go(w, 'plugins');
  await pressCss(w, `[data-draft-id="${fixed}"] button[name="validateDraft"]`);
  const ok = await w.wait(until.elementLocated(By.css(`[data-draft-id="${fixed}"] [data-validation][data-valid="true"]`)), HANG);
  assert.ok(ok);
  await pressCss(w, `[data-draft-id="${fixed}"] button[name="installDraft"]`);
  await approve('draft-install');
  const row = await w.wait(until.elementLocated(By.css(`[data-plugin-slug="${slug}"][data-plugin]`)), HANG);
  assert.equal(await row.getAttribute('data-enabled'), 'true');
  await screenshot(w, 'plugins-installed');

  await pressCss(w, `[data-plugin][data-plugin-slug="${slug}"] button[name="togglePlugin"]`);
  await w.wait(until.elementLocated(By.css(`[data-plugin][data-plugin-slug="${slug}"][data-enabled="false"]`)), HANG);
  const listed = await must(w, 'list_plugins');
  assert.equal(listed.find((p) => p.slug === slug)?.enabled, false);

  await pressCss(w, `[data-plugin][data-plugin-slug="${slug}"] button[name="removePlugin"]`);
  await w.wait(until.elementLocated(By.css(`[data-removed-plugin][data-plugin-slug="${slug}"]`)), HANG);
  assert.equal((await must(w, 'list_plugins')).some((p) => p.slug === slug), false);
  await pressCss(w, `[data-removed-plugin][data-plugin-slug="${slug}"] button[name="undoRemove"]`);
  await w.wait(until.elementLocated(By.css(`[data-plugin][data-plugin-slug="${slug}"]`)), HANG);
});
