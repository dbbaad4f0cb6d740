// The request the library page sends to install one entry of a game's mod
// library: by one of the adapter's mod types, by a FOMOD installer's own
// safe selection, by the options the user chose in the installer, or by
// the archive's files the user chose, each to its destination. The
// core takes no option names, so a choice of the user's travels as the
// reviewed mappings of archive members that the installer names for the
// required files and the chosen options.
import type { FomodPreview, LibraryEntry, LibraryInstallRequest, NativeMessage } from '../../ipc';
import type { MappingRow } from './install_request';
import { renderStored } from '../../i18n/native';
import { wordFor } from '../../i18n/words';

/** Per group of the installer, per option: whether it is chosen. */
export type FomodChoices = boolean[][];

interface GroupRule {
  min: number;
  max: number | null;
  /** Every option is installed and none can be left out. */
  all: boolean;
}

/** What a group's selection type allows; a type the installer format does not name allows any choice. */
export function groupRule(selectionType: string, options: number): GroupRule {
  switch (selectionType) {
    case 'SelectAll':
      return { min: options, max: options, all: true };
    case 'SelectOne':
    case 'SelectExactlyOne':
      return { min: 1, max: 1, all: false };
    case 'SelectAtMostOne':
      return { min: 0, max: 1, all: false };
    case 'SelectAtLeastOne':
      return { min: 1, max: null, all: false };
    default:
      return { min: 0, max: null, all: false };
  }
}

/**
 * The choices a preview starts with: the installer's automatic selection
 * when the core found it safe; otherwise only the groups that install
 * everything, the rest left to the user.
 */
export function initialChoices(preview: FomodPreview): FomodChoices {
  const choices = preview.groups.map((g) => g.options.map(() => groupRule(g.selectionType, g.options.length).all));
  const auto = preview.automaticSelection;
  if (auto.status === 'safe')
    for (const s of auto.selectedOptions) if (choices[s.groupIndex]?.[s.optionIndex] !== undefined) choices[s.groupIndex]![s.optionIndex] = true;
  return choices;
}

/** The choices after the user pressed one option; in a one-of group the others go. */
export function toggle(preview: FomodPreview, choices: FomodChoices, group: number, option: number): FomodChoices {
  const g = preview.groups[group];
  if (!g || option < 0 || option >= g.options.length) return choices;
  const rule = groupRule(g.selectionType, g.options.length);
  if (rule.all) return choices;
  return choices.map((row, i) => {
    if (i !== group) return row;
    const on = !row[option];
    return row.map((v, j) => (j === option ? on : rule.max === 1 && on ? false : v));
  });
}

/** The names of the groups whose choice the installer does not allow, in order. */
export function unmetGroups(preview: FomodPreview, choices: FomodChoices): string[] {
  return preview.groups
    .filter((g, i) => {
      const rule = groupRule(g.selectionType, g.options.length);
      const count = (choices[i] ?? []).filter((v) => v).length;
      return count < rule.min || (rule.max !== null && count > rule.max);
    })
    .map((g) => g.name);
}

/** Whether the choices are the installer's own safe selection, which the core derives itself. */
export function isAutomatic(preview: FomodPreview, choices: FomodChoices): boolean {
  const auto = preview.automaticSelection;
  if (auto.status !== 'safe') return false;
  const expected = new Set(auto.selectedOptions.map((s) => `${s.groupIndex}/${s.optionIndex}`));
  const chosen = choices.flatMap((row, i) => row.flatMap((v, j) => (v ? [`${i}/${j}`] : [])));
  return chosen.length === expected.size && chosen.every((k) => expected.has(k));
}

/** The installer's required files, then each chosen option's files, in the installer's order. */
export function chosenMappings(preview: FomodPreview, choices: FomodChoices): Array<{ source: string; destination: string }> {
  const picked = preview.groups.flatMap((g, i) => g.options.filter((_, j) => choices[i]?.[j] === true));
  return [...preview.requiredMappings, ...picked.flatMap((o) => o.mappings)].map((m) => ({ source: m.source, destination: m.destination }));
}

/** By a mod type's archive rules, with the folder name the core asks for when the archive's root is the mod itself. */
export function adapterRequest(gameId: string, artifactId: string, modType: string, folderName = ''): LibraryInstallRequest {
  const folder = folderName.trim();
  return folder === '' ? { gameId, artifactId, mode: 'adapter', modType } : { gameId, artifactId, mode: 'adapter', modType, folderName: folder };
}

/**
 * By the installer: its own selection when the user kept it, else the
 * chosen files as reviewed mappings, placed under the mod type's install
 * root (under the game's root when there is no mod type).
 */
export function fomodRequest(gameId: string, artifactId: string, modType: string, preview: FomodPreview, choices: FomodChoices): LibraryInstallRequest {
  if (isAutomatic(preview, choices)) return { gameId, artifactId, mode: 'adapter', modType, fomodSelection: 'automatic' };
  return { gameId, artifactId, mode: 'approvedMappings', modType: modType || null, sourceKind: 'archive', mappings: chosenMappings(preview, choices) };
}

/**
 * By the archive's files the user chose, each to the destination given
 * beside it, under the mod type's install root (the game's root without one).
 */
export function mappingsRequest(gameId: string, artifactId: string, modType: string, rows: MappingRow[]): LibraryInstallRequest {
  const mappings = rows.map((m) => ({ source: m.source, destination: m.destination.trim() })).filter((m) => m.destination !== '');
  return { gameId, artifactId, mode: 'approvedMappings', modType: modType || null, sourceKind: 'archive', mappings };
}

function keyedTexts(texts: readonly string[], keyed: readonly NativeMessage[] | undefined, locale: string): string[] {
  return texts.map((text, i) => {
    const m = keyed?.[i];
    if (!m || m.message !== text) return text;
    // A group's selection rule is a code word of the installer format: in words, too, inside a sentence.
    const args = typeof m.args.kind === 'string' ? { ...m.args, kind: wordFor(locale, 'fomod.kind', m.args.kind) } : m.args;
    return renderStored(text, { ...m, args }, locale);
  });
}

/** An installer's warnings in the page's language: the preview's own, then (with `automatic`) why it cannot choose alone. */
export function fomodWarnings(preview: FomodPreview, automatic: boolean, locale: string): string[] {
  const own = keyedTexts(preview.warnings, preview.warningMessages, locale);
  if (!automatic) return own;
  const auto = preview.automaticSelection;
  return [...own, ...keyedTexts(auto.warnings, auto.warningMessages, locale)];
}

/**
 * Where an install copies a file from, as the user knows it: the archive's
 * own name and the member's path in it, in place of the manager's working
 * folder it was unpacked into (a library entry's payload cache, named by the
 * archive's SHA-256, or an install's staging folder). Null for any other
 * source, which is shown as it is.
 */
export function archiveSource(
  source: string,
  dataRoot: string,
  filename: string,
  entry?: Pick<LibraryEntry, 'payloadRelativePath' | 'sha256'>,
): string | null {
  const root = dataRoot.replace(/\/+$/, '');
  const cache = entry ? `${root}/${entry.payloadRelativePath.replace(/^\/+|\/+$/g, '')}/${entry.sha256}/` : null;
  let member: string | null = null;
  if (cache && source.startsWith(cache)) member = source.slice(cache.length);
  else if (source.startsWith(`${root}/staging/`)) member = /^install_[0-9a-f]{32}\/(.+)$/.exec(source.slice(`${root}/staging/`.length))?.[1] ?? null;
  return member ? `${filename} › ${member}` : null;
}
