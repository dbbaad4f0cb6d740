// A conversation as the page shows it: the stored messages of
// get_conversation, carried forward by the agent events that follow them.
// Nothing here is the page's own state: after a reload the same timeline
// is rebuilt from the same two sources. Events are applied once each, by
// their seq.
import type { AgentEvent, Json, JsonObject, NativeMessage } from '../../ipc';
import { outsideToolOf, type OutsideTool } from './tool_words';

export interface StoredMessage {
  id: string;
  role: string;
  content: string;
  origin?: Json;
  attachments?: Json[];
  reasoning: string | null;
  tool_calls: Json;
  tool_call_id: string | null;
}

export interface ConversationRecord {
  id: string;
  title: string;
  auto_title_pending: boolean;
  category: string | null;
  game_id: string | null;
  workspace_game_ids: string[] | null;
  archived: boolean;
  pinned: boolean;
  message_count: number;
  created_at: string;
  updated_at: string;
  permission_mode: string | null;
  agent_status?: {
    turn_id: string | null;
    turn_status: string | null;
    event_seq: number;
    pending: { approval_id: string; status: string } | null;
  };
}

export interface ToolCard {
  /** The model's id of the call; the stored tool message names it. */
  callId: string;
  toolCallId: string | null;
  name: string;
  arguments: Json;
  status: 'running' | 'done' | 'error';
  progress: Json[];
  result: Json;
  /** The failure keyed, as the live event carries it beside the result's text. */
  errorMessage?: NativeMessage;
  /** An outside server's tool as its approval named it. */
  outside?: OutsideTool;
}

export interface ShownMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  reasoning: string;
  /** Set while the text still grows. */
  streaming: boolean;
  fromOutsideAgent: boolean;
  tools: ToolCard[];
  attachments: Json[];
}

export interface Approval {
  approvalId: string;
  title: string;
  preview: Json;
  toolCallId: string | null;
}

export interface Timeline {
  messages: ShownMessage[];
  /** The last event applied. */
  seq: number;
  turnId: string | null;
  running: boolean;
  lastStatus: string | null;
  lastReason: string | null;
  error: string | null;
  /** The turn's failure keyed, when the event carried it. */
  errorMessage?: NativeMessage | null;
  usage: Json;
  approvals: Approval[];
  /** A turn began whose user message the page has not read yet. */
  needsReload: boolean;
  /**
   * Since when (ms since the epoch) the running turn has waited for the
   * model service: from the last event after which the service speaks next.
   * Null while a tool runs, an approval waits for the user, or no turn runs.
   */
  waitingSince: number | null;
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === 'string' ? v : '';
}

function parseMaybe(value: string): Json {
  try {
    return JSON.parse(value) as Json;
  } catch {
    return value;
  }
}

function isOutside(origin: Json | undefined): boolean {
  return isObject(origin) && origin.kind === 'mcp';
}

/** The timeline of stored messages: tool messages become their call's result. */
export function fromMessages(stored: readonly StoredMessage[]): Timeline {
  const messages: ShownMessage[] = [];
  const cards = new Map<string, ToolCard>();
  for (const m of stored) {
    if (m.role === 'tool') {
      const card = m.tool_call_id ? cards.get(m.tool_call_id) : undefined;
      if (card) {
        card.result = parseMaybe(m.content);
        card.status = isObject(card.result) && 'error' in card.result ? 'error' : 'done';
      }
      continue;
    }
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    const tools: ToolCard[] = [];
    if (Array.isArray(m.tool_calls)) {
      for (const call of m.tool_calls) {
        if (!isObject(call) || !isObject(call.function)) continue;
        const card: ToolCard = {
          callId: text(call.id),
          toolCallId: null,
          name: text(call.function.name),
          arguments: parseMaybe(text(call.function.arguments)),
          status: 'running',
          progress: [],
          result: null,
        };
        cards.set(card.callId, card);
        tools.push(card);
      }
    }
    messages.push({
      id: m.id,
      role: m.role,
      content: m.content,
      reasoning: m.reasoning ?? '',
      streaming: false,
      fromOutsideAgent: isOutside(m.origin),
      tools,
      attachments: m.attachments ?? [],
    });
  }
  return {
    messages, seq: 0, turnId: null, running: false, lastStatus: null, lastReason: null,
    error: null, usage: null, approvals: [], needsReload: false, waitingSince: null,
  };
}

function messageFor(t: Timeline, id: string | null): ShownMessage | undefined {
  if (!id) return undefined;
  let m = t.messages.find((x) => x.id === id);
  if (!m) {
    m = { id, role: 'assistant', content: '', reasoning: '', streaming: true, fromOutsideAgent: false, tools: [], attachments: [] };
    t.messages.push(m);
  }
  return m;
}

function cardFor(t: Timeline, toolCallId: string): ToolCard | undefined {
  for (let i = t.messages.length - 1; i >= 0; --i) {
    const found = t.messages[i]?.tools.find((c) => c.toolCallId === toolCallId);
    if (found) return found;
  }
  return undefined;
}

