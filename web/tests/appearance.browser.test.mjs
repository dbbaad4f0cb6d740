// The whole window as a new user meets it, in both of the looks it is laid
// out for: a dark desktop in Chinese at the smallest window (1024×680), and
// a light one in English at the default size (1440×920). Every page follows
// the theme, fits the width without a horizontal scroll bar, shows only
// texts of its language (no message key, no English sentence in Chinese),
// names every control, keeps its texts readable against their background
// (4.5:1) and is entered from the keyboard with a visible focus; the empty states (no conversations, no games, a library without a
// game or without archives, an empty trash) are shown. No page shows a raw
// JSON object, a command's name or a status code, no control lies outside
// the window or its row, and an English window shows no Chinese character
// outside user data, also after it has imported, installed, uninstalled,
// restored from the trash, searched the mod sites and met refusals. A
// screenshot of each page in each look is kept
// (`<theme>-<language>-<page>.png`).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key } from 'selenium-webdriver';
import { By, call, closeWindow, go, openWindow, pressCss, privateHome, screenshot, startDriver, stable, until, waitFor, waitReady } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { release, startCatalog } from './support/catalog_service.mjs';
import { startSites } from './support/sites.mjs';

const messages = (code) => JSON.parse(readFileSync(new URL(`../src/i18n/messages/${code}.json`, import.meta.url), 'utf8'));
const en = messages('en');
const zh = messages('zh-CN');
const keys = Object.keys(en);
// English sentences that Chinese replaces: the longest literal piece of each.
const englishOnly = Object.entries(en)
  .filter(([k, v]) => zh[k] !== v)
  .map(([, v]) => v.split(/\{\w+\}/).sort((a, b) => b.length - a.length)[0].trim())
  .filter((piece) => piece.length >= 12 && /[a-z]+ [a-z]+/i.test(piece));

// Every command the window can call: none of their names is a text for the user.
const commandNames = [...new Set([...readFileSync(new URL('../src/ipc/commands.ts', import.meta.url), 'utf8')
  .matchAll(/invoke(?:Bytes)?\('([a-z_]+)'/g)].map((m) => m[1]))];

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
  let shown = '';
  await waitFor(async () => (shown = await w.findElement(By.css('div.status[data-status]')).getText()) === '', 15000, 'the page\'s calls')
    .catch((e) => { throw new Error(`${e.message} (the status line says "${shown}")`); });
}

