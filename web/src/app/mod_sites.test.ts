import { describe, expect, it } from 'vitest';
import type { SearchResult } from '../ipc';
import { keyProbe, keyStates, showsDetail, stateKey, wantsKey } from './mod_sites';

const answer = (...states: Array<[string, string]>): SearchResult =>
  ({ mods: [], sources: states.map(([source_id, state]) => ({ source_id, state, message: '' })) }) as SearchResult;

describe('the mod sites', () => {
  it('ask for the keyed sites only, with a filter that stops every one before a request', () => {
    const q = keyProbe();
    expect(q.source_ids).toEqual(['curseforge', 'nexus', 'r7q']);
    expect(q.loader).toBeTruthy();
    expect(q.game_ids).toBeUndefined();
  });

  it('read each key as set, not set or not valid from the sites\' states', () => {
    const states = keyStates(answer(['curseforge', 'missing_key'], ['nexus', 'needs_configuration'], ['r7q', 'invalid_key'], ['modrinth', 'available']));
    expect(states).toEqual({ curseforge: 'unset', nexus: 'set', r7q: 'invalid' });
    expect(keyStates(answer(['r7q', 'unsupported']))).toEqual({ r7q: 'set' });
  });

  it('word every state, send the key states to the settings and keep the core\'s detail where it adds to the words', () => {
    const rows: Array<[string, string, boolean, boolean]> = [
      ['available', 'sites.state.available', false, false],
      ['missing_key', 'sites.state.missing_key', true, false],
      ['invalid_key', 'sites.state.invalid_key', true, false],
      ['needs_configuration', 'sites.state.needs_configuration', false, true],
      ['limited', 'sites.state.limited', false, true],
      ['unavailable', 'sites.state.unavailable', false, false],
      ['something_new', 'sites.state.unknown', false, true],
    ];
    for (const [state, key, key_, detail] of rows) {
      expect([stateKey(state), wantsKey(state), showsDetail(state)], state).toEqual([key, key_, detail]);
    }
  });
});
