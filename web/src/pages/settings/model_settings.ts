import type { AgentModelSettings, ReasoningEffort } from '../../ipc';

/** The secret the page stores the model service's key under. */
export const modelKeyRef = 'model.api_key';

/**
 * The profiles to save: one per chosen id, in the order chosen, keeping an
 * existing profile's display name and taking the catalog's levels when it
 * knows the model.
 */
export function mergeModels(
  existing: readonly AgentModelSettings[],
  chosen: readonly string[],
  levels: Readonly<Record<string, ReasoningEffort[]>>,
): AgentModelSettings[] {
  const out: AgentModelSettings[] = [];
  const seen = new Set<string>();
  for (const id of chosen) {
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const old = existing.find((m) => m.id === id);
    out.push({
      display_name: old?.display_name || id,
      id,
      reasoning_levels: [...new Set(levels[id] ?? old?.reasoning_levels ?? [])],
    });
  }
  return out;
}
