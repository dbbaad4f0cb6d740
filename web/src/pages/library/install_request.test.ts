import { describe, expect, it } from 'vitest';
import type { ArtifactRecord } from '../../ipc';
import { installRequest } from './install_request';
import { installSource } from './install_source';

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

function download(id: string, sha256: string, path: string): ArtifactRecord {
  return {
    artifact: { id, path, filename: 'f.zip', size: 1, sha256, sha512: '', integrity_verified: true, requires_review: true, auto_install_allowed: false, warnings: [] },
    sourceId: 'modrinth', projectId: 'p', versionId: 'v', name: 'n', version: '1', createdAt: '', projectPage: null,
  };
}

describe('where a library archive is installed from', () => {
  // Filing a download moves its record with the file, and the entry keeps
  // the record's id: such a record names the library copy, which the core
  // refuses to install from.
  const downloads = [
    download('e1', 'aa', '/d/Mods/G/a/archive/a.zip'),
    download('r2', 'aa', '/d/downloads/a.zip'),
    download('e3', 'bb', '/d/Mods/G/b/archive/b.zip'),
    download('e4', 'cc', '/d/Mods/H/c/archive/c.zip'),
  ];
  it.each([
    { entry: { artifactId: 'e1', sha256: 'aa' }, filed: ['e1', 'e3'], source: '/d/downloads/a.zip', why: 'a download of the same bytes that was not filed' },
    { entry: { artifactId: 'e3', sha256: 'bb' }, filed: ['e1', 'e3'], source: null, why: 'only its own record, the library copy' },
    { entry: { artifactId: 'e5', sha256: 'cc' }, filed: ['e5', 'e4'], source: null, why: 'a same-bytes download filed as another entry' },
    { entry: { artifactId: 'e6', sha256: 'dd' }, filed: ['e6'], source: null, why: 'no recorded download of its bytes' },
  ])('is $source for $why', ({ entry, filed, source }) => {
    expect(installSource(entry, downloads, new Set(filed))).toBe(source);
  });
});
