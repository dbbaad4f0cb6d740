import { describe, expect, it } from 'vitest';
import type { GamePlanConflict } from '../../ipc';
import { blockerRow } from './blockers';

// A planned library install as the core lists it: the stored zh-CN texts with their keyed forms.
const planned: GamePlanConflict = {
  id: 'txn_1', kind: 'file_plan', status: 'planned', title: '文件计划',
  summary: '从模组库安装 BetterSky.7z 到 MyGame', paths: ['/games/MyGame/Data/sky.esp'],
  detail: '计划操作：复制 (copy) ×2', planId: 'txn_1', canResolve: true, resolutionHint: null,
  summaryMessage: { key: 'plan.library_install', args: { name: 'BetterSky.7z', game: 'MyGame' }, message: '从模组库安装 BetterSky.7z 到 MyGame' },
  operations: [{ op: 'copy', count: 2 }, { op: 'mkdir', count: 1 }],
  resolutionHintMessage: null,
};

describe('a blocker of a game change in the page\'s words', () => {
  it.each([
    ['en', { title: 'A change not carried out yet', summary: 'Install BetterSky.7z from the mod library into MyGame', state: 'Not approved', operations: 'Copy × 2, Create folder × 1', hint: null }],
    ['zh-CN', { title: '尚未执行的文件计划', summary: '从模组库安装 BetterSky.7z 到 MyGame', state: '未批准', operations: '复制 × 2, 新建文件夹 × 1', hint: null }],
  ])('names what a planned install would do and where, in %s', (locale, row) => {
    expect(blockerRow(planned, locale)).toEqual(row);
  });

  it('renders fixed hints and summaries from their keys', () => {
    const recovery: GamePlanConflict = {
      ...planned, kind: 'recovery', status: 'recovery_failed', title: '待恢复的文件事务', operations: [], canResolve: false,
      summary: '其他文件事务的恢复尚未完成，暂时不能更改适配包绑定。',
      summaryMessage: { key: 'conflict.recovery_elsewhere_adapter', args: {}, message: '其他文件事务的恢复尚未完成，暂时不能更改适配包绑定。' },
      resolutionHint: '请先恢复事务；游戏库不能解除待恢复的事务。',
      resolutionHintMessage: { key: 'conflict.hint_recovery', args: {}, message: '请先恢复事务；游戏库不能解除待恢复的事务。' },
    };
    const row = blockerRow(recovery, 'en');
    expect(row.title).toBe('A change still being recovered');
    expect(row.state).toBe('Recovery failed');
    expect(row.summary).toMatch(/^Another change is still being recovered/);
    expect(row.hint).toMatch(/cannot be dismissed here/);
    expect(row.operations).toBeNull();
  });

  it('does not show an approval\'s bare title, the name of the agent\'s tool, as its summary', () => {
    const approval: GamePlanConflict = {
      ...planned, kind: 'approval', status: 'pending', title: 'install_library_mod', summary: 'install_library_mod',
      summaryMessage: undefined, planId: null, operations: [],
    };
    expect(blockerRow(approval, 'en')).toMatchObject({ title: 'A request of the assistant awaiting your answer', summary: null, state: 'Awaiting your answer' });
    // With its plan's summary it says what the plan would do.
    expect(blockerRow({ ...approval, summary: planned.summary, summaryMessage: planned.summaryMessage }, 'en').summary)
      .toBe('Install BetterSky.7z from the mod library into MyGame');
  });

  it('keeps a text the core stored without a key, and a state it has no word for, as they came', () => {
    const row = blockerRow({ ...planned, summary: 'Hand-written plan', summaryMessage: null, status: 'odd_state' }, 'en');
    expect(row.summary).toBe('Hand-written plan');
    expect(row.state).toBe('odd_state');
  });
});