/** Applies one event; one already applied (by seq) changes nothing. */
export function applyEvent(t: Timeline, e: AgentEvent): void {
  if (e.seq <= t.seq) return;
  t.seq = e.seq;
  const p = isObject(e.payload) ? e.payload : {};
  t.waitingSince = waitAfter(t.waitingSince, e);
  switch (e.kind) {
    case 'turn-start': {
      t.turnId = e.turnId;
      t.running = true;
      t.error = null;
      t.lastStatus = null;
      t.lastReason = null;
      // A restart drops what followed its point; a new user message is read
      // from the store. Either way the stored form is read again.
      if ('historyThroughSeq' in p || !t.messages.some((m) => m.id === e.messageId)) t.needsReload = true;
      break;
    }
    case 'delta': {
      const m = messageFor(t, e.messageId);
      if (!m) break;
      m.streaming = true;
      m.content += text(p.content);
      m.reasoning += text(p.reasoning);
      break;
    }
    case 'reply-reset': {
      const m = messageFor(t, e.messageId);
      if (m) {
        m.content = '';
        m.reasoning = '';
      }
      break;
    }
    case 'usage':
      t.usage = e.payload;
      break;
    case 'tool-start': {
      const m = messageFor(t, e.messageId);
      if (!m) break;
      const callId = text(p.providerCallId);
      const existing = m.tools.find((c) => c.callId === callId);
      const card: ToolCard = existing ?? {
        callId, toolCallId: null, name: '', arguments: null, status: 'running', progress: [], result: null,
      };
      card.toolCallId = text(p.toolCallId) || null;
      card.name = text(p.name) || card.name;
      card.arguments = p.arguments ?? card.arguments;
      card.status = 'running';
      // An approval asked before the call's start names its outside tool already.
      const asked = t.approvals.find((a) => a.toolCallId !== null && a.toolCallId === card.toolCallId);
      const outside = asked ? outsideToolOf(asked.preview) : null;
      if (outside) card.outside = outside;
      if (!existing) m.tools.push(card);
      break;
    }
    case 'tool-progress': {
      const id = text(p.toolCallId);
      const card = id ? cardFor(t, id) : t.messages.flatMap((m) => m.tools).reverse().find((c) => c.status === 'running');
      card?.progress.push(e.payload);
      break;
    }
    case 'tool-result': {
      // A card read from the stored messages after its start knows only the
      // model's name of the call; the result names both.
      const providerCallId = text(p.providerCallId);
      const card = cardFor(t, text(p.toolCallId))
        ?? (providerCallId ? messageFor(t, e.messageId)?.tools.find((c) => c.callId === providerCallId && c.toolCallId === null) : undefined);
      if (card) {
        card.toolCallId = text(p.toolCallId) || card.toolCallId;
        card.status = p.status === 'done' ? 'done' : 'error';
        card.result = p.result ?? null;
        card.errorMessage = keyedOf(p.errorMessage);
      }
      break;
    }
    case 'approval-request': {
      const outside = outsideToolOf(p.preview ?? null);
      const card = outside ? cardFor(t, text(p.toolCallId)) : undefined;
      if (card && outside) card.outside = outside;
      t.approvals = t.approvals.filter((a) => a.approvalId !== p.approvalId);
      t.approvals.push({ approvalId: text(p.approvalId), title: text(p.title), preview: p.preview ?? null, toolCallId: text(p.toolCallId) || null });
      break;
    }
    case 'approval-resolved':
      t.approvals = t.approvals.filter((a) => a.approvalId !== p.approvalId);
      break;
    case 'error':
      t.error = text(p.message);
      t.errorMessage = keyedOf(p.error) ?? null;
      break;
    case 'done':
      t.running = false;
      t.lastStatus = text(p.status);
      t.lastReason = text(p.reason) || null;
      t.approvals = [];
      for (const m of t.messages) m.streaming = false;
      break;
    default:
      break;
  }
}

/** The event's time, or now when it carries none that reads. */
function eventTime(e: AgentEvent): number {
  const at = Date.parse(e.createdAt);
  return Number.isNaN(at) ? Date.now() : at;
}

/** Whom the turn waits for after an event: the service from the event's time, or someone else (null). */
function waitAfter(before: number | null, e: AgentEvent): number | null {
  switch (e.kind) {
    case 'turn-start':
    case 'delta':
    case 'reply-reset':
    case 'usage':
    case 'tool-result':
    case 'approval-resolved':
      return eventTime(e);
    case 'tool-start':
    case 'tool-progress':
    case 'approval-request':
    case 'done':
      return null;
    default:
      return before;
  }
}

/** A wait as minutes and seconds, "0:07", "12:30"; hours only when it came to that, "1:02:03". */
export function waitClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const [h, m, s] = [Math.floor(total / 3600), Math.floor(total / 60) % 60, total % 60];
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** The ask_user questionnaire of a preview, or null for a tool's approval. */
export interface Question {
  question: string;
  options: string[];
  multi: boolean;
}

