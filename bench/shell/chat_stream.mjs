// The chat page under load, in the real window (WebKitWebDriver, a private
// home, the scripted chat-completions service on 127.0.0.1):
//  1. A 4,000-delta, 64 KB reply, in pairs: the turn with the chat page
//     showing the conversation against the same turn with no page listening
//     (the settings page open); the page's frame gaps while it streams come
//     from requestAnimationFrame time stamps in the page. Goals: ratio at
//     most 1.2, no gap over 100 ms.
//  2. A conversation of 1,000 messages opened to its last message shown.
//     Goal: within 1 s.
//  3. The memory of all the window's processes (PSS) with that conversation
//     shown, after 10 s idle. Goal: at most 220 MiB.
// Run (after a build with -DTVL_WINDOW_AUTOMATION=ON):
//   TVL_TEST_BINARY_DIR=build scripts/with-display.sh node bench/shell/chat_stream.mjs
// TVL_BENCH_PAIRS sets the number of pairs (default 3, at least 3);
// TVL_BENCH_STREAM_ONLY=1 runs the first part alone.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { call, closeWindow, openWindow, privateHome, startDriver, waitReady } from '../../web/tests/support/window.mjs';
import { content, done, finish, reply, startChatService } from '../../web/tests/support/chat_service.mjs';

const pairs = Math.max(3, Number(process.env.TVL_BENCH_PAIRS ?? 3));
const deltas = 4000;
// 16 bytes a delta: 4,000 of them are 64 KB. By default one long paragraph
// (the hardest case to lay out); TVL_BENCH_LINES=1 ends every fifth delta's
// piece with a line break, as a reply of 80-byte lines would.
const lines = process.env.TVL_BENCH_LINES === '1';
const pieceAt = (i) => 'x'.repeat(15) + (lines && i % 5 === 4 ? '\n' : ' ');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function ok(w, command, args) {
  const r = await call(w, command, args);
  if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r.value)}`);
  return r.value;
}

async function turnDone(w, id) {
  for (;;) {
    const list = await ok(w, 'list_conversations', { archived: false });
    const status = list.find((c) => c.id === id)?.agent_status?.turn_status;
    if (status && status !== 'running') return status;
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function timedTurn(w, service, id, text) {
  service.answer({ pieces: [...Array.from({ length: deltas }, (_, i) => content(pieceAt(i))), finish('stop'), done] });
  const start = process.hrtime.bigint();
  await ok(w, 'start_turn', { request: { conversationId: id, content: text } });
  await turnDone(w, id);
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function pssOfTree(root) {
  let total = 0;
  const walk = (pid) => {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      return;
    }
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      let children = '';
      try {
        children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const child of children.split(/\s+/).filter(Boolean)) walk(Number(child));
    }
  };
  walk(root);
  return total / 1024;
}

function windowPid(home) {
  const pids = execFileSync('pgrep', ['-f', 'tolvane-automation'], { encoding: 'utf8' }).split('\n').filter(Boolean);
  return Number(pids.find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home.home}`);
    } catch {
      return false;
    }
  }));
}

