// The conversation list's order and each conversation's agent state, as the
// list's record gives it and as that conversation's events then change it.
import type { AgentEvent, Json } from '../../ipc';
import type { ConversationRecord } from './timeline';

export type AgentState = 'idle' | 'running' | 'waiting-answer' | 'waiting-approval';

/** Pinned first, then the most recently changed. */
export function sortConversations(list: readonly ConversationRecord[]): ConversationRecord[] {
  return [...list].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updated_at.localeCompare(a.updated_at) || a.id.localeCompare(b.id));
}

function asksQuestions(preview: Json | undefined): boolean {
  return typeof preview === 'object' && preview !== null && !Array.isArray(preview) && Array.isArray(preview.questions);
}

/** The state after an event (or, without one, from the list's record). */
export function statusAfter(e: AgentEvent | null, record: ConversationRecord['agent_status'] | null, before: AgentState = 'idle'): AgentState {
  if (!e) {
    if (record?.pending?.status === 'waiting-answer') return 'waiting-answer';
    if (record?.pending?.status === 'waiting-approval') return 'waiting-approval';
    return record?.turn_status === 'running' ? 'running' : 'idle';
  }
  switch (e.kind) {
    case 'turn-start':
    case 'approval-resolved':
      return 'running';
    case 'approval-request': {
      const p = e.payload as { preview?: Json } | null;
      return asksQuestions(p?.preview) ? 'waiting-answer' : 'waiting-approval';
    }
    case 'done':
      return 'idle';
    default:
      return before === 'idle' ? 'running' : before;
  }
}

/**
 * The newest state known for each conversation. A list read that was taken
 * before an event already applied here is older than that event, so it
 * changes nothing: the list is read while a turn runs, and its answer can
 * arrive after the events that followed the read.
 */
export class AgentStates {
  private readonly seen = new Map<string, number>();

  constructor(private readonly states: Map<string, AgentState>) {}

  fromRecord(id: string, record: ConversationRecord['agent_status'] | null): void {
    const at = record?.event_seq ?? 0;
    if (at < (this.seen.get(id) ?? 0)) return;
    this.seen.set(id, at);
    this.states.set(id, statusAfter(null, record));
  }

  fromEvent(id: string, e: AgentEvent): void {
    this.seen.set(id, Math.max(this.seen.get(id) ?? 0, e.seq));
    this.states.set(id, statusAfter(e, null, this.states.get(id)));
  }

  forget(id: string): void {
    this.seen.delete(id);
    this.states.delete(id);
  }
}
