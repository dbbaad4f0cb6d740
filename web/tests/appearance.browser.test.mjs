// The window's look where it is easiest to break: a desktop in dark mode,
// the smallest window the pages are laid out for (1024×680) and a CJK
// language. Every built page follows the dark theme and fits the width
// without a horizontal scroll bar; a screenshot of each is kept.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeWindow, go, openWindow, privateHome, screenshot, startDriver, waitReady } from './support/window.mjs';

let home;
let driver;
before(async () => {
  home = privateHome();
  // GTK's dark variant is what WebKit reports as prefers-color-scheme.
  home.env.GTK_THEME = 'Adwaita:dark';
  driver = await startDriver(home);
});
after(async () => {
  await driver?.stop();
  home?.remove();
});

test('dark, 1024×680 and Chinese: every built page follows the theme and fits', async () => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await w.manage().window().setRect({ width: 1024, height: 680 });
    assert.equal((await call(w, 'set_app_locale', { locale: 'zh-CN' })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
    assert.equal(await w.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    for (const page of ['chat', 'game', 'library', 'history', 'plugins', 'catalog', 'trash', 'settings', 'storage', 'onboarding']) {
      await go(w, page);
      const [background, scrollWidth, clientWidth, lang] = await w.executeScript(
        'return [getComputedStyle(document.body).backgroundColor, document.documentElement.scrollWidth, document.documentElement.clientWidth, document.documentElement.lang]');
      const [r, g, b] = background.match(/\d+/g).map(Number);
      assert.ok(r + g + b < 150, `${page}: a dark background, not ${background}`);
      assert.ok(scrollWidth <= clientWidth, `${page}: ${scrollWidth} px wide in a ${clientWidth} px window`);
      assert.equal(lang, 'zh-CN');
      await screenshot(w, `dark-zh-${page}`);
    }
  } finally {
    await closeWindow(w);
  }
});