/** What a page shows that it should not: its problems, as text. */
const lookScript = `
  const [keys, english, chinese, commands] = arguments;
  const text = document.querySelector('main').innerText;
  const problems = [];
  // What the user reads: the page, its toasts and the status line; a text
  // in another language (a language's own name) says so with lang.
  const shownText = (root, skip) => {
    let out = '';
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('select, [lang]:not(html)') || el.getClientRects().length === 0) continue;
      if (skip && el.closest(skip)) continue;
      out += n.textContent + '\\n';
    }
    return out;
  };
  const shown = (skip) => ['main', '.toasts', 'div.status[data-status]'].map((css) => document.querySelector(css)).filter(Boolean)
    .map((root) => shownText(root, skip)).join('\\n');
  const read = shown();
  if (/\\{\\s*"[^"]+"\\s*:/.test(read)) problems.push('a raw JSON object: ' + read.match(/\\{\\s*"[^"]+"\\s*:.{0,60}/)[0]);
  for (const name of commands) if (new RegExp('(^|[^\\\\w.:/-])' + name + '($|[^\\\\w.-])').test(read)) problems.push('a command name: ' + name);
  // An identifier shown as one (a server's id, a slug) is set in code.
  const prose = shown('code, pre, kbd');
  const code = prose.match(/(^|\\s)[a-z]+_[a-z_]+(?=$|[\\s,.:;)])/m);
  if (code) problems.push('a status code: ' + code[0].trim());
  if (!chinese) {
    const han = read.match(/.{0,20}[\\u3400-\\u9fff].{0,20}/);
    if (han) problems.push('Chinese in an English window: ' + han[0]);
  }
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
    // Inside the window across, and inside the row it belongs to.
    const box = el.getBoundingClientRect();
    if (box.left < -1 || box.right > window.innerWidth + 1) problems.push('a control outside the window: ' + el.outerHTML.slice(0, 120));
    const row = el.closest('li, tr, [data-row]');
    if (row) {
      const r = row.getBoundingClientRect();
      if (box.left < r.left - 1 || box.right > r.right + 1 || box.top < r.top - 1 || box.bottom > r.bottom + 1)
        problems.push('a control outside its row: ' + el.outerHTML.slice(0, 120));
    }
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
  const { problems: found, brightness, lang: shown } = await w.executeScript(lookScript, keys, englishOnly, lang === 'zh-CN', commandNames);
  assert.deepEqual(found, [], `${page}`);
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

/** A zip made with Debian's 7zz from the given files. */
function zip(home, name, files) {
  const dir = join(home.root, `${name}.src`);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
  const out = join(home.root, name);
  execFileSync('7zz', ['a', '-tzip', out, '.'], { cwd: dir, stdio: 'ignore' });
  return out;
}

test('light, en at 1440×920: after importing, installing, uninstalling, restoring, a sites search and refusals, every text is English', async () => {
  const theme = 'light';
  const lang = 'en';
  const sites = await startSites();
  const home = privateHome();
  Object.assign(home.env, catalog.env, sites.env);
  home.env.GTK_THEME = 'Adwaita';
  const driver = await startDriver(home);
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await w.manage().window().setRect({ width: 1440, height: 920 });
    assert.equal((await call(w, 'set_app_locale', { locale: lang })).ok, true);
    await w.navigate().refresh();
    await waitReady(w);
    const folder = steamGame(home, { appId: '5152', installDir: 'RoadGame' });
    await installAdapter(w, 'tvltestgame');
    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });

    // The import's review on the library page: its summary, a note and a
    // warning, none of them red.
    const archive = zip(home, 'Road.zip', { 'one.esp': 'one' });
    await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="importPath"]');
    await stable(async () => w.findElement(By.css('input[name="importPath"]')).sendKeys(archive));
    await pressCss(w, 'button[name="planImport"]');
    await w.wait(until.elementLocated(By.css('[data-plan="import"] [data-plan-entry]')), 20000);
    assert.equal(await w.findElement(By.css('[data-plan="import"] [data-plan-summary]')).getText(), 'Import the local archive into the manager: Road.zip');
    assert.equal(await w.findElement(By.css('[data-plan="import"] [data-plan-entry] [data-impact="add"]')).getText(), 'Add', 'the impact in the window\'s language');
    const levels = await Promise.all((await w.findElements(By.css('[data-plan="import"] [data-plan-warnings] li'))).map((li) => li.getAttribute('data-level')));
    assert.deepEqual(levels, ['note', 'warning']);
    const [noteColor, refusalColor] = await w.executeScript(`
      const probe = document.createElement('p'); probe.className = 'field-error'; document.body.append(probe);
      const out = [getComputedStyle(document.querySelector('[data-plan="import"] [data-level="note"]')).color, getComputedStyle(probe).color];
      probe.remove(); return out;`);
    assert.notEqual(noteColor, refusalColor, 'a note is not shown as a refusal');
    await look(w, { theme, lang, page: 'an import under review', shot: 'library-import-review' });
    await pressCss(w, '[data-plan="import"] button[name="approvePlan"]');
    await w.wait(until.elementLocated(By.css('[data-plan="import"][data-plan-state="applied"]')), 30000);

    // Two installs, one of them uninstalled, and a file of the game restored
    // from the trash, through the commands the pages call.
    const installed = async (name, file) => {
      const imports = await must(w, 'plan_import_archive', { path: zip(home, name, { [file]: file }) });
      await must(w, 'apply_plan', { planId: imports.plan.id });
      const planned = await must(w, 'plan_install', { request: {
        gameId: game.id, artifactPath: imports.artifactPath, filename: name, name, modType: 'data',
        mappings: [{ source: file, destination: file }], source: 'local',
      } });
      await must(w, 'apply_plan', { planId: planned.plan.id });
      return planned;
    };
    const install = await installed('Second.zip', 'two.esp');
    await installed('Third.zip', 'three.esp');
    const uninstall = await must(w, 'plan_uninstall', { installId: install.installId });
    await must(w, 'apply_plan', { planId: uninstall.id });
    const loose = join(folder, 'Data', 'loose.esp');
    writeFileSync(loose, 'loose');
    const trashed = await must(w, 'trash_paths', { request: { paths: [loose], reason: 'test', game_id: game.id } });
    await must(w, 'apply_plan', { planId: trashed.id });
    const item = (await must(w, 'list_trash', { includeRestored: false })).find((i) => i.original_path === loose);
    const restore = await must(w, 'restore_trash', { ids: [item.id], overwrite: false });
    await must(w, 'apply_plan', { planId: restore.id });

    // A refusal beside the control that met it: the game has no launch program yet.
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] button[name="launchGame"]');
    await pressCss(w, 'button[name="launchGame"]');
    await w.wait(until.elementLocated(By.css('[data-page-root="game"] [data-field-error]')), 15000);
    await look(w, { theme, lang, page: 'a refused launch', shot: 'game-refusal' });

    // Every page again, now that the core has written its texts for this window.
    for (const page of pages) {
      await go(w, page);
      await look(w, { theme, lang, page: `${page} after the roads`, shot: `${page}-roads` });
    }
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
    await look(w, { theme, lang, page: 'game details after the roads', shot: 'game-details-roads' });
    await go(w, 'trash');
    await w.wait(until.elementLocated(By.css('[data-trash-item]')), 15000);
    await waitFor(async () => (await w.findElement(By.css('[data-page-root="trash"]')).getText()).includes('Uninstall Second.zip'), 15000, 'the uninstall\'s reason in English');
    await look(w, { theme, lang, page: 'trash after the roads', shot: 'trash-roads' });
    // Its long paths wrap within the smallest window too.
    await w.manage().window().setRect({ width: 1024, height: 680 });
    await look(w, { theme, lang, page: 'trash after the roads at 1024×680', shot: 'trash-roads-narrow' });
    await w.manage().window().setRect({ width: 1440, height: 920 });
    await go(w, 'history');
    await pressCss(w, 'button[name="tabInstalls"]');
    await w.wait(until.elementLocated(By.xpath('//tr[.//td[contains(., "Third.zip")]]')), 15000);
    await look(w, { theme, lang, page: 'installs in History', shot: 'history-installs' });

    // A search of the mod sites: its hits and every site's status, the
    // sites without a key or a community among them.
    await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="searchQuery"]');
    await stable(async () => w.findElement(By.css('input[name="searchQuery"]')).sendKeys('lantern'));
    await pressCss(w, 'button[name="searchMods"]');
    await w.wait(until.elementLocated(By.css('[data-search-hit][data-project="AbCd1234"]')), 30000);
    const states = await stable(async () =>
      Promise.all((await w.findElements(By.css('[data-source-status]'))).map((s) => s.getAttribute('data-state'))));
    assert.ok(states.includes('available') && states.includes('missing_key'), JSON.stringify(states));
    await look(w, { theme, lang, page: 'a search of the mod sites', shot: 'library-search' });
  } finally {
    await closeWindow(w);
    await driver.stop();
    await sites.stop();
    home.remove();
  }
});
