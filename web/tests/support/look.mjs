// The check of what a page shows a user, shared by the walks through the
// window: only texts of its language (no message key, no English sentence in
// Chinese, no Chinese character in English outside user data, the chosen
// option of a select included), no raw JSON, command name, snake_case word
// (set in code or not), raw OS error or other code word or machine form, no
// zero count and no plural for one, no heading over nothing, every control named, inside the window and its row,
// reached from the keyboard with a visible focus, and its texts readable
// against their background. User data (the names and files a test made) is
// given by the caller and taken out of the text before it is judged.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Key } from 'selenium-webdriver';
import { By, HANG, call, screenshot, until, waitFor, waitReady } from './window.mjs';

const messages = (code) => JSON.parse(readFileSync(new URL(`../../src/i18n/messages/${code}.json`, import.meta.url), 'utf8'));
const en = messages('en');
const zh = messages('zh-CN');
const keys = Object.keys(en);
// English sentences that Chinese replaces: the longest literal piece of each.
const englishOnly = Object.entries(en)
  .filter(([k, v]) => zh[k] !== v)
  .map(([, v]) => v.split(/\{\w+\}/).sort((a, b) => b.length - a.length)[0].trim())
  .filter((piece) => piece.length >= 12 && /[a-z]+ [a-z]+/i.test(piece));

