import { describe, expect, it } from 'vitest';
import type { FomodAutoSelection, FomodPreview } from '../../ipc';
import { adapterRequest, archiveSource, chosenMappings, fomodRequest, fomodWarnings, initialChoices, isAutomatic, toggle, unmetGroups } from './library_install';

const map = (source: string, destination: string) => ({ source, destination, priority: null });
const option = (name: string, ...mappings: ReturnType<typeof map>[]) => ({ name, description: null, image: null, mappings, hasConditions: false });

/** Required Core/a.esp; "Texture" one of Dark and Light; "Extras" any of Maps and Sounds; "Base" all of Fonts. */
function preview(auto: Partial<FomodAutoSelection> = {}): FomodPreview {
  return {
    artifactPath: '/d/Mods/G/m/archive/m.zip',
    artifactSha256: 'ab',
    configPath: 'Pack/fomod/ModuleConfig.xml',
    moduleName: 'M',
    requiredMappings: [map('Pack/Core/a.esp', 'a.esp')],
    groups: [
      { name: 'Texture', selectionType: 'SelectExactlyOne', hasConditions: false, options: [option('Dark', map('Pack/Dark/t.dds', 'textures/t.dds')), option('Light', map('Pack/Light/t.dds', 'textures/t.dds'))] },
      { name: 'Extras', selectionType: 'SelectAny', hasConditions: false, options: [option('Maps', map('Pack/Maps/m.esp', 'm.esp')), option('Sounds', map('Pack/Snd/s.esp', 's.esp'), map('Pack/Snd/s.bsa', 's.bsa'))] },
      { name: 'Base', selectionType: 'SelectAll', hasConditions: false, options: [option('Fonts', map('Pack/Fonts/f.fnt', 'fonts/f.fnt'))] },
    ],
    automaticSelection: { status: 'requires_user', selectedOptions: [], mappings: [], warnings: ['w'], ...auto },
    warnings: [],
  };
}

const safe = preview({ status: 'safe', selectedOptions: [{ group: 'Texture', groupIndex: 0, option: 'Light', optionIndex: 1 }, { group: 'Base', groupIndex: 2, option: 'Fonts', optionIndex: 0 }] });

describe('FOMOD choices on the library page', () => {
  it('start from the safe automatic selection, or from the groups that install everything', () => {
    expect(initialChoices(safe)).toEqual([[false, true], [false, false], [true]]);
    expect(initialChoices(preview())).toEqual([[false, false], [false, false], [true]]);
  });

  it.each([
    { why: 'a one-of group takes the pressed option alone', presses: [[0, 0], [0, 1]], choices: [[false, true], [false, false], [true]] },
    { why: 'pressing the chosen option of a one-of group clears it', presses: [[0, 1], [0, 1]], choices: [[false, false], [false, false], [true]] },
    { why: 'a group of any keeps each option on its own', presses: [[1, 0], [1, 1], [1, 0]], choices: [[false, false], [false, true], [true]] },
    { why: 'a group of all cannot be changed', presses: [[2, 0]], choices: [[false, false], [false, false], [true]] },
    { why: 'an option the installer does not offer changes nothing', presses: [[1, 5], [7, 0]], choices: [[false, false], [false, false], [true]] },
  ])('change as the installer allows: $why', ({ presses, choices }) => {
    const p = preview();
    expect(presses.reduce((c, [g, o]) => toggle(p, c, g!, o!), initialChoices(p))).toEqual(choices);
  });

  it.each([
    { type: 'SelectExactlyOne', chosen: [false, false], unmet: true },
    { type: 'SelectExactlyOne', chosen: [true, true], unmet: true },
    { type: 'SelectExactlyOne', chosen: [false, true], unmet: false },
    { type: 'SelectAtMostOne', chosen: [false, false], unmet: false },
    { type: 'SelectAtMostOne', chosen: [true, true], unmet: true },
    { type: 'SelectAtLeastOne', chosen: [false, false], unmet: true },
    { type: 'SelectAtLeastOne', chosen: [true, true], unmet: false },
    { type: 'SelectAny', chosen: [false, false], unmet: false },
    { type: 'SomethingElse', chosen: [true, false], unmet: false },
  ])('name a $type group chosen as $chosen only when its rule is broken', ({ type, chosen, unmet }) => {
    const p = preview();
    p.groups[1]!.selectionType = type;
    expect(unmetGroups(p, [[false, true], chosen, [true]])).toEqual(unmet ? ['Extras'] : []);
  });
});

