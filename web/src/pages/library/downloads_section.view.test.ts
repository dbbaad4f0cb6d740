import { describe, expect, it } from 'vitest';
import { createRenderer, h, nextTick } from 'vue';
import type { ArtifactRecord, Game } from '../../ipc';
import { locale } from '../../i18n';
import { finished } from '../../app/downloads';
import DownloadsSection from './DownloadsSection.vue';

// A tree of plain objects in place of a document: enough to read what the
// section draws.
interface Node { tag: string; text: string; attrs: Record<string, unknown>; children: Node[]; parent: Node | null }
const node = (tag: string, text = ''): Node => ({ tag, text, attrs: {}, children: [], parent: null });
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
  patchProp: (n, key, _prev, next) => { n.attrs[key] = next; },
});
const textOf = (n: Node): string => (n.tag === '#text' ? n.text : n.tag === '#comment' ? '' : n.children.map(textOf).join(''));
const all = (n: Node, test: (x: Node) => boolean): Node[] => [...(test(n) ? [n] : []), ...n.children.flatMap((c) => all(c, test))];

const game = { id: 'game_a', name: 'Game A' } as Game;
function recorded(id: string, problem: ArtifactRecord['problem'], libraryEntryId: string | null = null): ArtifactRecord {
  return {
    artifact: { id, path: `/data/downloads/x/${id}-lantern.zip`, filename: 'lantern.zip', size: 2048, sha256: 'a'.repeat(64), sha512: 'b'.repeat(128),
      integrity_verified: false, requires_review: true, auto_install_allowed: false, warnings: [] },
    sourceId: 'modrinth', projectId: 'p', versionId: 'v', name: 'Lantern', version: '1.0', createdAt: 't', projectPage: null,
    gameId: 'game_a', gameName: 'Game A', libraryEntryId, problem,
  };
}

describe("the game's finished downloads", () => {
  it('say in the window language which one must be downloaded again, and only that one', async () => {
    locale.value = 'en';
    finished.value = [
      recorded('changed', { key: 'download.file_changed', args: { filename: 'lantern.zip' }, message: '下载的文件 lantern.zip 在下载后被改动，已删除。请重新下载。' }),
      recorded('cut', { key: 'download.file_incomplete', args: { filename: 'lantern.zip' }, message: '下载的文件 lantern.zip 不完整或已不存在，已清理。请重新下载。' }),
      recorded('filed', null, 'filed'),
    ];
    const root = node('div');
    createApp({ render: () => h(DownloadsSection, { game }) }).mount(root);
    await nextTick();
    const rows = all(root, (x) => 'data-recorded-download' in x.attrs);
    expect(rows.map((r) => r.attrs['data-artifact-id'])).toEqual(['changed', 'cut', 'filed']);
    const problems = rows.map((r) => all(r, (x) => 'data-download-problem' in x.attrs).map(textOf));
    expect(problems).toEqual([
      ['The downloaded file lantern.zip changed after it was downloaded and was removed. Download it again.'],
      ['The downloaded file lantern.zip is incomplete or missing and was cleaned up. Download it again.'],
      [],
    ]);
    expect(textOf(root)).not.toMatch(/[\u4e00-\u9fff]/);
  });
});