// Every command the window can call: none of their names is a text for the user.
const commandNames = [...new Set([...readFileSync(new URL('../../src/ipc/commands.ts', import.meta.url), 'utf8')
  .matchAll(/invoke(?:Bytes)?\('([a-z_]+)'/g)].map((m) => m[1]))];

// Code words of the core that a page shows only in words: plan operations
// and impacts, download phases, an inspection's advice, plugin sources and
// the installer format's group rules.
const codeWords = [
  'copy', 'move', 'add', 'overwrite', 'mkdir', 'write_text', 'compress', 'extract',
  'connecting', 'downloading', 'retrying', 'verifying', 'completed',
  'safe_uninstall', 'rollback_install', 'rollback_replacement', 'rollback_successor', 'review_shared_paths', 'review_file_state',
  'external', 'builtin',
  'SelectAny', 'SelectAll', 'SelectOne', 'SelectExactlyOne', 'SelectAtMostOne', 'SelectAtLeastOne',
];

/** Waits until the page's first calls have answered (the frame's status area is empty). */
export async function settled(w) {
  let shown = '';
  await waitFor(async () => (shown = await w.findElement(By.css('div.status[data-status]')).getText()) === '', HANG, 'the page\'s calls')
    .catch((e) => { throw new Error(`${e.message} (the status line says "${shown}")`); });
}

/** What a page shows that it should not: its problems, as text. */
export const lookScript = `
  const [keys, english, chinese, commands, codeWords, userData, hidden] = arguments;
  // What the user wrote or made (a game's name, an archive's files) is theirs to name as they like.
  const ofUser = (t) => userData.reduce((out, d) => out.split(d).join(' \u2022 '), t);
  const text = ofUser(document.querySelector('main').innerText);
  const problems = [];
  // The text of a root as the user reads it; a text in another language (a
  // language's own name) says so with lang.
  const shownText = (root, skip) => {
    let out = '';
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      // What a closed disclosure holds is not shown, whatever boxes the engine keeps for it.
      if (!el || el.closest('select, [lang]:not(html), details:not([open]) > :not(summary)') || el.getClientRects().length === 0) continue;
      if (skip && el.closest(skip)) continue;
      out += n.textContent + '\\n';
    }
    return out;
  };
  // A select shows its chosen option, which the walk over text nodes does not reach.
  const chosen = (skip) => [...document.querySelectorAll('main select, .toasts select')]
    .filter((el) => el.getClientRects().length > 0 && !el.closest('[lang]:not(html)') && !(skip && el.closest(skip)))
    .map((el) => (el.selectedOptions[0] ? el.selectedOptions[0].textContent : '')).join('\\n');
  // What the user reads: the page, its toasts, the status line and the downloads panel when it is open.
  const roots = ['main', '.toasts', 'div.status[data-status]', 'aside[data-downloads-panel]'];
  const shown = (skip) => ofUser(roots.map((css) => document.querySelector(css)).filter(Boolean)
    .map((root) => shownText(root, skip)).join('\\n') + '\\n' + chosen(skip));
  const read = shown();
  if (/\\{\\s*"[^"]+"\\s*:/.test(read)) {
    const where = [...document.querySelectorAll('main *')].find((el) => el.children.length === 0 && /\\{\\s*"[^"]+"\\s*:/.test(el.textContent) && el.getClientRects().length > 0);
    problems.push('a raw JSON object: ' + read.match(/\\{\\s*"[^"]+"\\s*:.{0,60}/)[0] + (where ? ' in ' + where.outerHTML.slice(0, 80) + ' under ' + where.parentElement.outerHTML.slice(0, 120) : ''));
  }
  // The tool an agent called is shown by the name the agent used.
  const named = shown('[data-tool-name]');
  for (const name of commands) if (new RegExp('(^|[^\\\\w.:/-])' + name + '($|[^\\\\w.-])').test(named)) problems.push('a command name: ' + name);
  // A snake_case word is a record's status, a setting, a tool or an id,
  // whether set in code or not; a file or folder name (beside a slash or
  // before its extension) is the user's.
  const prose = shown('code, pre, kbd');
  const snake = read.match(/(^|[\\s(\u201c"'])([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?=$|[\\s,:;)\u201d"']|\\.(?:\\s|$))/m);
  if (snake) problems.push('a snake_case word: ' + snake[2]);
  if (!chinese) {
    const han = read.match(/.{0,20}[\\u3400-\\u9fff].{0,20}/);
    if (han) problems.push('Chinese in an English window: ' + han[0]);
  }
  const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\\d+/g).map(Number);
  const width = [document.documentElement.scrollWidth, document.documentElement.clientWidth];
  if (width[0] > width[1]) problems.push('wider than the window: ' + width.join(' > '));
  for (const key of keys) if (text.includes(key)) problems.push('a message key: ' + key);
  // Code words and machine forms, in prose or set in code: a text that is
  // only a code word, a dotted setting reference, a time stamp in its ISO
  // form, a note in brackets, a word said twice around a dash, a version
  // given twice, a count glued to its word or in the wrong plural.
  for (const piece of read.split('\\n').map((l) => l.trim())) {
    if (codeWords.includes(piece)) problems.push('a code word: ' + piece);
  }
  const machine = [
    [/\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}/, 'an ISO time stamp'],
    [/(^|[^\\p{L}\\p{N}.,:\\/-])0 [\\p{L}\\u3400-\\u9fff]+/u, 'a count of zero'],
    [/(^|\\n)\\s*\\[[^\\]\\n]{3,}\\]\\s*($|\\n)/, 'a note in brackets'],
    [/(^|[^\\p{L}])(\\p{L}+) — \\2($|[^\\p{L}])/u, 'a word said twice'],
    [/(^|[^\\d.])(\\d+(?:\\.\\d+)+) \\2($|[^\\d.])/, 'a version given twice'],
    [/[^\\s(]\\((?:and|plus) \\d+ more\\)/, 'a count glued to the word before it'],
    [/\\(os error \\d+\\)/, 'a raw OS error'],
  ];
  // One of a thing in English: a word in -s after it is a plural, unless the singular itself ends so.
  if (!chinese) machine.push([/(^|[^\\d.,])1 (?!\\w*(?:ss|us|is|ous)\\b)[a-z]{2,}s\\b/, 'a plural for one']);
  for (const [pattern, what] of machine) {
    const m = read.match(pattern);
    if (m) problems.push(what + ': ' + m[0].trim());
  }
  // What only the application's own folders hold (its staging area) is no name for the user.
  for (const piece of hidden) if (read.includes(piece)) problems.push('an internal path: ' + piece);
  // A heading with nothing under it: a list's title shown while it is
  // empty. What follows it up to the next heading or the end of its box is
  // its content; a box that holds only the heading (a header) is looked past.
  const control = 'button, input, select, textarea, a[href], img, svg, progress';
  const holds = (el) => el.getClientRects().length > 0 && (el.innerText.trim() !== '' || el.matches(control) || !!el.querySelector(control));
  const overNothing = (h) => {
    for (let node = h; ;) {
      for (let s = node.nextElementSibling; s; s = s.nextElementSibling) {
        if (/^H[1-6]$/.test(s.tagName)) return true;
        if (holds(s)) return false;
      }
      const up = node.parentElement;
      if (!up || up.matches('main, body') || up.innerText.trim() !== h.innerText.trim()) return true;
      node = up;
    }
  };
  for (const h of document.querySelectorAll(roots.map((r) => ['h2', 'h3', 'h4'].map((t) => r + ' ' + t).join(', ')).join(', '))) {
    if (h.getClientRects().length > 0 && !h.closest('details:not([open])') && overNothing(h)) problems.push('a heading with nothing under it: ' + h.innerText.trim().slice(0, 60));
  }
  // A reference to a stored setting is set in code where the user wrote it (a server's secrets).
  const reference = prose.match(/\\b[a-z]+\\.[a-z]+_[a-z_]+\\.[a-z_]+\\b/);
  if (reference) problems.push('a setting reference: ' + reference[0]);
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

/**
 * Tab from the page's top lands on a control inside it, with a visible
 * focus ring. The ring is drawn only in the active window: windows of other
 * tests on the same display can take that from this one, so it is asked
 * back first, and the ring is judged only while the window has it.
 */
export async function keyboardEnters(w, page) {
  const hasFocus = () => w.executeScript('return document.hasFocus()');
  if (!(await hasFocus())) {
    await w.switchTo().window(await w.getWindowHandle());
    await w.executeScript('window.focus()');
  }
  await w.executeScript("document.getElementById('main').focus()");
  await w.actions().sendKeys(Key.TAB).perform();
  // The ring and the window's focus are read in one script: read apart, a
  // focus taken by another window and given back in between judged a ring
  // drawn without focus. A ring may also follow the focus by a frame.
  const read = () => w.executeScript(
    "const el = document.activeElement; return [!!el.closest('main'), getComputedStyle(el).outlineStyle, el.tagName, document.hasFocus()]");
  let [inside, outline, tag, focused] = await read();
  assert.ok(inside, `${page}: Tab from the page's top stays in the page (${tag})`);
  for (const end = Date.now() + HANG; focused && outline === 'none' && Date.now() < end;) {
    await new Promise((done) => setTimeout(done, 50));
    [, outline, , focused] = await read();
  }
  if (focused) assert.notEqual(outline, 'none', `${page}: the focused ${tag} shows its focus`);
}

