// The agent chat in the real window, against a scripted chat-completions
// service on 127.0.0.1: a streamed reply lands in the page and in the store
// alike; a questionnaire is answered from the page and its answers reach the
// model; cancel ends a stalled stream; a turn waiting on a silent service
// counts its wait and is cancelled from there; retry and edit rerun; a reload in the
// middle of a reply shows it whole once; archiving and restoring through the
// history page; deletion waits for the turn to end; a tool that needs
// approval, named by its title and its facts in words, runs only once
// approved and is told in words, and a declined one changes nothing; a web
// download's approval reads in the window's language; an
// approval card shows the plan to approve and nothing that says it ran; a
// workspace game is chosen for a new conversation; a text document reaches
// the turn and an unconvertible one is refused with the core's text; an
// outside server's tool (the MCP SDK's own server on 127.0.0.1) is named by
// the server's and the tool's own names, before and after a reload; a
// library install's approval names its files by archive and member, and a
// tool's card says what it did, in English and in Chinese.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, HANG, call, closeWindow, findFiles, go, openWindow, pressCss, privateHome, registered, screenshot, startDriver, until, waitReady } from './support/window.mjs';
import { content, done, finish, reply, startChatService, toolCall, useChatService } from './support/chat_service.mjs';
import { installAdapter } from './support/games_world.mjs';
import { zip } from './support/library.mjs';

let home;
let driver;
let service;
let w;

async function ok(command, args) {
  const r = await call(w, command, args);
  assert.equal(r.ok, true, `${command}: ${JSON.stringify(r.value)}`);
  return r.value;
}

before(async () => {
  home = privateHome();
  driver = await startDriver(home);
  service = await startChatService();
  w = await openWindow(driver.url);
  await waitReady(w);
  await useChatService(w, service, 'sk-chat-test');
});
// A test that failed halfway leaves none of its answers to the next one.
beforeEach(() => service?.clear());
after(async () => {
  if (w) await closeWindow(w);
  await service?.close();
  await driver?.stop();
  home?.remove();
});

async function newConversation(title) {
  await go(w, 'chat');
  await pressCss(w, 'button[name="newConversation"]');
  const input = await w.wait(until.elementLocated(By.css('[data-new-conversation] input[name="title"]')), HANG);
  await input.sendKeys(title);
  await pressCss(w, '[data-new-conversation] button[name="create"]');
  await w.wait(until.elementLocated(By.css('[data-composer] textarea[name="message"]')), HANG);
  const hash = await w.executeScript('return location.hash');
  return decodeURIComponent(hash.replace('#/chat/', ''));
}

async function send(text) {
  const box = await w.wait(until.elementLocated(By.css('[data-composer] textarea[name="message"]')), HANG);
  await box.clear();
  await box.sendKeys(text);
  await pressCss(w, '[data-composer] button[name="send"]');
}

const idle = () => w.wait(until.elementLocated(By.css('[data-conversation][data-running="false"] [data-turn-status]')), HANG);
const replies = () => w.executeScript(
  "return [...document.querySelectorAll('[data-role=\"assistant\"] [data-reply-text]')].map((e) => e.innerText.trim())");
async function repliesBecome(expected) {
  let last;
  try {
    await w.wait(async () => JSON.stringify((last = await replies())) === JSON.stringify(expected), HANG);
  } catch {
    assert.deepEqual(last, expected, 'the replies shown');
  }
}
// Counted in the page: an element handle can go stale while the list re-renders.
const count = (css) => w.executeScript('return document.querySelectorAll(arguments[0]).length', css);
async function stored(id) {
  const detail = await ok('get_conversation', { id });
  return detail.messages.filter((m) => m.role !== 'tool');
}

test('a sent message streams its reply into the page and the store holds exactly that text', async () => {
  const text = 'Streaming works: the first part, the second part, and the end.';
  service.answer({ pieces: reply(text, { pieces: 12, thinking: 'Thinking it over.' }), pauseMs: 30 });
  const id = await newConversation('Stream');
  await send('Say something');
  await idle();
  assert.deepEqual(await replies(), [text]);
  // Reasoning is folded away by default.
  assert.equal(await w.executeScript("return document.querySelector('details.reasoning').open"), false);
  const messages = await stored(id);
  assert.deepEqual(messages.map((m) => [m.role, m.content]), [['user', 'Say something'], ['assistant', text]]);
  await screenshot(w, 'chat');
});

