// What the library tests share: archives made with Debian's 7zz, a game
// folder read as a list of files, the approval of a reviewed plan, the
// import of a local archive on the library page and an install of it by
// mappings the user types.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { By, HANG, pressCss, stable, until } from './window.mjs';

/** A zip of the given files (path to content) made in `root`; its path. */
export function zip(root, name, files, options = []) {
  const dir = join(root, `${name}.src`);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  }
  const out = join(root, name);
  execFileSync('7zz', ['a', '-tzip', ...options, out, '.'], { cwd: dir, stdio: 'ignore' });
  return out;
}

/** Every file below `dir`, relative to it, sorted. */
export function tree(dir, base = dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? tree(p, base) : [p.slice(base.length + 1)];
  }).sort();
}

/** Approves the shown plan named `plan` and waits until it is applied. */
export async function approve(w, plan) {
  await pressCss(w, `[data-plan="${plan}"] button[name="approvePlan"]`);
  await w.wait(until.elementLocated(By.css(`[data-plan="${plan}"][data-plan-state="applied"]`)), HANG);
}

/** On the game's library page, plans the import of a local archive and approves it. */
export async function importArchive(w, gameId, path) {
  await planImport(w, gameId, path);
  await approve(w, 'import');
}

/** Asks for the import of a local file on the library page, and leaves its review open. */
export async function planImport(w, gameId, path) {
  await w.executeScript(`window.location.hash = '#/library/${encodeURIComponent(gameId)}'`);
  await w.wait(until.elementLocated(By.css('[data-page-root="library"] input[name="importPath"]')), HANG);
  await stable(async () => {
    const input = await w.findElement(By.css('input[name="importPath"]'));
    await input.clear();
    await input.sendKeys(path);
  });
  await pressCss(w, 'button[name="planImport"]');
}

/**
 * In the open install planner, takes the adapter's data type (or names it
 * where the core cannot show the adapter), maps each archive path to the
 * same path under the install root and asks for the plan.
 */
export async function planMappedInstall(w, paths) {
  await takeDataType(w);
  // The archive has no layout of its own: the user chooses its files from its list.
  await pressCss(w, 'input[name="useMappings"]');
  await w.wait(until.elementLocated(By.css(`[data-member-chooser] input[name="member"][data-member-path="${paths[0]}"]`)), HANG);
  for (const path of paths) await pressCss(w, `[data-member-chooser] input[name="member"][data-member-path="${path}"]`);
  // A chosen file goes to the same place under the install root unless the user says otherwise.
  for (const path of paths) {
    const destination = `[data-member-chooser] input[name="memberDestination"][data-member-path="${path}"]`;
    assert.equal(await stable(async () => w.findElement(By.css(destination)).getAttribute('value')), path);
  }
  await pressCss(w, 'button[name="planInstall"]');
}

/** In the open install planner, takes the adapter's data type, or names it where the core cannot show the adapter. */
export async function takeDataType(w) {
  const modTypeCss = '[data-section="install-planner"] [name="modType"]';
  // The planner redraws while the adapter's mod types arrive, which can
  // stale a located element under the driver's own wait.
  await w.wait(async () => stable(async () => (await w.findElements(By.css(modTypeCss))).length > 0), HANG);
  // The planner may redraw once the adapter's mod types arrive: find it afresh.
  for (let attempt = 0; ; ++attempt) {
    try {
      const modType = await w.findElement(By.css(modTypeCss));
      if ((await modType.getTagName()) === 'input') await modType.sendKeys('data');
      break;
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || attempt >= 5) throw e;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}
