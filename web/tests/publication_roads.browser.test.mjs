// The publication road in the real window, against the maker site's
// stand-in (the MCP SDK's server in its maker mode on 127.0.0.1, a live
// catalog: what it accepts joins the account) and a scripted
// chat-completions service writing the listings. A committed draft is
// prepared, its exact files, listing and target reviewed, confirmed in the
// dialog and sent once, ending "completed". A second one, whose send the
// stand-in accepts and then answers by dropping the connection, shows
// "unknown", is not offered for sending again, stays "unknown" while the
// account does not list it (the page says the plugin is absent and offers
// to mark the record as not published, which the user does not), and is
// then reconciled from the account to "completed" without a second publish
// call.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, HANG, closeWindow, go, openWindow, pressCss, privateHome, screenshot, startDriver, until, waitReady } from './support/window.mjs';
import { reply, startChatService, useChatService } from './support/chat_service.mjs';
import { adapterManifest, must } from './support/games_world.mjs';
import { startMakerSite } from './support/maker_site.mjs';

let home;
let driver;
let service;
let maker;
let w;

before(async () => {
  home = privateHome();
  // A live catalog: what it accepts joins the account's plugins.
  maker = await startMakerSite({ live: true });
  home.env.TVL_TEST_MAKER_MCP_ENDPOINT = maker.endpoint;
  driver = await startDriver(home);
  service = await startChatService();
  w = await openWindow(driver.url);
  await waitReady(w);
  await useChatService(w, service, 'sk-listing-model');
});
after(async () => {
  if (w) await closeWindow(w);
  await service?.close();
  await maker?.close();
  await driver?.stop();
  home?.remove();
});

/** A committed draft of `slug`, written and applied through the commands; its id. */
async function committedDraft(slug) {
  const skill = `---\nname: ${slug}\ndescription: Installs data files.\n---\nUse the Data folder.\n`;
  const preview = await must(w, 'write_plugin_draft', { slug, adapterJson: adapterManifest(slug), skillMarkdown: skill });
  await must(w, 'apply_plan', { planId: preview.plan.id });
  return preview.draft.id;
}

/** The model's listing for the next preparation. */
function listingAnswer(title) {
  const text = JSON.stringify({ title, summary: 'Installs data files.', description: 'Copies the data files into the Data folder.', tags: ['Data'] });
  service.answer({ pieces: reply(text) });
}

const review = (state) => `[data-publication-review][data-publication-state="${state}"]`;

/** Prepares the draft's publication in the page; the record under review. */
async function prepare(draftId, title) {
  listingAnswer(title);
  await pressCss(w, `[data-draft-id="${draftId}"] button[name="publishDraft"]`);
  await pressCss(w, 'button[name="preparePublication"]');
  const shown = await w.wait(until.elementLocated(By.css(review('intended'))), HANG);
  const record = await must(w, 'get_manager_publication', { id: await shown.getAttribute('data-publication-id') });
  assert.equal(record.preview.listing.title, title);
  // The exact texts that would be sent, each file as the record holds it.
  for (const file of record.preview.files) {
    const text = await w.executeScript(
      `return document.querySelector('${review('intended')} [data-publication-file][data-file-name="${file.name}"] pre')?.textContent`,
    );
    assert.equal(text, file.text, `${file.name} is shown as it will be sent`);
  }
  assert.equal(await w.findElement(By.css(`${review('intended')} [data-publication-version]`)).getText(), record.preview.version);
  return record;
}

async function confirmSend() {
  await pressCss(w, `${review('intended')} button[name="sendPublication"]`);
  await pressCss(w, 'dialog[data-dialog="sendPublication"] button[name="confirm"]');
}

test('a publication is prepared, reviewed, confirmed and sent; an interrupted one is reconciled', async () => {
  const first = await committedDraft('tvlpubone');
  const second = await committedDraft('tvlpubtwo');
  await go(w, 'plugins');
  await w.wait(until.elementLocated(By.css(`[data-draft-id="${second}"]`)), HANG);

  // The key is saved through the page; nothing goes out before the dialog.
  const key = await w.findElement(By.css('input[name="makerApiKey"]'));
  await key.sendKeys('sk-maker-window-0123');
  await pressCss(w, 'button[name="saveMakerKey"]');
  await w.wait(until.elementLocated(By.css('[data-section="publication"] [role="status"]')), HANG);

  const one = await prepare(first, 'Tvl one adapter');
  assert.equal(one.preview.target.kind, 'first');
  await screenshot(w, 'plugins-publication-review');
  // A cancelled dialog sends nothing.
  await pressCss(w, `${review('intended')} button[name="sendPublication"]`);
  await pressCss(w, 'dialog[data-dialog="sendPublication"] button[name="cancel"]');
  assert.equal(maker.calls('publish_manager_plugin').length, 0);
  await confirmSend();
  await w.wait(until.elementLocated(By.css(`${review('completed')}[data-publication-id="${one.id}"]`)), HANG);
  const sent = maker.calls('publish_manager_plugin');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0], { adapter: one.preview.files[0].text, skill: one.preview.files[1].text, tags: one.preview.tags });
  const done = await must(w, 'get_manager_publication', { id: one.id });
  assert.equal(done.state, 'completed');
  assert.equal(done.remote.slug, 'tvlpubone');
  await w.wait(until.elementLocated(By.css(`[data-publication-record][data-publication-id="${one.id}"][data-publication-state="completed"]`)), HANG);

  // The stand-in accepts the next send and drops the connection instead of
  // answering, and holds the new plugin back from its lists meanwhile: the
  // outcome cannot be known, and the short confirmation finds nothing.
  await maker.set({ dropAfter: ['publish_manager_plugin'], holdBack: true });
  const two = await prepare(second, 'Tvl two adapter');
  await confirmSend();
  await w.wait(until.elementLocated(By.css(`${review('unknown')}[data-publication-id="${two.id}"]`)), HANG);
  assert.equal(maker.calls('publish_manager_plugin').length, 2);
  assert.equal((await w.findElements(By.css(`${review('unknown')} button[name="sendPublication"]`))).length, 0, 'never offered again');
  await screenshot(w, 'plugins-publication-unknown');

  // While the account does not list it, a check proves nothing: the whole
  // account was read without the plugin, so the page offers to mark the
  // record as not published, and the record stays unknown unless the user
  // does.
  await pressCss(w, `${review('unknown')} button[name="reconcilePublication"]`);
  await w.wait(until.elementLocated(By.css(`${review('unknown')} [data-reconcile-outcome][data-outcome="absent"]`)), HANG);
  assert.equal((await w.findElements(By.css(`${review('unknown')} button[name="markUnpublished"]`))).length, 1, 'marking is offered');
  assert.equal((await must(w, 'get_manager_publication', { id: two.id })).state, 'unknown');
  // Once the account lists it, reconciling proves it and completes the record.
  await maker.set({ holdBack: false });
  await pressCss(w, `${review('unknown')} button[name="reconcilePublication"]`);
  await w.wait(until.elementLocated(By.css(`${review('completed')}[data-publication-id="${two.id}"] [data-reconcile-outcome][data-outcome="verified"]`)), HANG);
  assert.equal((await must(w, 'get_manager_publication', { id: two.id })).state, 'completed');
  assert.equal(maker.calls('publish_manager_plugin').length, 2, 'nothing was sent again');
  const listed = await must(w, 'list_manager_publications', {});
  assert.deepEqual(listed.map((r) => [r.id, r.state]), [[two.id, 'completed'], [one.id, 'completed']]);
});
