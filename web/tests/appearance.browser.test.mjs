// The whole window as a new user meets it, in both of the looks it is laid
// out for: a dark desktop in Chinese at the smallest window (1024×680), and
// a light one in English at the default size (1440×920). Every page follows
// the theme, fits the width without a horizontal scroll bar, shows only
// texts of its language (no message key, no English sentence in Chinese),
// names every control, keeps its texts readable against their background
// (4.5:1) and is entered from the keyboard with a visible focus; the empty states (no conversations, no games, a library without a
// game or without archives, an empty trash) are shown. A screenshot of each
// page in each look is kept (`<theme>-<language>-<page>.png`).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Key } from 'selenium-webdriver';
import { By, call, closeWindow, go, openWindow, privateHome, screenshot, startDriver, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { release, startCatalog } from './support/catalog_service.mjs';

const messages = (code) => JSON.parse(readFileSync(new URL(`../src/i18n/messages/${code}.json`, import.meta.url), 'utf8'));
const en = messages('en');
const zh = messages('zh-CN');
const keys = Object.keys(en);
// English sentences that Chinese replaces: the longest literal piece of each.
const englishOnly = Object.entries(en)
  .filter(([k, v]) => zh[k] !== v)
  .map(([, v]) => v.split(/\{\w+\}/).sort((a, b) => b.length - a.length)[0].trim())
  .filter((piece) => piece.length >= 12 && /[a-z]+ [a-z]+/i.test(piece));

const pages = ['chat', 'game', 'library', 'history', 'plugins', 'catalog', 'trash', 'settings', 'storage', 'onboarding'];
// The empty state each page shows a new user, where it has one.
const emptyStates = { chat: 'conversations', game: 'games', library: 'library-games', trash: 'trash' };

let catalog;
before(async () => {
  catalog = await startCatalog([
    { name: 'Tvl Test Game', aliases: ['TTG'], releases: [release({ pluginId: 21, releaseId: 201, slug: 'tvllookpkg' })] },
  ]);
});
after(() => catalog?.close());

/** Waits until the page's first calls have answered (the frame's status area is empty). */
async function settled(w) {
  await waitFor(async () => (await w.findElement(By.css('[data-status]')).getText()) === '', 15000, 'the page\'s calls');
}

/** What a page shows that it should not: its problems, as text. */
const lookScript = `
  const [keys, english, chinese] = arguments;
  const text = document.querySelector('main').innerText;
  const problems = [];
  const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);
  const width = [document.documentElement.scrollWidth, document.documentElement.clientWidth];
  if (width[0] > width[1]) problems.push('wider than the window: ' + width.join(' > '));
  for (const key of keys) if (text.includes(key)) problems.push('a message key: ' + key);
  if (chinese) for (const piece of english) if (text.includes(piece)) problems.push('English in Chinese: ' + piece);
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  for (const el of document.querySelectorAll('main a[href], main button, main input, main select, main textarea, main summary')) {
    if (!visible(el)) continue;
    const name = (el.getAttribute('aria-label') || el.textContent || el.title || (el.labels && [...el.labels].map((l) => l.textContent).join('')) || '').trim();
    if (!name) problems.push('a control without a name: ' + el.outerHTML.slice(0, 120));
    if (el.tabIndex < 0) problems.push('a control the keyboard cannot reach: ' + el.outerHTML.slice(0, 120));
  }
  // Text against what is behind it: at least 4.5:1 (WCAG AA), disabled controls aside.
  const rgb = (c) => c.match(/[\\d.]+/g).map(Number);
  const lum = ([cr, cg, cb]) => [cr, cg, cb].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const behind = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c.length < 4 || c[3] > 0.5) return c;
    }
    return rgb(getComputedStyle(document.body).backgroundColor);
  };
  const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || seen.has(el) || !visible(el) || el.closest(':disabled, [aria-hidden="true"], .sr-only')) continue;
    seen.add(el);
    const [l1, l2] = [lum(rgb(getComputedStyle(el).color)), lum(behind(el))].sort((a, b) => b - a);
    const ratio = (l1 + 0.05) / (l2 + 0.05);
    if (ratio < 4.5) problems.push('contrast ' + ratio.toFixed(2) + ': ' + n.textContent.trim().slice(0, 60));
  }
  return { problems, brightness: r + g + b, lang: document.documentElement.lang };`;

/** Tab from the page's top lands on a control inside it, with a visible focus ring. */
async function keyboardEnters(w, page) {
  await w.executeScript("document.getElementById('main').focus()");
  await w.actions().sendKeys(Key.TAB).perform();
  const [inside, outline, tag] = await w.executeScript(
    "const el = document.activeElement; return [!!el.closest('main'), getComputedStyle(el).outlineStyle, el.tagName]");
  assert.ok(inside, `${page}: Tab from the page's top stays in the page (${tag})`);
  assert.notEqual(outline, 'none', `${page}: the focused ${tag} shows its focus`);
}

async function look(w, { theme, lang, page, shot }) {
  await settled(w);
  const { problems, brightness, lang: shown } = await w.executeScript(lookScript, keys, englishOnly, lang === 'zh-CN');
  assert.deepEqual(problems, [], `${page}`);
  assert.equal(shown, lang);
  if (theme === 'dark') assert.ok(brightness < 150, `${page}: a dark background`);
  else assert.ok(brightness > 600, `${page}: a light background`);
  await keyboardEnters(w, page);
  await screenshot(w, `${theme}-${lang === 'zh-CN' ? 'zh' : 'en'}-${shot ?? page}`);
}

async function goTo(w, hash, root) {
  await w.executeScript(`window.location.hash = ${JSON.stringify(hash)}`);
  return w.wait(until.elementLocated(By.css(root)), 20000);
}

for (const [theme, lang, size] of [
  ['dark', 'zh-CN', { width: 1024, height: 680 }],
  ['light', 'en', { width: 1440, height: 920 }],
]) {
  test(`${theme}, ${lang} at ${size.width}×${size.height}: every page as a new user meets it`, async () => {
    const home = privateHome();
    Object.assign(home.env, catalog.env);
    // GTK's dark variant is what WebKit reports as prefers-color-scheme.
    home.env.GTK_THEME = theme === 'dark' ? 'Adwaita:dark' : 'Adwaita';
    const driver = await startDriver(home);
    const w = await openWindow(driver.url);
    try {
      await waitReady(w);
      await w.manage().window().setRect(size);
      assert.equal((await call(w, 'set_app_locale', { locale: lang })).ok, true);
      await w.navigate().refresh();
      await waitReady(w);
      for (const page of pages) {
        await go(w, page);
        if (emptyStates[page]) await w.wait(until.elementLocated(By.css(`[data-empty="${emptyStates[page]}"]`)), 15000);
        await look(w, { theme, lang, page });
      }
      // A conversation open with its composer.
      const conversation = await must(w, 'create_conversation', { title: 'Tvl', category: null, workspaceGameIds: null });
      await goTo(w, `#/chat/${encodeURIComponent(conversation.id)}`, '[data-composer]');
      await look(w, { theme, lang, page: 'a conversation', shot: 'chat-conversation' });
      // A registered game: its details and its library, still empty.
      const folder = steamGame(home, { appId: '5151', installDir: 'LookGame' });
      await installAdapter(w, 'tvltestgame');
      const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
      await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
      await look(w, { theme, lang, page: 'game details', shot: 'game-details' });
      await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-empty="library"]');
      await look(w, { theme, lang, page: 'library of a game', shot: 'library-game' });
    } finally {
      await closeWindow(w);
      await driver.stop();
      home.remove();
    }
  });
}
