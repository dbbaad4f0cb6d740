// What blocks a change to a game (a plan not carried out, a change still
// being recovered, a request of the assistant awaiting an answer), in the
// page's words: what the plan would do and where, its state, what its
// entries do, and what dismissing it means.
import type { GamePlanConflict } from '../../ipc';
import { lookup } from '../../i18n/locales';
import { renderStored } from '../../i18n/native';
import { wordFor } from '../../i18n/words';

export interface BlockerRow {
  title: string;
  /** What the plan would do, into which game; null when the core has nothing beyond the title. */
  summary: string | null;
  state: string;
  /** The plan's entries by operation ("Copy × 2, Create folder × 1"); null without entries. */
  operations: string | null;
  hint: string | null;
}

export function blockerRow(c: GamePlanConflict, locale: string): BlockerRow {
  const kind = ['file_plan', 'recovery', 'approval'].includes(c.kind) ? c.kind : 'file_plan';
  // An approval without a plan's summary carries only its title, the name of
  // the agent's tool: the kind's own words say it instead.
  const bare = c.kind === 'approval' && !c.summaryMessage && c.summary === c.title;
  const ops = c.operations ?? [];
  return {
    title: lookup(locale, `adapter.blocker.${kind}`),
    summary: bare || c.summary === '' ? null : renderStored(c.summary, c.summaryMessage, locale),
    state: wordFor(locale, 'adapter.blockerState', c.status),
    operations: ops.length === 0 ? null : ops.map((o) => `${wordFor(locale, 'plan.ops', o.op)} × ${o.count}`).join(', '),
    hint: c.resolutionHint === null ? null : renderStored(c.resolutionHint, c.resolutionHintMessage, locale),
  };
}
