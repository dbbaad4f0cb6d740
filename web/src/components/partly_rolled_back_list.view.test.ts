import { describe, expect, it } from 'vitest';
import { createRenderer, h } from 'vue';
import type { PartlyRolledBack } from '../ipc';
import PartlyRolledBackList from './PartlyRolledBackList.vue';

// A tree of plain objects in place of a document: enough to read what the
// list draws and to press its buttons.
interface Node { tag: string; text: string; attrs: Record<string, unknown>; on: Record<string, (e?: unknown) => void>; children: Node[]; parent: Node | null }
const node = (tag: string, text = ''): Node => ({ tag, text, attrs: {}, on: {}, children: [], parent: null });
const { createApp } = createRenderer<Node, Node>({
  createElement: (tag) => node(tag),
  createText: (text) => node('#text', text),
  createComment: (text) => node('#comment', text),
  setText: (n, text) => { n.text = text; },
  setElementText: (n, text) => { n.children = text ? [{ ...node('#text', text), parent: n }] : []; },
  insert: (child, parent, anchor) => {
    child.parent = parent;
    const at = anchor ? parent.children.indexOf(anchor) : -1;
    if (at < 0) parent.children.push(child); else parent.children.splice(at, 0, child);
  },
  remove: (child) => { if (child.parent) child.parent.children = child.parent.children.filter((c) => c !== child); },
  parentNode: (n) => n.parent,
  nextSibling: (n) => (n.parent ? (n.parent.children[n.parent.children.indexOf(n) + 1] ?? null) : null),
  patchProp: (n, key, _prev, next) => {
    if (/^on[A-Z]/.test(key)) n.on[key.slice(2).toLowerCase()] = next as (e?: unknown) => void;
    else n.attrs[key] = next;
  },
});
const textOf = (n: Node): string => (n.tag === '#text' ? n.text : n.tag === '#comment' ? '' : n.children.map(textOf).join(''));
const all = (n: Node, test: (x: Node) => boolean): Node[] => [...(test(n) ? [n] : []), ...n.children.flatMap((c) => all(c, test))];

function draw(changes: PartlyRolledBack[], busy = false, refusals: Record<string, string> = {}) {
  const finished: string[] = [];
  const root = node('div');
  createApp({ render: () => h(PartlyRolledBackList, { changes, busy, refusals, onFinish: (id: string) => finished.push(id) }) }).mount(root);
  return { root, finished, rows: all(root, (x) => 'data-partly-rolled-back' in x.attrs) };
}

const changes: PartlyRolledBack[] = [
  { transactionId: 'tx_a', gameId: 'g', installId: 'i_a', summary: '安装 Lantern', summaryMessage: { key: 'error.raw', message: 'Install Lantern', args: {} },
    createdAt: '2026-12-30T10:00:00Z', setAside: ['/games/g/.tvl-retained/tx_a'], files: [
    { path: '/games/g/Data/a.esp', keptAt: '/data/backups/txn_a/1.original', keptIn: 'backups' },
    { path: '/games/g/Data/b.esp', keptAt: null, keptIn: null },
  ] },
  { transactionId: 'tx_b', gameId: null, installId: null, summary: 'restore', summaryMessage: null, createdAt: '2026-12-29T10:00:00Z', setAside: [],
    files: [{ path: '/games/h/c.txt', keptAt: '/data/trash/t/payload', keptIn: 'trash' }] },
];

