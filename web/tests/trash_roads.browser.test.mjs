// The trash in the real window: a file moved to the trash from a game's
// folder comes back through a reviewed restore plan; deleting for good
// happens only after the dialog's confirmation, which a cancel leaves
// unsent, and the page tells the space freed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, go, pressCss, screenshot, stopWindow, until } from './support/window.mjs';
import { must, startGameWindow } from './support/games_world.mjs';

let started;
let w;
let game;
let folder;
before(async () => {
  ({ started, folder, game } = await startGameWindow({ appId: '6161', installDir: 'TrashGame' }));
  w = started.w;
});
after(() => stopWindow(started));

/** Moves one file of the game to the trash as the game page does: a plan, then its approval. */
async function trashed(name, content) {
  const file = join(folder, 'Data', name);
  writeFileSync(file, content);
  const plan = await must(w, 'trash_paths', { request: { paths: [file], reason: 'test', game_id: game.id } });
  await must(w, 'apply_plan', { planId: plan.id });
  assert.equal(existsSync(file), false);
  return file;
}

async function row(file) {
  // The page lists the trash when it is shown.
  await go(w, 'settings');
  await go(w, 'trash');
  const el = await w.wait(until.elementLocated(By.xpath(`//tr[@data-trash-item][.//code[text()=${JSON.stringify(file)}]]`)), HANG);
  return el;
}

test('a trashed file comes back through the reviewed restore plan', async () => {
  const file = await trashed('restore-me.esp', 'keep me');
  const item = await row(file);
  assert.equal(await item.getAttribute('data-trash-state'), 'restorable');
  await item.findElement(By.css('input[type="checkbox"]')).click();
  await pressCss(w, 'button[name="restoreTrash"]');
  await w.wait(until.elementLocated(By.css('[data-plan="trash-restore"][data-plan-state="review"]')), HANG);
  // Nothing is back before the approval.
  assert.equal(existsSync(file), false);
  await screenshot(w, 'trash-restore-plan');
  await pressCss(w, '[data-plan="trash-restore"] button[name="approvePlan"]');
  await w.wait(until.elementLocated(By.css('[data-plan="trash-restore"][data-plan-state="applied"]')), HANG);
  assert.equal(readFileSync(file, 'utf8'), 'keep me');
});

test('deleting for good needs the dialog, and a cancel sends nothing', async () => {
  const file = await trashed('purge-me.esp', 'x'.repeat(4096));
  const item = await row(file);
  const id = await item.getAttribute('data-trash-id');
  await item.findElement(By.css('input[type="checkbox"]')).click();

  await pressCss(w, 'button[name="purgeTrash"]');
  await pressCss(w, 'dialog[data-dialog="purgeTrash"] button[name="cancel"]');
  const still = await must(w, 'list_trash', { includeRestored: false });
  assert.ok(still.some((i) => i.id === id), 'a cancelled dialog purges nothing');

  await pressCss(w, 'button[name="purgeTrash"]');
  await screenshot(w, 'trash-purge-dialog');
  await pressCss(w, 'dialog[data-dialog="purgeTrash"] button[name="confirm"]');
  const freed = await w.wait(until.elementLocated(By.css('[data-trash-freed]')), HANG);
  assert.match(await freed.getText(), /\d/);
  const left = await must(w, 'list_trash', { includeRestored: true });
  assert.equal(left.some((i) => i.id === id), false);
});