test('a questionnaire is answered from the page and the answers reach the model', async () => {
  service.answer(
    { pieces: [toolCall('call_q', 'ask_user', { questions: [
      { question: 'Which games?', options: ['Alpha', 'Beta', 'Gamma'], multiSelect: true },
      { question: 'Anything else?' },
    ] }), finish('tool_calls'), done] },
    { pieces: reply('Thanks for the answers.') },
  );
  await newConversation('Questions');
  await send('Ask me');
  const card = await w.wait(until.elementLocated(By.css('[data-approval]')), HANG);
  await w.wait(async () => (await w.findElement(By.css('[data-conversation-row][aria-current="true"]')).getAttribute('data-agent-state')) === 'waiting-answer', HANG);
  for (const option of ['Alpha', 'Gamma']) {
    await w.executeScript(
      `[...arguments[0].querySelectorAll('[data-question="0"] label')].find((l) => l.textContent.trim() === arguments[1]).querySelector('input').click()`,
      card, option);
  }
  await card.findElement(By.css('textarea[name="answer-1"]')).sendKeys('Only the saves');
  await pressCss(w, '[data-approval] button[name="approve"]');
  await idle();
  assert.equal(await count('[data-approval]'), 0);
  const last = service.requests[service.requests.length - 1];
  const toolMessage = last.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'call_q');
  assert.ok(toolMessage, 'the model received the questionnaire result');
  for (const piece of ['Alpha', 'Gamma', 'Only the saves']) assert.ok(toolMessage.content.includes(piece), `${piece} in ${toolMessage.content}`);
  assert.ok(!toolMessage.content.includes('Beta'));
});

test('cancel ends a stalled stream as cancelled with the core\'s note; deletion waits for the turn', async () => {
  service.answer({ pieces: [content('Partial answer')], hang: true });
  const id = await newConversation('Stalled');
  await send('Stall please');
  await w.wait(async () => (await replies()).some((r) => r.includes('Partial answer')), HANG);
  // Deleting while the turn runs is refused with the core's text.
  await pressCss(w, `[data-conversation-row="${id}"] button[name="delete"]`);
  const refusal = await w.wait(until.elementLocated(By.css('#menu-error')), HANG);
  assert.notEqual(await refusal.getText(), '');
  await pressCss(w, '[data-composer] button[name="cancel"]');
  const status = await idle();
  assert.equal(await status.getAttribute('data-turn-status'), 'cancelled');
  // The core's note follows what had arrived in the store; the page shows
  // what had arrived and says in words of its language that it was cut short.
  const note = (await stored(id))[1].content;
  assert.match(note, /^Partial answer\n\n\[[^\]]+\]$/);
  await repliesBecome([note.slice(0, note.indexOf('\n\n'))]);
  const cut = await w.findElement(By.css('[data-role="assistant"] [data-reply-cancelled]')).getText();
  assert.ok(cut !== '' && !cut.includes('['), cut);
  assert.doesNotMatch(await status.getText(), / — /, 'the status is said once, without its reason repeating it');
  // After the turn the deletion goes through.
  await pressCss(w, `[data-conversation-row="${id}"] button[name="delete"]`);
  await w.wait(async () => (await count(`[data-conversation-row="${id}"]`)) === 0, HANG);
  assert.equal((await call(w, 'get_conversation', { id })).ok, false);
});

test('a turn against a service that takes the request and never answers shows how long it has waited, and Cancel ends it', async () => {
  service.answer({ silent: true });
  const asked = service.requests.length;
  await newConversation('Silent');
  await send('Anyone there?');
  await w.wait(async () => service.requests.length > asked, HANG);
  // The wait is counted while nothing comes: the clock moves on.
  const waiting = '[data-conversation][data-running="true"] [data-turn-waiting]';
  const first = await (await w.wait(until.elementLocated(By.css(waiting)), HANG)).getText();
  await w.wait(async () => {
    const now = await w.executeScript('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', waiting);
    return now !== null && now !== first;
  }, HANG);
  assert.match(first, /\d+:\d\d/);
  await screenshot(w, 'chat-waiting');
  await pressCss(w, `${waiting} button[name="cancelWaiting"]`);
  const status = await idle();
  assert.equal(await status.getAttribute('data-turn-status'), 'cancelled');
  assert.equal(await count('[data-turn-waiting]'), 0);
});

