// Where an archive of the library can be installed from. The core installs
// only from the downloads and the staging folders, never from its library
// copy, so an entry is installed from a recorded download of the same
// content that was not filed itself. Filing moves a download's record with
// its file (the entry keeps the record's id), so the entry's own record
// names the library copy and is no source. (An imported archive is
// installed from its staged snapshot, before it is filed into the library:
// see ImportSection.vue.)
import type { ArtifactRecord, LibraryEntry } from '../../ipc';

export function installSource(
  entry: Pick<LibraryEntry, 'sha256' | 'artifactId'>,
  downloads: readonly ArtifactRecord[],
  filed: ReadonlySet<string> = new Set(),
): string | null {
  const source = downloads.find((d) => d.artifact.sha256 === entry.sha256 && d.artifact.id !== entry.artifactId && !filed.has(d.artifact.id));
  return source?.artifact.path ?? null;
}
