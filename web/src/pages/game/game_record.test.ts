import { describe, expect, it } from 'vitest';
import type { Game } from '../../ipc';
import { identificationWord, launcherOf, platformWord, savedLaunchPath, updateArgs } from './game_record';

function game(metadata: Game['metadata']): Game {
  return {
    id: 'g1', name: 'Old', slug: 's', rootPath: '/games/x', platform: 'steam', adapterSlug: null, adapterVersion: null,
    confidence: 1, coverPath: null, steamAppId: null, lastScannedAt: null, installedModCount: 0, enabledModCount: 0,
    metadata, createdAt: '', updatedAt: '',
  };
}

describe('update_game arguments', () => {
  it('send the saved launch program again when only renaming, since a missing one clears it', () => {
    expect(updateArgs(game({ launchPath: '/games/x/run.sh' }), 'New')).toEqual({ id: 'g1', name: 'New', launchPath: '/games/x/run.sh' });
    expect(updateArgs(game({}), 'New')).toEqual({ id: 'g1', name: 'New', launchPath: null });
  });

  it.each([
    ['a new path', '/games/x/other.sh', '/games/x/other.sh'],
    ['a clear', null, null],
    ['blank text, which clears', '   ', null],
  ])('send %s as given', (_, path, sent) => {
    expect(updateArgs(game({ launchPath: '/games/x/run.sh' }), 'Old', path).launchPath).toBe(sent);
  });

  it('read no launch program from metadata without a text one', () => {
    expect(savedLaunchPath(game({ launchPath: 3 }))).toBeNull();
    expect(savedLaunchPath(game({ launchPath: '' }))).toBeNull();
    expect(savedLaunchPath(game({}))).toBeNull();
  });
});

describe('codes in words', () => {
  it.each([
    ['linux', 'en', 'Linux'],
    ['Windows', 'en', 'Windows'],
    ['Macos', 'de', 'macOS'],
    ['unknown', 'en', 'Unknown platform'],
    ['unknown', 'zh-CN', '未知平台'],
    ['steam', 'en', 'steam'],
  ])('platform %s in %s reads %s', (code, locale, text) => {
    expect(platformWord(code, locale)).toBe(text);
  });
  it.each<[string, { sources?: unknown[]; steamAppId?: string | null }, string]>([
    ['unknown', { sources: [{ kind: 'steam', steamAppId: '5151' }] }, 'Steam'],
    ['unknown', { sources: [{ kind: 'user' }, { kind: 'epic' }] }, 'Epic Games Store'],
    ['unknown', { steamAppId: '5151' }, 'Steam'],
    ['unknown', { sources: [{ kind: 'user' }] }, 'Unknown platform'],
    ['linux', { steamAppId: '5151' }, 'Linux'],
  ])('platform %s found by %j reads %s', (code, found, text) => {
    expect(platformWord(code, 'en', launcherOf(found))).toBe(text);
  });
  it.each([
    ['high_confidence', 'en', 'Identified'],
    ['candidate', 'fr', 'Correspondance possible'],
    ['unidentified', 'zh-CN', '未识别'],
    ['other', 'en', 'other'],
  ])('identification %s in %s reads %s', (code, locale, text) => {
    expect(identificationWord(code, locale)).toBe(text);
  });
});
