// The real window under test: WebKitWebDriver, on a free loopback port and
// inside a private session bus, starts tolvane-automation (or the binary
// given) in a private home; selenium-webdriver's plain W3C client drives it.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const { By, until, WebDriver, Capabilities } = webdriver;
export { By, until };

const binaryDir = process.env.TVL_TEST_BINARY_DIR ?? '';

// The bound of every wait for a state: the tests wait for the state they
// need (a card's status, a command's answer, an element), and only a hang
// reaches this. A short clock standing in for "done" fails on a loaded
// machine where the window is merely slow.
export const HANG = 120000;
const driverProgram = process.env.TVL_WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

/** A private home with the environment the window gets in it. */
export function privateHome() {
  const root = mkdtempSync(join(tmpdir(), 'tvl-browser-'));
  const home = join(root, 'home');
  mkdirSync(home);
  const env = { ...process.env, HOME: home, TVL_DISABLE_ANALYTICS: '1' };
  for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k];
  return { root, home, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// Each driver by its address: its process group (its bus and the windows it
// starts are in it) and what it and its windows wrote to stderr; and each
// window's group, by its session.
const drivers = new Map();
const windowGroups = new WeakMap();

/** Whether a process of the group whose name begins with `prefix` is still running. */
function groupRuns(group, prefix) {
  for (const pid of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const open = stat.indexOf('(');
    const close = stat.lastIndexOf(')');
    const [state, , pgrp] = stat.slice(close + 2).split(' ');
    // A zombie has let go of its locks and its bus name already.
    if (state !== 'Z' && Number(pgrp) === group && stat.slice(open + 1, close).startsWith(prefix)) return true;
  }
  return false;
}

/**
 * One WebKitWebDriver for a test file; windows are started through it.
 * `heldToPermissions` runs the driver and its windows without the
 * capabilities that let root pass over permission bits, so that a folder
 * the user may not read or write is refused to the window as to any user.
 */
export async function startDriver(home, { heldToPermissions = false } = {}) {
  const port = await freePort();
  const command = ['dbus-run-session', '--', driverProgram, `--port=${port}`, '--host=127.0.0.1'];
  if (heldToPermissions && process.getuid?.() === 0) command.unshift('setpriv', '--bounding-set', '-dac_override,-dac_read_search');
  const child = spawn(command[0], command.slice(1), {
    env: home.env,
    stdio: ['ignore', 'ignore', 'pipe'],
    // Its own process group, so that the driver, the bus and every window
    // they started end together.
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  drivers.set(url, { group: child.pid, log: () => stderr });
  await waitFor(async () => (await fetch(`${url}/status`)).ok, HANG, 'WebKitWebDriver');
  return {
    url,
    log: () => stderr,
    stop: () =>
      new Promise((resolve) => {
        // A driver ended by a signal has no exit code, only its signal.
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        const signal = (name) => {
          try {
            process.kill(-child.pid, name);
          } catch {
            // Already gone.
          }
        };
        // A driver still waiting for a window that never answers does not
        // always heed SIGTERM.
        const force = setTimeout(() => signal('SIGKILL'), 5000);
        child.once('exit', () => {
          clearTimeout(force);
          signal('SIGKILL');
          resolve();
        });
        signal('SIGTERM');
      }),
  };
}

/** A WebDriver session: WebKitWebDriver starts the window for it. */
export async function openWindow(driverUrl, { binary = join(binaryDir, 'tolvane-automation'), timeoutMs = HANG } = {}) {
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary, args: [] });
  const executor = new http.Executor(new http.HttpClient(driverUrl));
  const driver = WebDriver.createSession(executor, caps);
  let timer;
  try {
    // The driver object comes at once; its session when the window accepted it.
    await Promise.race([
      driver.getSession(),
      new Promise(
        (_, reject) =>
          (timer = setTimeout(() => {
            // What the window said of its start, where it said anything.
            const said = drivers.get(driverUrl)?.log().slice(-4000) ?? '';
            reject(new Error(`no session in time${said ? `; the driver and window wrote:\n${said}` : ''}`));
          }, timeoutMs)),
      ),
    ]);
  } finally {
    clearTimeout(timer);
  }
  await driver.manage().setTimeouts({ script: HANG });
  if (drivers.has(driverUrl)) windowGroups.set(driver, drivers.get(driverUrl).group);
  return driver;
}

/**
 * A private home, its driver and a window ready on its first page; `env` is
 * added to the window's environment; `heldToPermissions` as for startDriver.
 */
export async function startWindow({ env = {}, heldToPermissions = false } = {}) {
  const home = privateHome();
  Object.assign(home.env, env);
  const driver = await startDriver(home, { heldToPermissions });
  const w = await openWindow(driver.url);
  await waitReady(w);
  return { home, driver, w };
}

/** Ends what startWindow began, whatever of it started. */
export async function stopWindow(started) {
  if (started?.w) await closeWindow(started.w);
  await started?.driver?.stop();
  started?.home?.remove();
}

/** Waits until the frame has asked its first commands and rendered. */
export async function waitReady(driver) {
  await waitFor(async () => (await driver.executeScript('return document.body.dataset.ready')) === 'true', HANG, 'the frame');
}

/** Calls a command through the page's bridge, as the pages do; {ok, value}. */
export function call(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__TVL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, value: e }));`,
    command,
    args,
  );
}

/** Whether the running core registers a command (the frame's not-found text says it does not). */
export async function registered(driver, command) {
  const r = await call(driver, command, null);
  return !(r.ok === false && r.value === `Command ${command} not found`);
}

export async function go(driver, page) {
  await driver.executeScript(`window.location.hash = '#/${page}'`);
  // A page's own chunk may still be loading: wait for its content.
  const root = `main[data-page="${page}"]`;
  await driver.wait(until.elementLocated(By.css(`${root} [data-page-root="${page}"], ${root} [data-empty]`)), HANG);
}

// WebKit takes a screenshot at the page's next painted update. The window
// paints without GL compositing, so a page that has stopped changing sends
// no update, the screenshot never comes, and the session, which answers one
// command at a time, stops answering altogether. While the picture is taken
// the page therefore repaints a transparent pixel on every frame.
const keepPainting = `
  const dot = document.createElement('div');
  dot.setAttribute('aria-hidden', 'true');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';
  document.documentElement.appendChild(dot);
  let on = true;
  const frame = () => {
    if (!on) return dot.remove();
    dot.style.opacity = dot.style.opacity === '0' ? '0.004' : '0';
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  window.__tvlStopPainting = () => { on = false; };`;

export async function screenshot(driver, name) {
  const dir = process.env.TVL_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await driver.executeScript(keepPainting);
  try {
    writeFileSync(join(dir, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  } finally {
    await driver.executeScript('window.__tvlStopPainting && window.__tvlStopPainting()');
  }
}

export async function closeWindow(driver) {
  let timer;
  try {
    await Promise.race([driver.quit(), new Promise((resolve) => (timer = setTimeout(resolve, 15000)))]);
  } catch {
    // The window may already have gone.
  } finally {
    clearTimeout(timer);
  }
  // A window started again on the same home while this one's process is
  // still ending would find the data folder's lock held, or hand its start
  // to the ending one over the bus, and never open a session. The driver
  // has answered after the end in every run seen; this makes it so.
  const group = windowGroups.get(driver);
  if (group !== undefined) await waitFor(async () => !groupRuns(group, 'tolvane'), HANG, 'the window to end');
}

export { waitFor };

/** The pid of the window's own process (the one a test-only stop halts), found in its driver's group. */
export function windowPid(driver) {
  const group = windowGroups.get(driver);
  if (group === undefined) throw new Error('a window not opened through openWindow');
  for (const pid of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const close = stat.lastIndexOf(')');
    const [state, , pgrp] = stat.slice(close + 2).split(' ');
    if (state !== 'Z' && Number(pgrp) === group && stat.slice(stat.indexOf('(') + 1, close).startsWith('tolvane')) return Number(pid);
  }
  throw new Error('the window has no process');
}

/** The state letter of a process as /proc tells it ('T' once it stopped itself); null once it is gone. */
export function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
  } catch {
    return null;
  }
}

/** Every file named `name` under `dir`. */
export async function findFiles(dir, name) {
  const { readdir } = await import('node:fs/promises');
  const out = [];
  async function walk(d) {
    let entries = [];
    try {
      entries = await readdir(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) await walk(p);
      else if (e.name === name) out.push(p);
    }
  }
  await walk(dir);
  return out;
}

/** Clicks an element after scrolling it to the middle, clear of the frame's fixed status bar. */
export async function press(driver, element) {
  try {
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
  } catch (e) {
    // Scrolling only helps the click; an element in a modal dialog is in
    // view already, and the driver sometimes refuses the script there.
    if (e.name !== 'WebDriverError') throw e;
  }
  await element.click();
}

/** Finds the element afresh and presses it, again if the page re-rendered it meanwhile. */
export async function pressCss(driver, css) {
  for (let attempt = 0; ; ++attempt) {
    try {
      const el = await driver.wait(until.elementLocated(By.css(css)), HANG);
      await driver.wait(until.elementIsVisible(el), HANG);
      return await press(driver, el);
    } catch (e) {
      // A redraw between finding and pressing leaves the driver's reference
      // stale, or (inside a script's arguments) not found at all.
      const redrawn = e.name === 'StaleElementReferenceError' || e.name === 'NoSuchElementError';
      if (!redrawn || attempt >= 3) throw e;
    }
  }
}

/** Runs `step` again when the page redrew the element it held meanwhile. */
export async function stable(step) {
  for (let attempt = 0; ; ++attempt) {
    try {
      return await step();
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || attempt >= 5) throw e;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

/**
 * The visible controls of the page (buttons, fields, links, summaries) that
 * the element matched by `css` lies over, at the page's top and at its end:
 * empty when it covers none. Refuses an element that is not shown in the
 * window, so a panel moved out of sight does not pass.
 */
export function controlsCovered(driver, css) {
  return driver.executeScript(
    `const over = document.querySelector(arguments[0]);
     if (!over) return ['no element ' + arguments[0]];
     const out = [];
     for (const y of [0, document.documentElement.scrollHeight]) {
       window.scrollTo(0, y);
       const c = over.getBoundingClientRect();
       if (c.width === 0 || c.height === 0 || c.top < -1 || c.left < -1 || c.bottom > window.innerHeight + 1 || c.right > window.innerWidth + 1)
         out.push('not in the window: ' + JSON.stringify(c));
       for (const el of document.querySelectorAll('main button, main input, main select, main textarea, main a[href], main summary')) {
         if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
         const r = el.getBoundingClientRect();
         if (r.width > 0 && r.height > 0 && r.left < c.right && r.right > c.left && r.top < c.bottom && r.bottom > c.top)
           out.push(el.outerHTML.slice(0, 120));
       }
     }
     window.scrollTo(0, 0);
     return out;`,
    css,
  );
}
