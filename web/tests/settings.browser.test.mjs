// The settings page in the real window: the language changes at once and
// survives a restart, the local MCP server starts only through its
// confirmation dialog and stops again, sites, servers and skills are named
// in words (no id, no setting key), and sections whose commands the core
// does not register show the core's answer instead of breaking the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By, HANG, call, closeWindow, go, openWindow, press, pressCss, privateHome, registered, screenshot, startDriver, until, waitReady } from './support/window.mjs';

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

async function navText(w) {
  return w.findElement(By.id('nav-settings')).getText();
}

async function chooseLanguage(w, code) {
  await w.findElement(By.css(`select[name="locale"] option[value="${code}"]`)).click();
}

test('the language changes at once and survives a restart', async () => {
  let w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'settings');
    await chooseLanguage(w, 'zh-CN');
    await w.wait(async () => (await navText(w)) === '设置', HANG);
    await chooseLanguage(w, 'en');
    await w.wait(async () => (await navText(w)) === 'Settings', HANG);
    assert.equal(await w.executeScript('return document.documentElement.lang'), 'en');
  } finally {
    await closeWindow(w);
  }
  w = await openWindow(driver.url);
  try {
    await waitReady(w);
    assert.equal(await navText(w), 'Settings');
    const answer = await call(w, 'get_app_locale');
    assert.deepEqual(answer, { ok: true, value: { locale: 'en', effective_locale: 'en' } });
  } finally {
    await closeWindow(w);
  }
});

test('the local MCP server starts only after its confirmation, shows its endpoint and stops', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'settings');
    await w.wait(until.elementLocated(By.css('[data-section="local-mcp"] [data-mcp-running]')), HANG);
    const text = async (css) => {
      try {
        return await w.findElement(By.css(`[data-section="local-mcp"] ${css}`)).getText();
      } catch (e) {
        // Redrawn meanwhile: the section may hold no such element for a moment.
        if (e.name === 'StaleElementReferenceError' || e.name === 'NoSuchElementError') return '';
        throw e;
      }
    };
    const running = () => text('[data-mcp-running]');
    const endpoint = () => text('[data-mcp-endpoint]');
    await w.wait(async () => (await running()) !== '', HANG);
    const stopped = await running();

    // Cancelled: nothing starts.
    await pressCss(w, '[data-section="local-mcp"] button[name="startLocalMcp"]');
    // Found afresh each time: the section may draw the dialog again meanwhile.
    const dialogShown = async () => {
      try {
        return await w.findElement(By.css('dialog[data-dialog="start-local-mcp"]')).isDisplayed();
      } catch (e) {
        if (e.name === 'StaleElementReferenceError' || e.name === 'NoSuchElementError') return false;
        throw e;
      }
    };
    await w.wait(dialogShown, HANG);
    await pressCss(w, 'dialog[data-dialog="start-local-mcp"] button[name="cancel"]');
    await w.wait(async () => !(await dialogShown()), HANG);
    assert.equal((await call(w, 'mcp_server_status')).value.running, false);

    // Confirmed: it runs on a loopback endpoint, shown on the page.
    await pressCss(w, '[data-section="local-mcp"] button[name="startLocalMcp"]');
    await w.wait(dialogShown, HANG);
    await pressCss(w, 'dialog[data-dialog="start-local-mcp"] button[name="confirm"]');
    await w.wait(async () => /^http:\/\/127\.0\.0\.1:\d+/.test(await endpoint()), HANG);
    const status = (await call(w, 'mcp_server_status')).value;
    assert.equal(status.running, true);
    assert.equal(await endpoint(), status.endpoint);
    assert.notEqual(await running(), stopped);
    await w.executeScript('window.scrollTo(0, 0)');
    await screenshot(w, 'settings');

    await pressCss(w, '[data-section="local-mcp"] button[name="stopLocalMcp"]');
    await w.wait(async () => (await endpoint()) === '—', HANG);
    assert.equal((await call(w, 'mcp_server_status')).value.running, false);
  } finally {
    await closeWindow(w);
  }
});

test('sites, servers and skills are named in words, and a missing key says which one it is', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'settings');
    await w.wait(until.elementLocated(By.css('[data-site-key="r7q"][data-key-state="unset"]')), HANG);
    await w.wait(until.elementLocated(By.css('[data-section="mcp-servers"] [data-server="brennix_http"] [data-secret]')), HANG);
    await w.wait(until.elementLocated(By.css('[data-section="skills"] [data-skill-kind="system"]')), HANG);
    const shown = await w.executeScript(`
      const row = document.querySelector('[data-server="brennix_http"]');
      return {
        maker: row.innerText,
        sites: [...document.querySelectorAll('[data-site-key]')].map((f) => f.innerText.split('\\n')[0].trim()),
        kinds: [...new Set([...document.querySelectorAll('[data-skill-kind]')].map((e) => e.dataset.skillKind + '=' + e.innerText))],
      }`);
    assert.match(shown.maker, /^Brennix\n/);
    assert.match(shown.maker, /The Brennix API key is not set\./);
    assert.doesNotMatch(shown.maker, /brennix_http|api_key|mcp\./);
    assert.deepEqual(shown.sites, ['CurseForge API key', 'Nexus Mods API key', 'R7Q API key']);
    assert.ok(shown.kinds.includes('system=Built in'), shown.kinds.join(', '));
    // Connecting asks to confirm the whole configuration, each member named in words.
    await pressCss(w, '[data-server="brennix_http"] button');
    const dialog = await w.wait(until.elementLocated(By.css('dialog[data-dialog="mcp-connect"] [data-mcp-connect-config]')), HANG);
    const confirmed = await w.executeScript("return [...arguments[0].querySelectorAll('dt')].map((d) => d.innerText)", dialog);
    assert.deepEqual(confirmed.slice(0, 3), ['Display name', 'Description', 'Transport'], confirmed.join(', '));
    for (const label of confirmed) assert.doesNotMatch(label, /_/, label);
    // A built-in server's description reads in the window's language.
    const described = await w.executeScript("return arguments[0].querySelectorAll('dd')[1].innerText", dialog);
    assert.equal(described, 'Search mods on Brennix and view project and download details.');
    await pressCss(w, 'dialog[data-dialog="mcp-connect"] button[name="cancel"]');
    // A skill reads as its text, not as the record that carries it.
    await pressCss(w, '[data-section="skills"] li:has([data-skill-kind="system"]) button');
    const text = await w.wait(until.elementLocated(By.css('[data-skill-text] pre')), HANG);
    await w.wait(async () => (await text.getText()) !== '', HANG);
    assert.doesNotMatch(await text.getText(), /^\{/);
  } finally {
    await closeWindow(w);
  }
});

test('a section whose commands are not registered shows the core\'s answer', async (t) => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await go(w, 'settings');
    for (const [section, command] of [['model', 'get_settings'], ['mcp-servers', 'mcp_list'], ['skills', 'list_skills']]) {
      if (await registered(w, command)) continue;
      const error = await w.wait(until.elementLocated(By.css(`[data-section="${section}"] [data-field-error]`)), HANG);
      assert.equal(await error.getText(), `Command ${command} not found`);
    }
    // The page still works after those refusals.
    assert.ok(await w.findElement(By.css('select[name="locale"]')).isDisplayed());
    if (await registered(w, 'get_settings')) t.diagnostic('get_settings is registered: the model section loads');
  } finally {
    await closeWindow(w);
  }
});