test('retry replaces the last reply; editing the first message reruns from it', async () => {
  service.answer({ pieces: reply('First answer') });
  const id = await newConversation('Reruns');
  await send('Original question');
  await idle();
  service.answer({ pieces: reply('Retried answer') });
  await pressCss(w, '[data-role="assistant"] button[name="retry"]');
  await repliesBecome(['Retried answer']);
  await idle();
  service.answer({ pieces: reply('Second answer') });
  await send('Follow-up');
  await w.wait(async () => (await replies()).length === 2, HANG);
  await idle();
  service.answer({ pieces: reply('Answer to the edit') });
  await pressCss(w, '[data-role="user"] button[name="edit"]');
  const edit = await w.wait(until.elementLocated(By.css('textarea[name="editText"]')), HANG);
  await edit.clear();
  await edit.sendKeys('Edited question');
  await pressCss(w, 'button[name="saveEdit"]');
  await repliesBecome(['Answer to the edit']);
  await idle();
  assert.deepEqual((await stored(id)).map((m) => m.content), ['Edited question', 'Answer to the edit']);
});

test('a reload in the middle of a reply shows the whole reply once', async () => {
  const words = Array.from({ length: 60 }, (_, i) => `word${i}`).join(' ');
  // The stream stops after a few words until the page has reloaded, so the
  // reload lands in the middle of the reply however fast the machine is.
  service.answer({ pieces: reply(words, { pieces: 60 }), holdAfter: 8 });
  const id = await newConversation('Reload');
  await send('Long reply please');
  await w.wait(async () => ((await replies())[0] ?? '').includes('word5 '), HANG);
  await w.navigate().refresh();
  await waitReady(w);
  service.release();
  await idle();
  assert.deepEqual(await replies(), [words]);
  assert.equal((await stored(id))[1].content, words);
});

test('archiving moves a conversation to the history page and restoring brings it back', async () => {
  service.answer({ pieces: reply('Kept for later') });
  const id = await newConversation('Archive me');
  await send('Remember this');
  await idle();
  await pressCss(w, `[data-conversation-row="${id}"] button[name="archive"]`);
  await w.wait(async () => (await count(`[data-conversation-row="${id}"]`)) === 0, HANG);
  await go(w, 'history');
  await w.wait(until.elementLocated(By.css(`[data-archived-row="${id}"]`)), HANG);
  await pressCss(w, `[data-archived-row="${id}"] button[name="read"]`);
  // Read-only: the reply is there, the composer is not.
  await w.wait(async () => (await replies()).includes('Kept for later'), HANG);
  assert.equal((await count('[data-composer]')), 0);
  await pressCss(w, `[data-archived-row="${id}"] button[name="restore"]`);
  await w.wait(async () => (await count(`[data-archived-row="${id}"]`)) === 0, HANG);
  await go(w, 'chat');
  await w.wait(until.elementLocated(By.css(`[data-conversation-row="${id}"]`)), HANG);
});

// The registered games, read from the data folder's database itself.
async function games() {
  const [db] = await findFiles(home.home, 'manager.db');
  const out = execFileSync('sqlite3', ['-readonly', db, 'SELECT root_path FROM games ORDER BY root_path'], { encoding: 'utf8' });
  return out.split('\n').filter(Boolean);
}