// As the core decides it: without options a question takes one answer; a
// given flag decides; otherwise the question itself asks for several when
// one of its words is one of the core's multiple-choice words.
function effectiveMulti(question: string, hasOptions: boolean, given: boolean | null): boolean {
  if (!hasOptions) return false;
  if (given !== null) return given;
  return question.split(/[\s\uFEFF()[\]{}（）【】「」『』《》〈〉,.;:!?，。；：！？、]+/u).some((w) => w === '多选' || w === '可多选' || w === '可以多选');
}

export function questionsOf(preview: Json): { title: string | null; questions: Question[] } | null {
  if (!isObject(preview) || !Array.isArray(preview.questions)) return null;
  const questions: Question[] = [];
  for (const q of preview.questions) {
    if (!isObject(q)) continue;
    const options = Array.isArray(q.options) ? q.options.filter((o): o is string => typeof o === 'string') : [];
    const given = typeof q.multiSelect === 'boolean' ? q.multiSelect : null;
    questions.push({ question: text(q.question), options, multi: effectiveMulti(text(q.question), options.length > 0, given) });
  }
  return { title: typeof preview.title === 'string' ? preview.title : null, questions };
}

/**
 * The answer to a questionnaire in the form the core takes: the JSON text of
 * one entry per question, null for a skipped one, the text of a free or a
 * single answer, the list of a multiple choice.
 */
export function questionnaireAnswer(questions: readonly Question[], answers: ReadonlyArray<string | string[] | null>): string {
  return JSON.stringify(
    questions.map((q, i) => {
      const a = answers[i] ?? null;
      if (a === null) return null;
      if (Array.isArray(a)) return a.length > 0 ? a : null;
      const trimmed = a.trim();
      if (trimmed === '') return null;
      return q.multi ? [trimmed] : trimmed;
    }),
  );
}

/** The file operations of a reviewed plan, when a tool's result is one. */
export function planOperations(result: Json): JsonObject[] | null {
  if (!isObject(result)) return null;
  const plan = isObject(result.plan) ? result.plan : result;
  if (plan.requires_review !== true || !Array.isArray(plan.entries)) return null;
  return plan.entries.filter(isObject);
}

/** A keyed text of the core, when `v` is one. */
export function keyedOf(v: Json | undefined): NativeMessage | undefined {
  if (!isObject(v) || typeof v.key !== 'string' || typeof v.message !== 'string') return undefined;
  return { key: v.key, args: isObject(v.args) ? v.args : {}, message: v.message };
}

// The note the core appends to a reply cut short by cancelling, in each of
// the languages a turn can run in: "\n\n[" + the note + "]". The model reads
// it as written; the window says it in words of its own language.
const cancelNotes = [
  '本轮回复未完成：已取消', 'Reply incomplete: cancelled', '応答は完了していません：キャンセルされました',
  '응답이 완료되지 않았습니다: 취소됨', 'Antwort unvollständig: abgebrochen', 'Réponse incomplète : annulée',
  'Respuesta incompleta: cancelada', 'Resposta incompleta: cancelada', 'Ответ не завершён: отменено',
  'Risposta incompleta: annullata',
] as const;
export const replyCancelNotes: readonly string[] = cancelNotes;

/** A reply's text without the core's cancelling note, and whether it had one. */
export function replyText(content: string): { text: string; cancelled: boolean } {
  for (const note of cancelNotes) {
    const tail = `[${note}]`;
    if (!content.endsWith(tail)) continue;
    const before = content.slice(0, -tail.length);
    if (before === '' || before.endsWith('\n\n')) return { text: before.replace(/\n\n$/, ''), cancelled: true };
  }
  return { text: content, cancelled: false };
}

/** What a short summary of a tool's result says; the raw form stays behind a toggle. */
export type ResultSummary =
  | { kind: 'text'; text: string }
  | { kind: 'keyed'; message: NativeMessage }
  | { kind: 'items'; count: number }
  | { kind: 'finished' };

const summaryLength = 200;

function firstLine(text: string): string {
  const line = text.trim().split('\n', 1)[0] ?? '';
  return line.length > summaryLength ? `${line.slice(0, summaryLength - 1)}…` : line;
}

/**
 * A result in a few words: its text (first line), the keyed or plain
 * sentence it carries (a plan's summary, a message), or how many items it
 * lists; a result with none of them is simply finished.
 */
export function summarize(result: Json): ResultSummary {
  if (typeof result === 'string') return result.trim() === '' ? { kind: 'finished' } : { kind: 'text', text: firstLine(result) };
  if (Array.isArray(result)) return { kind: 'items', count: result.length };
  if (!isObject(result)) return { kind: 'finished' };
  const plan = isObject(result.plan) ? result.plan : result;
  const keyed = keyedOf(plan.summary_message);
  if (keyed) return { kind: 'keyed', message: keyed };
  for (const field of ['summary', 'message']) {
    const v = plan[field];
    if (typeof v === 'string' && v.trim() !== '') return { kind: 'text', text: firstLine(v) };
  }
  const lists = Object.values(result).filter(Array.isArray);
  if (lists.length === 1) return { kind: 'items', count: (lists[0] as Json[]).length };
  return { kind: 'finished' };
}