describe('the changes not fully undone', () => {
  it('name the change, each file left once and where its earlier version is, in words the user knows, and what to do', () => {
    const { rows } = draw(changes);
    expect(rows.map((r) => r.attrs['data-transaction-id'])).toEqual(['tx_a', 'tx_b']);
    expect(rows.map((r) => all(r, (x) => 'data-partly-summary' in x.attrs).map(textOf))).toEqual([['Install Lantern'], ['restore']]);
    expect(rows.map((r) => all(r, (x) => 'data-partly-time' in x.attrs).map(textOf)[0])).not.toContain('—');
    const files = rows.map((r) => all(r, (x) => 'data-left-file' in x.attrs).map(textOf));
    expect(files).toEqual([
      ['/games/g/Data/a.esp — its earlier version is kept in the manager’s backups and goes back when you finish the rollback', '/games/g/Data/b.esp — no earlier version is kept'],
      ['/games/h/c.txt — its earlier version is in the Trash, kept for this change, and goes back when you finish the rollback'],
    ]);
    expect(files.flat().some((f) => f.includes('backups/txn_') || f.includes('/payload'))).toBe(false);
    expect(rows.map((r) => all(r, (x) => 'data-partly-count' in x.attrs).map(textOf)[0])).toEqual([
      'Not fully undone: 2 files are not yet as they were',
      'Not fully undone: 1 file is not yet as it was',
    ]);
    for (const r of rows) expect(all(r, (x) => 'data-partly-todo' in x.attrs).map(textOf)[0]).toContain('“Finish the rollback”');
    // What the undo set aside: in the game folder, in words, not by the raw name of its folder there.
    const aside = rows.map((r) => all(r, (x) => 'data-set-aside' in x.attrs).map(textOf));
    expect(aside).toEqual([[expect.stringContaining('inside the game folder /games/g')], []]);
    expect(aside.flat().some((a) => a.includes('tx_a'))).toBe(false);
  });

  it('name what was set aside by the path in the game it was taken from', async () => {
    (globalThis as { window?: unknown }).window = {
      __TVL__: {
        invoke: (command: string, args: { path?: string; planId?: string }) => {
          if (command === 'read_dir' && args.path === '/games/g/.tvl-retained/tx_a')
            return Promise.resolve([{ name: '0-undone', path: '/games/g/.tvl-retained/tx_a/0-undone', is_dir: false, size: 1, modified: '' }]);
          if (command === 'get_file_plan' && args.planId === 'tx_a')
            return Promise.resolve({ id: 'tx_a', entries: [{ operation: { op: 'copy', src: '/data/staging/a.esp', dst: '/games/g/Data/a.esp' } }] });
          return Promise.reject({ kind: 'io', message: `unexpected ${command}` });
        },
        listen: () => Promise.resolve(() => {}),
      },
    };
    try {
      const { rows } = draw(changes);
      await new Promise((r) => setTimeout(r, 0));
      const files = all(rows[0]!, (x) => 'data-set-aside-file' in x.attrs);
      expect(files.map(textOf)).toEqual(['Data/a.esp']);
      expect(files[0]?.attrs.title).toBe('/games/g/.tvl-retained/tx_a/0-undone');
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });

  it('ask to finish the change whose button is pressed, not while busy, with its refusal beside it', () => {
    const { rows, finished } = draw(changes, false, { tx_b: 'The folder changed' });
    const buttons = rows.map((r) => all(r, (x) => x.attrs.name === 'finishRollback')[0]);
    buttons[1]?.on.click?.();
    buttons[0]?.on.click?.();
    expect(finished).toEqual(['tx_b', 'tx_a']);
    expect(rows.map((r) => all(r, (x) => 'data-field-error' in x.attrs).map(textOf))).toEqual([[], ['The folder changed']]);
    const busy = draw(changes, true);
    expect(all(busy.root, (x) => x.attrs.name === 'finishRollback').map((b) => b.attrs.disabled)).toEqual([true, true]);
  });

  it('name the folder to put back where the undo put a file into a folder moved away since', () => {
    const moved: PartlyRolledBack = { ...changes[1]!, files: [{ path: '/games/h/Data/c.txt', keptAt: null, keptIn: null, folderMovedAway: '/games/h/Data' }] };
    const { rows } = draw([moved]);
    const file = all(rows[0]!, (x) => 'data-left-file' in x.attrs)[0]!;
    expect(textOf(file)).toBe('/games/h/Data/c.txt — the undo put it into the folder that stood at /games/h/Data, which was moved away since: put that folder back; if that folder no longer exists, “Finish the rollback” lets the file go with it');
    expect(file.attrs['data-folder-moved-away']).toBe('/games/h/Data');
    // Where the app saw the folder go, that place is named.
    const seen: PartlyRolledBack = { ...changes[1]!, files: [{ path: '/games/h/Data/c.txt', keptAt: null, keptIn: null, folderMovedAway: '/games/h/Data', folderNow: '/home/u/Data-old' }] };
    const drawn = draw([seen]);
    expect(textOf(all(drawn.rows[0]!, (x) => 'data-left-file' in x.attrs)[0]!)).toBe('/games/h/Data/c.txt — the undo put it into the folder that stood at /games/h/Data, which now stands at /home/u/Data-old: put that folder back, or move the file from there back to its place');
    // A file of the same folder whose earlier version is still kept: the undo never put it there, only the change's own went with it.
    const waiting: PartlyRolledBack = { ...changes[1]!, files: [
      { path: '/games/h/Data/b.txt', keptAt: '/data/backups/txn_b/1.original', keptIn: 'backups', folderMovedAway: '/games/h/Data', folderNow: '/home/u/Data-old' },
      { path: '/games/h/Data/a.txt', keptAt: '/data/trash/t/payload', keptIn: 'trash', folderMovedAway: '/games/h/Data' },
    ] };
    expect(all(draw([waiting]).rows[0]!, (x) => 'data-left-file' in x.attrs).map(textOf)).toEqual([
      '/games/h/Data/b.txt — its earlier version is kept in the manager’s backups and goes back when you finish the rollback',
      '/games/h/Data/a.txt — its earlier version is in the Trash, kept for this change, and goes back when you finish the rollback',
    ]);
  });

  it('name each file that went away with a folder moved out of the game, with that folder, never as not found', () => {
    const went: PartlyRolledBack = { ...changes[1]!, files: [], wentAway: [{ path: '/games/h/Data/s/B/c.txt', folder: '/games/h/Data/s/B' }] };
    const { rows } = draw([went]);
    expect(all(rows[0]!, (x) => 'data-partly-went-away' in x.attrs).map(textOf)).toEqual([
      '1 file went away with a folder moved out of the game, so it is not in it any more:',
    ]);
    const file = all(rows[0]!, (x) => 'data-went-away-file' in x.attrs)[0]!;
    expect(textOf(file)).toBe('/games/h/Data/s/B/c.txt — with the folder that stood at /games/h/Data/s/B');
    expect(file.attrs['data-folder']).toBe('/games/h/Data/s/B');
    expect(all(rows[0]!, (x) => 'data-partly-not-found' in x.attrs)).toEqual([]);
  });

  it('name the place that is now a link where a folder was, to move away before the folder goes back', () => {
    const linked: PartlyRolledBack = { ...changes[1]!, files: [{ path: '/games/h/Data/s/B/c.txt', keptAt: null, keptIn: null, notFolder: '/games/h/Data/s/B' }] };
    const { rows } = draw([linked]);
    const file = all(rows[0]!, (x) => 'data-left-file' in x.attrs)[0]!;
    expect(textOf(file)).toBe('/games/h/Data/s/B/c.txt — /games/h/Data/s/B is now a link or something else that is not a folder: move it away and put the folder back');
    expect(file.attrs['data-not-folder']).toBe('/games/h/Data/s/B');
  });

  it('say which earlier versions are kept nowhere now, and which files were not found anywhere and stay as they are', () => {
    const gone: PartlyRolledBack = { ...changes[0]!, setAside: [], files: [{ path: '/games/g/Data/a.esp', keptAt: null, keptIn: null, earlierMissing: true }],
      notFound: ['/games/g/Data/d.esp', '/games/g/Data/e.esp'] };
    const one: PartlyRolledBack = { ...changes[1]!, notFound: ['/games/h/f.txt'] };
    const { rows } = draw([gone, one, changes[0]!]);
    const file = all(rows[0]!, (x) => 'data-left-file' in x.attrs)[0]!;
    expect(textOf(file)).toBe('/games/g/Data/a.esp — its earlier version is no longer kept anywhere');
    expect(file.attrs['data-earlier-missing']).toBe('true');
    expect(rows.map((r) => all(r, (x) => 'data-partly-not-found' in x.attrs).map(textOf))).toEqual([
      ['2 files were not found anywhere the manager keeps them, so they are left as they are:'],
      ['1 file was not found anywhere the manager keeps it, so it is left as it is:'],
      [],
    ]);
    expect(rows.map((r) => all(r, (x) => 'data-not-found-file' in x.attrs).map(textOf))).toEqual([['/games/g/Data/d.esp', '/games/g/Data/e.esp'], ['/games/h/f.txt'], []]);
    // Not found is settled: it is not counted among the files left.
    expect(all(rows[0]!, (x) => 'data-partly-count' in x.attrs).map(textOf)).toEqual(['Not fully undone: 1 file is not yet as it was']);
  });

  it('say a change with nothing left in the way is ready to finish, with no count of no files and no files to move', () => {
    const ready: PartlyRolledBack = { ...changes[1]!, files: [] };
    const { rows } = draw([ready]);
    expect(all(rows[0]!, (x) => 'data-partly-count' in x.attrs)).toEqual([]);
    expect(all(rows[0]!, (x) => 'data-partly-todo' in x.attrs)).toEqual([]);
    expect(all(rows[0]!, (x) => 'data-partly-ready' in x.attrs).map(textOf)).toEqual([
      'Not fully undone, but nothing stands in the way any more: press “Finish the rollback” to finish it',
    ]);
    expect(all(rows[0]!, (x) => x.attrs.name === 'finishRollback').length).toBe(1);
  });

  it('say a change with no file listed is not fully undone, never ready, once its Finish was refused', () => {
    const held: PartlyRolledBack = { ...changes[1]!, files: [] };
    const refusal = 'This rollback cannot be finished: the change “Install Lantern” applied later holds /games/h/c.txt.';
    const { rows } = draw([held, { ...held, transactionId: 'tx_c' }], false, { [held.transactionId]: refusal });
    expect(all(rows[0]!, (x) => 'data-partly-ready' in x.attrs)).toEqual([]);
    expect(all(rows[0]!, (x) => 'data-partly-held' in x.attrs).map(textOf)).toEqual(['Not fully undone']);
    expect(all(rows[0]!, (x) => 'data-field-error' in x.attrs).map(textOf)).toEqual([refusal]);
    expect(all(rows[0]!, (x) => x.attrs.name === 'finishRollback').length).toBe(1);
    // Another change, not refused, still reads ready.
    expect(all(rows[1]!, (x) => 'data-partly-ready' in x.attrs).length).toBe(1);
    expect(all(rows[1]!, (x) => 'data-partly-held' in x.attrs)).toEqual([]);
  });

  it('say before any press what a later change holds, in the window\'s words, and never that the change is ready', () => {
    const finishHeld = {
      key: 'transaction.finish_held_by_later',
      args: { change: '安装 Lantern', changeMessage: JSON.stringify({ key: 'error.raw', args: {}, message: 'Install Lantern' }), changeId: 'tx_l', when: '2026-12-31 15:12:44 UTC', path: '/games/h/c.txt' },
      message: 'held',
    };
    const { rows } = draw([{ ...changes[1]!, files: [], finishHeld }]);
    expect(all(rows[0]!, (x) => 'data-partly-ready' in x.attrs)).toEqual([]);
    expect(all(rows[0]!, (x) => 'data-partly-held' in x.attrs).map(textOf)).toEqual(['Not fully undone']);
    const said = all(rows[0]!, (x) => 'data-partly-held-by' in x.attrs).map(textOf);
    expect(said.length).toBe(1);
    expect(said[0]).toContain('Install Lantern');
    expect(said[0]).toContain('/games/h/c.txt');
    expect(said[0]).not.toContain('UTC');
  });

  it('draw nothing when every change was undone in full', () => {
    expect(textOf(draw([]).root)).toBe('');
  });
});
