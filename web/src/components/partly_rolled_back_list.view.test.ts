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
  { transactionId: 'tx_a', gameId: 'g', summary: 'install', files: [
    { path: '/games/g/Data/a.esp', keptAt: '/data/backups/txn_a/1.original' },
    { path: '/games/g/Data/b.esp', keptAt: null },
  ] },
  { transactionId: 'tx_b', gameId: null, summary: 'restore', files: [{ path: '/games/h/c.txt', keptAt: '/data/trash/t/payload' }] },
];

describe('the changes not fully undone', () => {
  it('name each file left and where its earlier version is kept, or that none is', () => {
    const { rows } = draw(changes);
    expect(rows.map((r) => r.attrs['data-transaction-id'])).toEqual(['tx_a', 'tx_b']);
    const files = rows.map((r) => all(r, (x) => 'data-left-file' in x.attrs).map(textOf));
    expect(files).toEqual([
      ['/games/g/Data/a.esp — its earlier version is kept at /data/backups/txn_a/1.original', '/games/g/Data/b.esp — no earlier version is kept'],
      ['/games/h/c.txt — its earlier version is kept at /data/trash/t/payload'],
    ]);
    expect(rows.map((r) => textOf(r))).toEqual([
      expect.stringContaining('Not fully undone: 2 files were left where they are'),
      expect.stringContaining('Not fully undone: 1 files were left where they are'),
    ]);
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

  it('draw nothing when every change was undone in full', () => {
    expect(textOf(draw([]).root)).toBe('');
  });
});
