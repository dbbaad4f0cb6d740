// Quitting the real window while a Connect, started from the settings page,
// waits on a stdio server whose command is a shell wrapper that starts a
// child of its own (as npx and shell launchers do): the window ends within
// seconds, neither the wrapper nor its child outlives it, and the next start
// opens the data folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, go, openWindow, pressCss, privateHome, startDriver, until, waitFor, waitReady } from './support/window.mjs';

let home;
let driver;
before(async () => {
  home = privateHome();
  driver = await startDriver(home);
});
after(async () => {
  await driver?.stop();
  home?.remove();
});

// State letter, parent and group of a process; null once it is gone.
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, parent, group] = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { state, parent: Number(parent), group: Number(group) };
  } catch {
    return null;
  }
}
// A zombie waiting for init counts as ended.
const running = (pid) => {
  const s = stat(pid);
  return s !== null && s.state !== 'Z' && s.state !== 'X';
};
const groupRunning = (group) =>
  readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n))
    .some((n) => {
      const s = stat(Number(n));
      return s !== null && s.group === group && s.state !== 'Z' && s.state !== 'X';
    });

test('a window closed while Connect waits on a wrapper leaves none of its processes behind', async () => {
  const ready = join(home.root, 'wrapper.ready');
  const script = join(home.root, 'wrapper.sh');
  const sleep = existsSync('/usr/bin/sleep') ? '/usr/bin/sleep' : '/bin/sleep';
  writeFileSync(script, `#!/bin/sh\n${sleep} 120 &\necho "$$ $!" > '${ready}'\nwait\n`);
  chmodSync(script, 0o700);
  const config = {
    id: 'wrapper', name: 'Wrapper', transport: 'stdio', command: script, args: [], url: null,
    env_secret_refs: {}, bearer_secret_ref: null, enabled: true, builtin: false,
  };
  const pids = () => {
    if (!existsSync(ready)) return [];
    const text = readFileSync(ready, 'utf8');
    return text.endsWith('\n') ? text.trim().split(/\s+/).map(Number) : [];
  };

  const w = await openWindow(driver.url);
  let app = 0;
  try {
    await waitReady(w);
    const created = await call(w, 'mcp_create', { config });
    assert.equal(created.ok, true, JSON.stringify(created.value));
    await go(w, 'settings');
    await w.wait(until.elementLocated(By.css('[data-section="mcp-servers"] [data-server="wrapper"]')), HANG);
    await pressCss(w, '[data-server="wrapper"] button');
    await w.wait(until.elementLocated(By.css('dialog[data-dialog="mcp-connect"] [data-mcp-connect-config]')), HANG);
    await w.findElement(By.css('dialog[data-dialog="mcp-connect"] input[type="checkbox"]')).click();
    await pressCss(w, 'dialog[data-dialog="mcp-connect"] button[name="confirm"]');
    // Quit only once the wrapper's own child runs.
    await waitFor(async () => pids().length === 2, HANG, 'the wrapper and its child');
    app = stat(pids()[0])?.parent ?? 0;
    assert.ok(app > 1, 'the wrapper is the window\'s child');
    // The exit the window manager's close makes (an exit request without a
    // code); the driver's own end of a session kills the window outright.
    process.kill(app, 'SIGTERM');
    await waitFor(async () => !running(app), HANG, 'the window to end');
  } finally {
    await closeWindow(w);
  }
  const [wrapper, child] = pids();
  await waitFor(async () => !running(wrapper) && !running(child), HANG, 'the wrapper and its child to end');
  assert.equal(groupRunning(wrapper), false, 'the wrapper\'s process group outlived the window');

  // The next start opens the data folder; the Connect that never finished
  // remembers no start.
  const again = await openWindow(driver.url);
  try {
    await waitReady(again);
    const remembered = await call(again, 'mcp_startup_requests');
    assert.deepEqual(remembered, { ok: true, value: [] });
  } finally {
    await closeWindow(again);
  }
});