/** What the page shows that breaks a rule above (`problems`), its background's brightness and its language; `userData` is taken out of the text first, `hidden` must not be shown at all. */
export function problemsOf(w, { lang, userData = [], hidden = [] }) {
  return w.executeScript(lookScript, keys, englishOnly, lang === 'zh-CN', commandNames, codeWords, userData, hidden);
}

/**
 * Checks what the page shows against every rule above and keeps its
 * screenshot. With `failing` (an array) a page's problems are added to it
 * and the walk goes on, so that one run names every screen that fails;
 * without, the first page with a problem fails the test.
 */
export async function look(w, { theme, lang, page, shot, userData = [], hidden = [], failing }) {
  await settled(w);
  const { problems: found, brightness, lang: shown } = await problemsOf(w, { lang, userData, hidden });
  if (failing) {
    if (found.length > 0) failing.push({ page, problems: found });
  } else {
    assert.deepEqual(found, [], `${page}`);
  }
  assert.equal(shown, lang);
  if (theme === 'dark') assert.ok(brightness < 150, `${page}: a dark background`);
  else assert.ok(brightness > 600, `${page}: a light background`);
  await keyboardEnters(w, page);
  await screenshot(w, `${theme}-${lang === 'zh-CN' ? 'zh' : 'en'}-${shot ?? page}`);
}

/** Brings the started window to `size` and its texts to `lang`, as the core applies a new language: by a reload. */
export async function showIn(w, { size, lang }) {
  await waitReady(w);
  await w.manage().window().setRect(size);
  assert.equal((await call(w, 'set_app_locale', { locale: lang })).ok, true);
  await w.navigate().refresh();
  await waitReady(w);
}

/** Opens a page by its address and waits for `root` in it. */
export async function goTo(w, hash, root) {
  await w.executeScript(`window.location.hash = ${JSON.stringify(hash)}`);
  return w.wait(until.elementLocated(By.css(root)), HANG);
}
