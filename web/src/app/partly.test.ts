import { afterEach, describe, expect, it } from 'vitest';
import type { PartlyRolledBack } from '../ipc';
import { partlyNow, refreshPartly, setAsideFiles, stillPartly } from './partly';

const change = (transactionId: string): PartlyRolledBack => ({
  transactionId, gameId: 'g', installId: null, summary: transactionId, summaryMessage: null, createdAt: '2026-12-30T10:00:00Z', setAside: [],
  files: [{ path: '/games/g/Data/a.esp', keptAt: null, keptIn: null }],
});

/** A bridge whose answers to list_partly_rolled_back the test hands out one at a time. */
function fakeBridge() {
  const waiting: Array<(answer: unknown) => void> = [];
  const failing: Array<(error: unknown) => void> = [];
  (globalThis as { window?: unknown }).window = {
    __TVL__: {
      invoke: (command: string) => {
        expect(command).toBe('list_partly_rolled_back');
        return new Promise((resolve, reject) => {
          waiting.push(resolve);
          failing.push(reject);
        });
      },
      listen: () => Promise.resolve(() => {}),
    },
  };
  return {
    calls: () => waiting.length,
    answer: (i: number, list: PartlyRolledBack[]) => waiting[i]!(list),
    fail: (i: number) => failing[i]!({ kind: 'io', message: 'db locked' }),
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  partlyNow.value = null;
});

describe('the banner of changes start-up could not undo in full', () => {
  it('counts those still not fully undone as last read', () => {
    const cases: Array<[string, string[], PartlyRolledBack[] | null, number]> = [
      ['not read yet: as start-up said', ['a', 'b'], null, 2],
      ['both still listed', ['a', 'b'], [change('a'), change('b')], 2],
      ['one finished since', ['a', 'b'], [change('b')], 1],
      ['all finished', ['a'], [], 0],
      ['a change left so later, from a page, is not one of start-up', ['a'], [change('later')], 0],
      ['nothing at start-up', [], [change('a')], 0],
    ];
    for (const [name, atStart, now, expected] of cases) expect(stillPartly(atStart, now), name).toBe(expected);
  });

  it('is read again after the last change, a reading asked for meanwhile included, and keeps its last reading when one fails', async () => {
    const core = fakeBridge();
    const first = refreshPartly();
    void refreshPartly();
    void refreshPartly();
    expect(core.calls()).toBe(1);
    core.answer(0, [change('a'), change('b')]);
    await settle();
    // The asks made while the first reading ran are one more reading, after it.
    expect(core.calls()).toBe(2);
    expect(partlyNow.value?.map((p) => p.transactionId)).toEqual(['a', 'b']);
    core.answer(1, [change('b')]);
    await first;
    expect(partlyNow.value?.map((p) => p.transactionId)).toEqual(['b']);

    const failed = refreshPartly();
    core.fail(2);
    await failed;
    expect(partlyNow.value?.map((p) => p.transactionId)).toEqual(['b']);
  });
});

describe('what an undo set aside', () => {
  const entries = [
    { operation: { op: 'copy', src: '/data/staging/x/a.esp', dst: '/games/g/Data/a.esp' } },
    { operation: { op: 'move', src: '/games/g/Data/old.esp', dst: '/games/g/Data/Sub/old.esp' } },
  ];
  it('is named by the paths of the game it was taken from, with where it is now', () => {
    const cases: Array<[string, string[], Array<{ path: string; at: string }>]> = [
      ['what an entry placed', ['0-undone'], [{ path: 'Data/a.esp', at: '/games/g/.tvl-retained/tx_a/0-undone' }]],
      ['a move\'s source and what it replaced', ['1-source', '1-original'], [
        { path: 'Data/Sub/old.esp', at: '/games/g/.tvl-retained/tx_a/1-original' },
        { path: 'Data/old.esp', at: '/games/g/.tvl-retained/tx_a/1-source' },
      ]],
      ['a name no entry explains keeps its own', ['7-undone', 'notes.txt'], [
        { path: '.tvl-retained/tx_a/7-undone', at: '/games/g/.tvl-retained/tx_a/7-undone' },
        { path: '.tvl-retained/tx_a/notes.txt', at: '/games/g/.tvl-retained/tx_a/notes.txt' },
      ]],
      ['numbers in order', ['1-undone', '0-undone'], [
        { path: 'Data/a.esp', at: '/games/g/.tvl-retained/tx_a/0-undone' },
        { path: 'Data/Sub/old.esp', at: '/games/g/.tvl-retained/tx_a/1-undone' },
      ]],
    ];
    for (const [name, names, files] of cases) {
      const shown = setAsideFiles('/games/g/.tvl-retained/tx_a/', names, entries);
      expect(shown.root, name).toBe('/games/g');
      expect(shown.files, name).toEqual(files);
    }
  });

  it('names the game folder alone when nothing could be read', () => {
    expect(setAsideFiles('/games/g/.tvl-retained/tx_a', [], [])).toEqual({ root: '/games/g', files: [] });
  });
});
