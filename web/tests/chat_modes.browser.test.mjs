// The conversation's permission mode in the real window: after the page set
// the select back itself (a change the core refused while its database was
// held by another program), choosing the same mode again reaches the core,
// so the select never shows a mode the conversation is not in. WebKit
// reports a choice only when it differs from the last one the user made in
// that element, whatever the page set since.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { By, HANG, call, closeWindow, findFiles, go, openWindow, pressCss, privateHome, startDriver, until, waitFor, waitReady } from './support/window.mjs';

let home;
let driver;
let w;

before(async () => {
  home = privateHome();
  driver = await startDriver(home);
  w = await openWindow(driver.url);
  await waitReady(w);
});
after(async () => {
  if (w) await closeWindow(w);
  await driver?.stop();
  home?.remove();
});

async function ok(command, args) {
  const r = await call(w, command, args);
  assert.equal(r.ok, true, `${command}: ${JSON.stringify(r.value)}`);
  return r.value;
}

/** Another program holding the write lock of the database until `release()`. */
async function holdDatabase(database) {
  const child = spawn('sqlite3', [database], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  await waitFor(async () => out.includes('held'), HANG, 'the database held');
  return {
    release: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end('ROLLBACK;\n');
      }),
  };
}

const storedMode = async (id) => (await ok('get_conversation', { id })).conversation.permission_mode ?? '';
const shownMode = () => w.executeScript("return document.querySelector('[data-composer] select[name=\"conversationMode\"]').value");
const pick = (mode) => pressCss(w, `[data-composer] select[name="conversationMode"] option[value="${mode}"]`);

test('the conversation mode shown is the one the conversation is in, after the page set it back itself', async () => {
  const made = await ok('create_conversation', { title: 'Modes', category: null, workspaceGameIds: null });
  await ok('set_conversation_permission', { id: made.id, mode: 'full_trust' });
  await go(w, 'chat');
  await w.executeScript(`window.location.hash = '#/chat/${encodeURIComponent(made.id)}'`);
  await w.wait(until.elementLocated(By.css('[data-composer] select[name="conversationMode"]')), HANG);
  await waitFor(async () => (await shownMode()) === 'full_trust', HANG, 'the stored mode shown');

  const [database] = await findFiles(home.root, 'manager.db');
  assert.ok(database, 'the database');
  const held = await holdDatabase(database);
  try {
    await pick('request_approval');
    // Refused: the page shows the mode the conversation is still in.
    await w.wait(until.elementLocated(By.css('[data-composer] [data-field-error]')), HANG);
    await waitFor(async () => (await shownMode()) === 'full_trust', HANG, 'the select set back');
  } finally {
    await held.release();
  }
  assert.equal(await storedMode(made.id), 'full_trust');

  await pick('request_approval');
  // The choice is told once the core holds it: until then the select and the
  // store may both still say the old mode, which proves nothing.
  await waitFor(async () => (await storedMode(made.id)) === 'request_approval', HANG, 'the second choice stored');
  assert.equal(await shownMode(), 'request_approval', 'the conversation is in the mode its select shows');
});