test('a tool that needs approval runs once approved; declined, it changes nothing', async () => {
  const alpha = join(home.root, 'games', 'Alpha');
  const beta = join(home.root, 'games', 'Beta');
  for (const dir of [alpha, beta]) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'game.exe'), 'x');
  }
  service.answer(
    { pieces: [toolCall('call_a', 'register_game', { directory: alpha }), finish('tool_calls'), done] },
    { pieces: reply('Alpha is registered.') },
  );
  await newConversation('Approvals');
  await send('Add my game Alpha');
  const preview = await w.wait(until.elementLocated(By.css('[data-approval] [data-preview]')), HANG);
  assert.ok((await preview.getText()).includes('Alpha'), 'the preview names the directory');
  // The card names the tool by its title and its facts in words: no tool
  // name, no member name, no id or hash the core checks again.
  const asked = await w.executeScript(
    `const card = document.querySelector('[data-approval]');
     return { heading: card.querySelector('h3').innerText, text: card.innerText,
              labels: [...card.querySelectorAll('[data-preview] dt')].map((d) => d.innerText) }`);
  assert.equal(asked.heading, 'Approval needed: Register a game');
  assert.ok(asked.labels.includes('Folder'), asked.labels.join(', '));
  for (const code of ['register_game', 'rootPath', 'requestedDirectory', 'stateSha256', 'gameId', 'game_'])
    assert.ok(!asked.text.includes(code), `${code} in ${asked.text}`);
  await pressCss(w, '[data-approval] button[name="approve"]');
  await idle();
  const registered = await w.wait(until.elementLocated(By.css('[data-tool="register_game"][data-tool-status="done"]')), HANG);
  assert.deepEqual(await games(), [alpha]);
  // What ran, said in words; the tool's own name only behind the arguments' toggle.
  const ran = await w.executeScript(
    `const card = arguments[0];
     return { title: card.querySelector('[data-tool-title]').innerText, summary: card.querySelector('[data-tool-summary]').innerText,
              name: card.querySelector('[data-tool-name]').textContent, nameShown: card.querySelector('[data-tool-name]').closest('details').open }`, registered);
  assert.deepEqual(ran, { title: 'Register a game', summary: 'Alpha is registered.', name: 'register_game', nameShown: false });

  service.answer(
    { pieces: [toolCall('call_b', 'register_game', { directory: beta }), finish('tool_calls'), done] },
    { pieces: reply('Understood, Beta stays out.') },
  );
  await send('Add Beta too');
  await w.wait(until.elementLocated(By.css('[data-approval] [data-preview]')), HANG);
  await pressCss(w, '[data-approval] button[name="decline"]');
  await idle();
  const declined = await w.wait(until.elementLocated(By.css('[data-tool="register_game"][data-tool-status="error"] [data-tool-error]')), HANG);
  assert.notEqual(await declined.getText(), '');
  assert.deepEqual(await games(), [alpha]);
});

test('a web download\'s approval says the core\'s fixed texts in the window\'s language', async () => {
  service.answer(
    { pieces: [toolCall('call_w', 'download_web_mod', { url: 'https://example.com/files/pack.zip', gameName: 'Alpha' }), finish('tool_calls'), done] },
    { pieces: reply('Not downloaded.') },
  );
  await newConversation('Web download');
  await send('Download pack.zip');
  await w.wait(until.elementLocated(By.css('[data-approval] [data-preview]')), HANG);
  const text = await w.executeScript("return document.querySelector('[data-approval] [data-preview]').innerText");
  for (const words of ['Limited by the free disk space', 'HTTPS redirects are followed', 'Not tied to any source, project or version',
    'This only downloads the file; nothing is extracted or installed'])
    assert.ok(text.includes(words), `${words} in ${text}`);
  assert.doesNotMatch(text, /[\u3400-\u9fff]/, 'no zh-CN text on the card');
  await pressCss(w, '[data-approval] button[name="decline"]');
  await idle();
  await w.wait(until.elementLocated(By.css('[data-tool="download_web_mod"][data-tool-status="error"]')), HANG);
});

test('an approval card shows the plan to approve and nothing that says it ran; once approved the chat shows what happened', async () => {
  const folder = join(home.root, 'games', 'Gamma');
  mkdirSync(join(folder, 'Data'), { recursive: true });
  writeFileSync(join(folder, 'game.exe'), 'x');
  writeFileSync(join(folder, 'Data', 'base.dat'), 'base\n');
  const game = await ok('register_game', { directory: folder });
  service.answer(
    { pieces: [toolCall('call_s', 'snapshot_create', { game_id: game.id, label: 'before mods' }), finish('tool_calls'), done] },
    { pieces: reply('The snapshot is taken.') },
  );
  await newConversation('Plan approval');
  await send('Take a snapshot of Gamma');
  const card = '[data-approval] [data-plan="approval"]';
  await w.wait(until.elementLocated(By.css(`${card} [data-plan-entry]`)), HANG);
  const before = await w.executeScript(
    `const card = document.querySelector('[data-approval]');
     return { state: card.querySelector('[data-plan]').dataset.planState, applied: card.querySelectorAll('[data-plan-applied], [role="status"]').length,
              text: card.innerText, buttons: [...card.querySelectorAll('button')].map((b) => b.name) }`);
  assert.equal(before.state, 'review');
  assert.match(before.text, /^Approval needed: Take a snapshot\n/);
  assert.equal(before.applied, 0, before.text);
  assert.ok(!before.text.includes('carried out'), before.text);
  // Only the card's own decision: the plan's approve and discard are not offered twice.
  assert.deepEqual(before.buttons, ['decline', 'approve']);
  assert.deepEqual(await ok('list_snapshots', { gameId: game.id }), [], 'nothing ran before the approval');
  await screenshot(w, 'chat-approval-plan');

  await pressCss(w, '[data-approval] button[name="approve"]');
  await idle();
  assert.equal(await count('[data-approval]'), 0);
  const ran = await w.wait(until.elementLocated(By.css('[data-tool="snapshot_create"][data-tool-status="done"]')), HANG);
  assert.notEqual((await ran.getText()).trim(), '');
  assert.equal((await ok('list_snapshots', { gameId: game.id })).length, 1);
  await w.wait(async () => (await replies()).includes('The snapshot is taken.'), HANG);
  await screenshot(w, 'chat-approval-done');
});

