// The facts of an approval whose tool changes no files through a plan (a
// game registered, a download, an outside server's call), as rows the user
// reads: each known member under its name in words, what only the core
// needs (ids, hashes, the state it re-checks) left out, and a member this
// window has no word for under its own name, set as code.
import type { Json, JsonObject, NativeMessage } from '../../ipc';

export interface Fact {
  /** A message key for the member's name, or the member's own name when `named` is false. */
  label: string;
  named: boolean;
  value: string;
  /** How the value reads: as it came, a core's fixed sentence, the core's keyed texts, a platform's or an install's code word, or the page's own warning about outside servers. */
  kind: 'text' | 'sentence' | 'keyed' | 'platform' | 'installState' | 'outsideWarning';
  /** The keyed forms of the value's texts, one for each, when `kind` is 'keyed'. */
  messages?: NativeMessage[];
}

// Members of the previews by the message key of their name.
const labels: Record<string, string> = {
  gameName: 'chat.preview.game',
  game_name: 'chat.preview.game',
  targetGameName: 'chat.preview.newName',
  rootPath: 'chat.preview.folder',
  gameRoot: 'chat.preview.folder',
  requestedDirectory: 'chat.preview.folder',
  directory: 'chat.preview.folder',
  platform: 'chat.preview.platform',
  adapterSlug: 'chat.preview.adapter',
  slug: 'chat.preview.adapter',
  adapterVersion: 'chat.preview.adapterVersion',
  steamAppId: 'chat.preview.steamApp',
  launchPath: 'chat.preview.launchPath',
  currentLaunchPath: 'chat.preview.launchPath',
  targetLaunchPath: 'chat.preview.newLaunchPath',
  userRoots: 'chat.preview.otherFolders',
  filename: 'chat.preview.file',
  name: 'chat.preview.name',
  url: 'chat.preview.address',
  size: 'chat.preview.size',
  destination: 'chat.preview.destination',
  projectPage: 'chat.preview.projectPage',
  tool: 'chat.preview.tool',
  server: 'chat.preview.server',
  action: 'chat.preview.action',
  status: 'chat.preview.status',
  warnings: 'chat.preview.warnings',
  redirects: 'chat.preview.redirects',
  sizePolicy: 'chat.preview.sizePolicy',
  authorHint: 'chat.preview.author',
};

// What the core checks again at execution and the user has nothing to read in.
const internal = new Set(['stateSha256', 'sha256', 'launchPathEdit', 'changesLaunchPath', 'trust', 'localFileWhitelistEnforced', 'target', 'classification', 'arguments']);
const isId = (key: string): boolean => key === 'id' || /(Id|_id|Ids|_ids)$/.test(key);

const isObject = (v: Json | undefined): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

// The core keeps a fixed text's keyed form beside it: "<member>Message" for a
// text, "<member without its s>Messages" for a list of texts.
const companionOf = (key: string, value: Json): string => (Array.isArray(value) ? `${key.replace(/s$/, '')}Messages` : `${key}Message`);

function isMessage(v: Json | undefined): v is JsonObject & { key: string; message: string } {
  return isObject(v) && typeof v.key === 'string' && typeof v.message === 'string' && (v.args === undefined || isObject(v.args));
}

function asMessage(v: JsonObject & { key: string; message: string }): NativeMessage {
  return { key: v.key, args: isObject(v.args) ? v.args : {}, message: v.message };
}

/** The keyed forms of a member's texts, when the core sent one for each of them as written. */
function keyedOf(value: Json, keyed: Json | undefined): NativeMessage[] | null {
  const texts = Array.isArray(value) ? value : [value];
  const forms = Array.isArray(value) ? keyed : [keyed];
  if (!Array.isArray(forms) || forms.length !== texts.length || texts.length === 0) return null;
  const out: NativeMessage[] = [];
  for (let i = 0; i < texts.length; i++) {
    const m = forms[i];
    if (!isMessage(m) || m.message !== texts[i]) return null;
    out.push(asMessage(m));
  }
  return out;
}

function valueText(v: Json): string {
  if (v === null) return '—';
  if (Array.isArray(v)) return v.map((x) => (isObject(x) ? (typeof x.path === 'string' ? x.path : '…') : Array.isArray(x) ? '…' : String(x))).join(', ');
  return String(v);
}

/** The rows of a preview; nothing for a preview that is no object. */
export function approvalFacts(preview: Json): Fact[] {
  if (!isObject(preview)) return [];
  const out: Fact[] = [];
  const companions = new Set(Object.entries(preview).map(([key, value]) => companionOf(key, value ?? null)));
  for (const [key, value] of Object.entries(preview)) {
    if (companions.has(key)) continue;
    if (internal.has(key) || (isId(key) && !(key in labels)) || value === undefined) continue;
    // An outside server is named by its display name; the rest of its configuration is in the settings.
    if (key === 'server' && isObject(value)) {
      const name = typeof value.name === 'string' && value.name ? value.name : typeof value.id === 'string' ? value.id : '';
      if (name) out.push({ label: labels.server!, named: true, value: name, kind: 'text' });
      continue;
    }
    // The bridge's warning is always the same; the page says it in the user's language.
    if (key === 'warning' && isObject(preview.server)) {
      out.push({ label: 'chat.preview.warning', named: true, value: '', kind: 'outsideWarning' });
      continue;
    }
    if (isObject(value)) continue;
    const label = labels[key];
    const kind = key === 'platform' ? 'platform' : key === 'status' ? 'installState' : typeof value === 'string' ? 'sentence' : 'text';
    const fact: Fact = label ? { label, named: true, value: valueText(value), kind } : { label: key, named: false, value: valueText(value), kind };
    const messages = keyedOf(value, preview[companionOf(key, value)]);
    if (messages) Object.assign(fact, { kind: 'keyed', messages });
    // The folder asked for and the folder found are one row when they are the same.
    if (!out.some((f) => f.label === fact.label && f.value === fact.value)) out.push(fact);
  }
  return out;
}
