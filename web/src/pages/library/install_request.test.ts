import { describe, expect, it } from 'vitest';
import { installRequest } from './install_request';

const archive = { artifactPath: '/d/downloads/x.zip', filename: 'x.zip', name: 'X', version: '1.0', sha256: 'ab', source: 'modrinth', sourceModId: 'p1' };

describe('install requests', () => {
  it('name the adapter mod type and carry what is known of the archive', () => {
    expect(installRequest('g', archive, 'plugins')).toEqual({
      gameId: 'g', artifactPath: '/d/downloads/x.zip', filename: 'x.zip', name: 'X', modType: 'plugins', mappings: [],
      source: 'modrinth', version: '1.0', expectedSha256: 'ab', sourceModId: 'p1',
    });
  });

  it('send only the mapping rows the user filled in, trimmed', () => {
    const r = installRequest('g', archive, 'plugins', [
      { source: ' a.esp ', destination: 'Data/a.esp' },
      { source: '', destination: 'Data/' },
      { source: 'b', destination: '  ' },
    ]);
    expect(r.mappings).toEqual([{ source: 'a.esp', destination: 'Data/a.esp' }]);
  });

  it('leave out unknown fields, which the core would refuse as null, and call an archive without a source local', () => {
    const r = installRequest('g', { artifactPath: '/p', filename: 'f.7z', name: 'F' }, 'm');
    expect(Object.keys(r).sort()).toEqual(['artifactPath', 'filename', 'gameId', 'mappings', 'modType', 'name', 'source']);
    expect(r.source).toBe('local');
  });

});
