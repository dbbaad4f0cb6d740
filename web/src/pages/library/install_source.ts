// Where an archive of the library can be installed from. The core installs
// only from the downloads and the staging folders, never from its library
// copy, so an entry is installed from its recorded download, matched by
// content digest. (An imported archive is installed from its staged
// snapshot, before it is filed into the library: see ImportSection.vue.)
import type { ArtifactRecord, LibraryEntry } from '../../ipc';

export function installSource(entry: Pick<LibraryEntry, 'sha256'>, downloads: readonly ArtifactRecord[]): string | null {
  return downloads.find((d) => d.artifact.sha256 === entry.sha256)?.artifact.path ?? null;
}
