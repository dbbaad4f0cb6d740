import { describe, expect, it } from 'vitest';
import { mergeModels } from './model_settings';

describe('mergeModels', () => {
  it('keeps chosen ids once, in order, with existing names and the catalog levels', () => {
    const existing = [{ display_name: 'Fast', id: 'a', reasoning_levels: ['low' as const] }];
    expect(mergeModels(existing, ['b', 'a', 'b', ''], { a: ['high', 'high'], b: [] })).toEqual([
      { display_name: 'b', id: 'b', reasoning_levels: [] },
      { display_name: 'Fast', id: 'a', reasoning_levels: ['high'] },
    ]);
  });

  it('keeps an existing profile\'s levels when the catalog does not know the model', () => {
    const existing = [{ display_name: 'a', id: 'a', reasoning_levels: ['low' as const] }];
    expect(mergeModels(existing, ['a'], {})[0]?.reasoning_levels).toEqual(['low']);
  });
});