test('a library install\'s approval names its file by archive and member, and each tool\'s card says what it did, in English and in Chinese', async () => {
  const folder = join(home.root, 'games', 'BetterSkyGame');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'bettersky.exe'), 'x');
  await installAdapter(w, 'bettersky');
  const game = await ok('register_game', { directory: folder, adapterSlug: 'bettersky' });
  const imported = await ok('plan_import_archive', { path: zip(home.root, 'BetterSky.zip', { 'BetterSky/sky.dat': 'sky' }) });
  await ok('apply_plan', { planId: imported.plan.id });
  const entry = await ok('register_imported_mod', { gameId: game.id, transactionId: imported.plan.id });
  const { dataRoot } = await ok('get_bootstrap_state');
  const cases = [
    { lang: 'en', matched: 'The archive has been checked against the adapter’s rules.', raw: /raw result/i },
    { lang: 'zh-CN', matched: '已按适配包的规则核对归档。', raw: /原始结果/ },
  ];
  try {
    for (const c of cases) {
      if (c.lang !== 'en') {
        assert.equal((await call(w, 'set_app_locale', { locale: c.lang })).ok, true);
        await w.navigate().refresh();
        await waitReady(w);
      }
      service.answer(
        { pieces: [toolCall('call_m', 'match_mod_install', { game_id: game.id, artifact_id: entry.artifactId }), finish('tool_calls'), done] },
        { pieces: [toolCall('call_i', 'install_library_mod', { request: {
          gameId: game.id, artifactId: entry.artifactId, mode: 'approvedMappings', modType: 'data', sourceKind: 'archive',
          mappings: [{ source: 'BetterSky/sky.dat', destination: 'sky.dat' }],
        } }), finish('tool_calls'), done] },
        { pieces: reply('Not installed.') },
      );
      await newConversation(`Library install ${c.lang}`);
      await send('Install BetterSky');
      await w.wait(until.elementLocated(By.css('[data-approval] [data-plan="approval"] [data-plan-entry]')), HANG);
      const card = await w.executeScript("return document.querySelector('[data-approval]').innerText");
      assert.ok(card.includes('BetterSky.zip › BetterSky/sky.dat'), card);
      for (const path of ['/payload/', dataRoot, entry.sha256]) assert.ok(!card.includes(path), `${path} in ${card}`);
      if (c.lang === 'en') assert.doesNotMatch(card, /[\u3400-\u9fff]/, 'no zh-CN text on the card');
      // The sentence says what the call did; the raw result stays behind its own toggle, and no sentence points at it.
      const matched = await w.wait(until.elementLocated(By.css('[data-tool="match_mod_install"][data-tool-status="done"] [data-tool-summary]')), HANG);
      const said = await matched.getText();
      assert.equal(said, c.matched);
      assert.doesNotMatch(said, c.raw);
      await screenshot(w, `chat-library-approval-${c.lang === 'en' ? 'en' : 'zh'}`);
      await pressCss(w, '[data-approval] button[name="decline"]');
      await idle();
      await w.wait(until.elementLocated(By.css('[data-tool="install_library_mod"][data-tool-status="error"]')), HANG);
    }
  } finally {
    assert.equal((await call(w, 'set_app_locale', { locale: 'en' })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
  }
});