const home = privateHome();
const driver = await startDriver(home);
const service = await startChatService();
let w = await openWindow(driver.url);
let failed = false;
try {
  console.log(`load average at start: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  await waitReady(w);
  await ok(w, 'set_settings', { settings: {
    base_url: service.baseUrl, model: 'm-chat', models: [{ display_name: 'm-chat', id: 'm-chat', reasoning_levels: [] }],
    permission_mode: 'request_approval', api_key_ref: 'model.api_key', onboarding_completed: true } });
  await ok(w, 'set_secret', { key: 'model.api_key', value: 'sk-bench' });

  // 1. The streamed reply, with and without the page, the first side alternating.
  const stream = await ok(w, 'create_conversation', { title: 'Stream' });
  const withPage = [];
  const withoutPage = [];
  const gaps = [];
  const one = async (shown) => {
    if (shown) {
      await w.executeScript(`location.hash = '#/chat/${stream.id}'`);
      await w.wait(async () => (await w.findElements({ css: '[data-composer]' })).length > 0, 20000);
      await w.executeScript(`
        window.__gaps = { last: 0, max: 0, frames: 0, on: true };
        const streaming = () => document.querySelector('[data-conversation][data-running="true"]') !== null;
        const tick = (t) => {
          const g = window.__gaps;
          // Only while the reply streams: the stored form read after "done" is not part of it.
          if (g.last && streaming()) { g.max = Math.max(g.max, t - g.last); g.frames += 1; }
          g.last = t;
          if (g.on) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);`);
      withPage.push(await timedTurn(w, service, stream.id, 'stream with the page'));
      gaps.push(await w.executeScript('window.__gaps.on = false; return { max: window.__gaps.max, frames: window.__gaps.frames }'));
    } else {
      await w.executeScript(`location.hash = '#/settings'`);
      await new Promise((r) => setTimeout(r, 300));
      withoutPage.push(await timedTurn(w, service, stream.id, 'stream without a page'));
    }
  };
  await one(true);  // unmeasured warm-up of both sides
  await one(false);
  withPage.length = 0;
  withoutPage.length = 0;
  gaps.length = 0;
  for (let i = 0; i < pairs; ++i) {
    const order = i % 2 === 0 ? [true, false] : [false, true];
    for (const shown of order) await one(shown);
    console.log(`pair ${i + 1}: with the page ${withPage[i].toFixed(2)} s, without ${withoutPage[i].toFixed(2)} s, largest frame gap ${gaps[i].max.toFixed(0)} ms in ${gaps[i].frames} frames`);
  }
  const ratio = median(withPage.map((x, i) => x / withoutPage[i]));
  const gap = Math.max(...gaps.map((g) => g.max));
  console.log(`median turn: with the page ${median(withPage).toFixed(2)} s, without ${median(withoutPage).toFixed(2)} s, ratio ${ratio.toFixed(2)}`);
  console.log(`goal: ratio at most 1.2: ${ratio <= 1.2 ? 'met' : 'missed'}`);
  console.log(`largest frame gap while streaming: ${gap.toFixed(0)} ms; goal: at most 100 ms: ${gap <= 100 ? 'met' : 'missed'}`);

  if (process.env.TVL_BENCH_STREAM_ONLY === '1') throw Object.assign(new Error('stream only'), { stop: true });
  // 2. A conversation of 1,000 messages: 500 turns of a question and a short reply.
  const long = await ok(w, 'create_conversation', { title: 'Long' });
  await w.executeScript(`location.hash = '#/settings'`);
  for (let i = 0; i < 500; ++i) {
    service.answer({ pieces: reply(`Reply number ${i}, a sentence or two of text as a reply would have.`) });
    await ok(w, 'start_turn', { request: { conversationId: long.id, content: `Question number ${i}` } });
    await turnDone(w, long.id);
  }
  const detail = await ok(w, 'get_conversation', { id: long.id });
  const lastId = detail.messages[detail.messages.length - 1].id;
  const opens = [];
  for (let i = 0; i < pairs; ++i) {
    await w.executeScript(`location.hash = '#/settings'`);
    await new Promise((r) => setTimeout(r, 300));
    opens.push(await w.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const start = performance.now();
      location.hash = '#/chat/${long.id}';
      const look = () => {
        const last = document.querySelector('[data-message="${lastId}"]');
        if (last && last.getBoundingClientRect().height > 0) requestAnimationFrame(() => done(performance.now() - start));
        else requestAnimationFrame(look);
      };
      look();`));
  }
  const open = median(opens);
  console.log(`open ${detail.messages.length} messages to the last shown: ${opens.map((x) => x.toFixed(0)).join(', ')} ms; median ${open.toFixed(0)} ms; goal: within 1000 ms: ${open <= 1000 ? 'met' : 'missed'}`);

  // 3. Memory with that conversation shown, in a window started anew (as a
  // user comes back to it), left idle.
  await closeWindow(w);
  w = await openWindow(driver.url);
  await waitReady(w);
  await w.executeScript(`location.hash = '#/chat/${long.id}'`);
  await w.wait(async () => (await w.findElements({ css: `[data-message="${lastId}"]` })).length > 0, 20000);
  await new Promise((r) => setTimeout(r, Number(process.env.TVL_BENCH_IDLE_SECONDS ?? 10) * 1000));
  const pss = pssOfTree(windowPid(home));
  console.log(`idle memory with the chat page and the long conversation: ${pss.toFixed(1)} MiB; goal: at most 220 MiB: ${pss <= 220 ? 'met' : 'missed'}`);
  console.log(`load average at end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
} catch (e) {
  failed = !e.stop;
  if (failed) console.error(`chat benchmark failed: ${e.message}`);
} finally {
  await closeWindow(w);
  await service.close();
  await driver.stop();
  home.remove();
}
process.exit(failed ? 1 : 0);
