// The install request the library page sends for an archive.
import type { InstallRequest } from '../../ipc';

export interface ArchiveToInstall {
  artifactPath: string;
  filename: string;
  name: string;
  version?: string | null;
  sha256?: string | null;
  source?: string | null;
  sourceModId?: string | null;
}

export interface MappingRow {
  source: string;
  destination: string;
}

/**
 * By one of the adapter's mod types, or by reviewed mappings: rows left
 * blank are dropped, and a request with mappings still names the mod type
 * the mappings' destinations belong to.
 */
export function installRequest(gameId: string, archive: ArchiveToInstall, modType: string, mappings: MappingRow[] = []): InstallRequest {
  const rows = mappings
    .map((m) => ({ source: m.source.trim(), destination: m.destination.trim() }))
    .filter((m) => m.source !== '' && m.destination !== '');
  const request: InstallRequest = {
    gameId,
    artifactPath: archive.artifactPath,
    filename: archive.filename,
    name: archive.name,
    modType,
    mappings: rows,
    source: archive.source || 'local',
  };
  if (archive.version) request.version = archive.version;
  if (archive.sha256) request.expectedSha256 = archive.sha256;
  if (archive.sourceModId) request.sourceModId = archive.sourceModId;
  return request;
}