test('a new conversation takes its workspace game', async (t) => {
  if (!(await registered(w, 'list_games'))) {
    t.skip('list_games is not registered yet');
    return;
  }
  const [game] = await ok('list_games');
  await go(w, 'chat');
  await pressCss(w, 'button[name="newConversation"]');
  const input = await w.wait(until.elementLocated(By.css('[data-new-conversation] input[name="title"]')), HANG);
  await input.sendKeys('One game');
  await pressCss(w, `[data-new-conversation] input[name="workspaceGame"][value="${game.id}"]`);
  await pressCss(w, '[data-new-conversation] button[name="create"]');
  await w.wait(until.elementLocated(By.css('[data-composer]')), HANG);
  const id = decodeURIComponent((await w.executeScript('return location.hash')).replace('#/chat/', ''));
  const record = (await ok('list_conversations', { archived: false })).find((c) => c.id === id);
  assert.deepEqual(record.workspace_game_ids, [game.id]);
});

test('a text document reaches the turn; an unconvertible one is refused with the core\'s text', async () => {
  const notes = join(home.root, 'notes.md');
  writeFileSync(notes, '# Load order\n\nSkyUI before the patch.\n');
  const binary = join(home.root, 'blob.bin');
  writeFileSync(binary, Buffer.from([0, 1, 2, 3, 255]));
  await newConversation('Attachments');
  const file = await w.findElement(By.css('[data-composer] input[name="attach"]'));
  await file.sendKeys(binary);
  const refusal = await w.wait(until.elementLocated(By.css('#attach-error')), HANG);
  assert.notEqual(await refusal.getText(), '');
  await (await w.findElement(By.css('[data-composer] input[name="attach"]'))).sendKeys(notes);
  await w.wait(until.elementLocated(By.css('[data-attached="notes.md"]')), HANG);
  service.answer({ pieces: reply('Read it.') });
  await send('What does my note say?');
  await idle();
  const request = service.requests[service.requests.length - 1];
  const user = request.messages.filter((m) => m.role === 'user').pop();
  assert.ok(JSON.stringify(user.content).includes('SkyUI before the patch.'), JSON.stringify(user.content));
});

// The MCP SDK's test server over HTTP on 127.0.0.1; its port once it listens.
async function startPeer() {
  const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
  const child = spawn(process.execPath, [join(root, 'tests/support/mcp/peer.mjs'), join(root, 'scripts/npm/node_modules'), 'http', 'tools', '{}'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`the MCP peer ended (${code})`)));
  });
  return { port, stop: () => child.kill('SIGKILL') };
}

test('an outside server\'s tool is named by the server\'s and the tool\'s own names, before and after a reload', async () => {
  const peer = await startPeer();
  try {
    const config = {
      id: 'walk_files', name: 'Walk Files', description: null, transport: 'streamable_http', command: null, args: [],
      url: `http://127.0.0.1:${peer.port}/mcp`, credential_url: null, env_secret_refs: {}, bearer_secret_ref: null, enabled: true,
    };
    await ok('mcp_create', { config });
    const stored = (await ok('mcp_list')).find((c) => c.id === config.id);
    await ok('mcp_connect', { expectedConfig: stored, acceptsUnsandboxedStdio: false });
    // The name the registry gives the server's "echo" tool.
    const hash = createHash('sha256').update(`${config.id}\0echo`).digest('hex').slice(0, 32);
    const name = `mcp__walk_files__echo_${hash}`;
    service.answer(
      { pieces: [toolCall('call_m', name, { text: 'hello' }), finish('tool_calls'), done] },
      { pieces: reply('It echoed.') },
    );
    const id = await newConversation('Outside tool');
    await send('Echo hello');
    const heading = await w.wait(until.elementLocated(By.css('[data-approval] h3')), HANG);
    assert.equal(await heading.getText(), 'Approval needed: Tool of Walk Files echo');
    await pressCss(w, '[data-approval] button[name="approve"]');
    await idle();
    const title = `[data-tool="${name}"][data-tool-status="done"] [data-tool-title]`;
    let shown = '';
    const titled = () => w.wait(async () => {
      const found = await w.findElements(By.css(title));
      shown = found.length > 0 ? await found[0].getText() : '';
      return shown === 'Tool of Walk Files echo';
    }, HANG).catch(() => assert.equal(shown, 'Tool of Walk Files echo'));
    await titled();
    // Read again from the store, the card knows the server by the part of its id the tool's name carries.
    await w.navigate().refresh();
    await waitReady(w);
    await w.executeScript(`window.location.hash = '#/chat/${encodeURIComponent(id)}'`);
    await titled();
  } finally {
    peer.stop();
  }
});