describe('library install requests', () => {
  it('by a mod type carry a folder name only when one was typed', () => {
    expect(adapterRequest('g', 'e1', 'data')).toEqual({ gameId: 'g', artifactId: 'e1', mode: 'adapter', modType: 'data' });
    expect(adapterRequest('g', 'e1', 'data', '  ')).toEqual({ gameId: 'g', artifactId: 'e1', mode: 'adapter', modType: 'data' });
    expect(adapterRequest('g', 'e1', 'data', ' Lantern ')).toEqual({ gameId: 'g', artifactId: 'e1', mode: 'adapter', modType: 'data', folderName: 'Lantern' });
  });

  it('leave a kept safe selection to the core, which derives it itself', () => {
    expect(isAutomatic(safe, initialChoices(safe))).toBe(true);
    expect(fomodRequest('g', 'e1', 'fomod', safe, initialChoices(safe))).toEqual({ gameId: 'g', artifactId: 'e1', mode: 'adapter', modType: 'fomod', fomodSelection: 'automatic' });
  });

  it('send a choice of the user as the required files and the chosen options\' files, in the installer\'s order', () => {
    const p = preview();
    const choices = [[true, false], [false, true], [true]];
    expect(isAutomatic(p, choices)).toBe(false);
    expect(fomodRequest('g', 'e1', 'fomod', p, choices)).toEqual({
      gameId: 'g', artifactId: 'e1', mode: 'approvedMappings', modType: 'fomod', sourceKind: 'archive',
      mappings: [
        { source: 'Pack/Core/a.esp', destination: 'a.esp' },
        { source: 'Pack/Dark/t.dds', destination: 'textures/t.dds' },
        { source: 'Pack/Snd/s.esp', destination: 's.esp' },
        { source: 'Pack/Snd/s.bsa', destination: 's.bsa' },
        { source: 'Pack/Fonts/f.fnt', destination: 'fonts/f.fnt' },
      ],
    });
  });

  it('change a safe selection into reviewed mappings, and place them under the game root without a mod type', () => {
    const changed = toggle(safe, initialChoices(safe), 0, 0);
    expect(isAutomatic(safe, changed)).toBe(false);
    const r = fomodRequest('g', 'e1', '', safe, changed);
    expect(r).toMatchObject({ mode: 'approvedMappings', modType: null, sourceKind: 'archive' });
    expect(chosenMappings(safe, changed).map((m) => m.source)).toEqual(['Pack/Core/a.esp', 'Pack/Dark/t.dds', 'Pack/Fonts/f.fnt']);
  });
});

describe('an installer\'s warnings', () => {
  const rule = { key: 'fomod.group_rule', args: { group: 'Texture', kind: 'SelectExactlyOne' }, message: 'FOMOD 组 Texture 使用 SelectExactlyOne 选择约束；安装前仍需用户确认' };
  const unique = { key: 'fomod.group_not_unique', args: { group: 'Texture' }, message: 'FOMOD 组 Texture 不能由安全规则唯一选择；需要用户确认' };
  const keyed = {
    ...preview({ warnings: [unique.message], warningMessages: [unique] }),
    warnings: [rule.message, 'an adapter\'s own note'],
    warningMessages: [rule, { key: 'error.raw', args: {}, message: 'something else' }],
  };

  it('read in the page\'s language, the group\'s rule in words, the preview\'s own before the selection\'s', () => {
    expect(fomodWarnings(keyed, true, 'en')).toEqual([
      'The FOMOD group Texture has the rule “Choose exactly one”. Confirm your choice before installing.',
      'an adapter\'s own note',
      'The FOMOD group Texture cannot be chosen safely on its own. Make the choice yourself.',
    ]);
    expect(fomodWarnings(keyed, false, 'en')).toHaveLength(2);
  });

  it('stay as stored without keyed forms', () => {
    expect(fomodWarnings(preview(), true, 'en')).toEqual(['w']);
  });
});

describe('archiveSource', () => {
  const root = '/home/u/.local/share/tvl';
  const sha = 'a'.repeat(64);
  const entry = { payloadRelativePath: 'Mods/g/m/payload', sha256: sha };
  const staging = `${root}/staging/install_${'0123456789abcdef'.repeat(2)}`;
  it.each([
    ['a member of the entry\'s payload cache', `${root}/Mods/g/m/payload/${sha}/Data/a.esp`, entry, 'm.zip › Data/a.esp'],
    ['a member unpacked for an install', `${staging}/sub/two.txt`, undefined, 'm.zip › sub/two.txt'],
    ['another entry\'s cache', `${root}/Mods/g/other/payload/${sha}/a.esp`, entry, null],
    ['a staging folder not of an install', `${root}/staging/imports/x/m.zip`, undefined, null],
    ['the staging folder itself', `${staging}/`, undefined, null],
    ['a file outside the data folder', '/tmp/m/a.esp', entry, null],
  ])('%s', (_, source, e, shown) => {
    expect(archiveSource(source, `${root}/`, 'm.zip', e)).toBe(shown);
  });
});
