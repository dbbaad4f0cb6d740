// The records that cross the IPC boundary, as the core writes them. Records
// the pages do not read yet are typed as JSON values: a page that starts to
// read one gives it a shape here first.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** A record read by the core's own rules (its keys as the core names them). */
export type CoreRecord = JsonObject;

/** The change a game's conflicts are listed for. */
export type GameChange = 'select_adapter' | 'remove';

// ---- errors ---------------------------------------------------------------

/** The IPC error object of an application error, and the keyed form of the core's other texts. */
export interface NativeMessage {
  key: string;
  args: { [name: string]: Json };
  message: string;
}

/** The rejection of the three attachment commands. */
export interface AttachmentFailure {
  code: string;
  message: string;
}

// ---- languages --------------------------------------------------------------

export interface AppLocale {
  locale: string | null;
  effective_locale: string;
}

export interface ModOrganizationLocale {
  locale: string | null;
  effective_locale: string;
  /** [code, native name] pairs of the ten supported languages. */
  languages: Array<[string, string]>;
}

// ---- settings -------------------------------------------------------------------

export type ReasoningEffort = 'none' | 'minimal' | 'low' | 'medium' | 'high' | 'xhigh' | 'max' | 'ultra';
export const reasoningEfforts: readonly ReasoningEffort[] = [
  'none', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'ultra',
];

export type PermissionMode = 'request_approval' | 'auto_approve' | 'full_trust';
export const permissionModes: readonly PermissionMode[] = ['request_approval', 'auto_approve', 'full_trust'];

export interface AgentModelSettings {
  display_name: string;
  id: string;
  reasoning_levels: ReasoningEffort[];
}

/** The whole settings record: `set_settings` replaces it, a left-out key takes its default. */
export interface AppSettings {
  base_url: string;
  model: string;
  models: AgentModelSettings[];
  permission_mode: PermissionMode;
  api_key_ref: string | null;
  onboarding_completed: boolean;
}

export interface ComposerPreferences {
  model: string | null;
  reasoning_effort: ReasoningEffort | null;
  permission_mode: PermissionMode | null;
}

export interface ModelMetadata {
  id: string;
  reasoningLevels: ReasoningEffort[];
}

// ---- start-up ------------------------------------------------------------------

export interface BootstrapState {
  dataRoot: string;
  isFirstRun: boolean;
  onboardingCompleted: boolean;
  /** Interrupted changes start-up could not undo in full: listed as not fully undone. */
  partlyRecoveredTransactions: string[];
  /** Interrupted changes start-up rolled back in full. */
  recoveredTransactions: string[];
  recoveryError: string | null;
  resumeOnboarding: boolean;
  storageMigrationError: string | null;
}

export type AppUpdateStatus =
  | { status: 'idle' }
  | { status: 'checking' }
  | { status: 'downloading'; version: string }
  | { status: 'ready'; version: string }
  | { status: 'upToDate' }
  | { status: 'error'; message: string }
  | { status: 'unsupported'; message: string };

// ---- local MCP server -------------------------------------------------------------

export interface McpServerStatus {
  running: boolean;
  stopping: boolean;
  startupRequested: boolean;
  endpoint: string | null;
  tokenRef: string;
  activeCalls: number;
}

// ---- files -------------------------------------------------------------------------

export interface TextFile {
  lines: Array<{ line: number; text: string }>;
  truncated: boolean;
}

export interface DirEntryInfo {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: string;
}

// ---- games ---------------------------------------------------------------------------

export interface Game {
  id: string;
  name: string;
  slug: string;
  rootPath: string;
  platform: string;
  adapterSlug: string | null;
  adapterVersion: string | null;
  confidence: number;
  coverPath: string | null;
  steamAppId: string | null;
  lastScannedAt: string | null;
  installedModCount: number;
  enabledModCount: number;
  /** Holds "launchPath" when a launch program is saved. */
  metadata: JsonObject;
  createdAt: string;
  updatedAt: string;
  /** From list_games and get_game: why the registered folder fails the game actions' check (gone, replaced), or null. */
  rootProblem?: NativeMessage | null;
  /** From list_games and get_game: installs counted as enabled whose files are not in the folder (made again without them); not in enabledModCount. */
  goneModCount?: number;
}

/** The paging contract of long readings: start (nothing), continue (`cursor`) or stop (`cancel`). */
export interface PageRequest {
  cursor?: string | null;
  requestId?: string | null;
  cancel?: boolean;
}

export interface GameCandidate {
  rootPath: string;
  name: string;
  platform: string;
  status: string;
  confidence: number;
  requiresConfirmation: boolean;
  suggestedAdapterSlug: string | null;
  matches: Json[];
  sources: Json[];
  warnings: string[];
  /** `warnings` keyed, one for one (absent when there are none). */
  warningDetails?: NativeMessage[];
  registeredGameId: string | null;
}

/** A scan's warning about a folder: the catalog message and the folder's path. */
export interface ScanWarning extends NativeMessage {
  path: string;
}

export interface ScanReport {
  candidates: GameCandidate[];
  directoriesChecked: number;
  entriesChecked: number;
  truncated: boolean;
  nextCursor: string | null;
  warnings: ScanWarning[];
}

export interface GameIdentityPreview {
  rootPath: string;
  fingerprint: string;
  localCandidate: GameCandidate;
  signals: Json;
  suggestedQuery: string | null;
  warnings: string[];
}

export interface GameIdentitySearch {
  id: string;
  provider: string;
  rootPath: string;
  fingerprint: string;
  query: string;
  status: 'available' | 'needs_configuration' | 'unavailable';
  message: string;
  candidates: Array<{ name: string; title: string; url: string; snippet: string }>;
  createdAt: string;
}

export interface GamePlanConflict {
  id: string;
  kind: 'file_plan' | 'approval' | 'recovery';
  status: string;
  title: string;
  summary: string;
  paths: string[];
  detail: string | null;
  planId: string | null;
  canResolve: boolean;
  resolutionHint: string | null;
  /** `summary` keyed, when the core kept its key. */
  summaryMessage?: NativeMessage | null;
  /** The plan's entries counted by operation. */
  operations?: { op: FileOp['op']; count: number }[];
  /** `resolutionHint` keyed. */
  resolutionHintMessage?: NativeMessage | null;
}

// ---- reviewed plans ---------------------------------------------------------------------

export interface FileOp {
  op: 'copy' | 'move' | 'mkdir' | 'write_text' | 'compress' | 'extract';
  src?: string;
  dst?: string;
  content?: string;
}

export interface Fingerprint {
  kind: string;
  size: number;
  sha256: string;
}

export interface PlannedEntry {
  operation: FileOp;
  before: Fingerprint | null;
  source: Fingerprint | null;
  impact: string;
}

export interface FilePlan {
  id: string;
  summary: string;
  /** The summary keyed, for the page's language; absent on plans stored before it was kept and on a page's own plans. */
  summary_message?: NativeMessage;
  entries: PlannedEntry[];
  total_bytes: number;
  created_at: string;
  requires_review: boolean;
}

/** What apply_plan answers: the committed plan, with the warning of a reconciliation that failed after the commit. */
export type AppliedPlan = FilePlan & { reconcileWarning?: string };

export interface Snapshot {
  id: string;
  game_id: string;
  label: string;
  root_path: string;
  path: string;
  file_count: number;
  total_size: number;
  created_at: string;
  transaction_id: string;
  files: { [path: string]: Fingerprint };
}

// ---- installs -------------------------------------------------------------------------------

export interface DownloadOrigin {
  sourceId: string;
  artifactId: string;
  projectId: string;
  versionId: string;
}

export interface InstalledMod {
  tagIds: string[];
  id: string;
  gameId: string;
  name: string;
  version: string | null;
  source: string;
  downloadOrigin: DownloadOrigin | null;
  status: string;
  installRoot: string;
  files: Array<{ path: string; sha256: string; size: number; before: Fingerprint | null }>;
  metadata: JsonObject;
  installedAt: string;
  /** The ways back the core takes now, told from the records (a press may still be refused by the files' checks). */
  undo: InstallUndo;
}

/** An install's ways back: its uninstall, its install's change rolled back, and why one is not offered. */
export interface InstallUndo {
  uninstall: boolean;
  rollback: boolean;
  note: NativeMessage | null;
}

/** Whether a change rolls back now (rollback_states), and if not, why and the way instead. */
export interface RollbackState {
  transactionId: string;
  rollback: boolean;
  refusal: NativeMessage | null;
}

export interface InstallInspection {
  installId: string;
  gameId: string;
  status: string;
  canUninstall: boolean;
  files: Array<{
    path: string;
    expectedFingerprint: Fingerprint;
    currentFingerprint: Fingerprint | null;
    state: string;
    replaced: boolean;
    otherInstallIds: string[];
    reasons: string[];
  }>;
  reconciliation: {
    recommendedAction: string;
    blockingInstallIds: string[];
    rollbackTransactionId: string | null;
    successorInstallId: string | null;
    reasons: string[];
  };
}

/** The request of plan_install; unknown keys are refused by the core. */
export interface InstallRequest {
  gameId: string;
  artifactPath: string;
  filename: string;
  name: string;
  modType: string;
  version?: string | null;
  expectedSha256?: string | null;
  folderName?: string | null;
  mappings?: ManualMapping[];
  fomodSelection?: 'automatic' | null;
  source?: string;
  sourceModId?: string | null;
  replaceInstallId?: string | null;
}

/** One reviewed mapping of a payload file to its place under the install root. */
export interface ManualMapping {
  source: string;
  destination: string;
}

/**
 * The request of plan_library_install, the install of one entry of a game's
 * mod library. The entry is named by artifactId (libraryEntryId is read the
 * same; never both). Each mode takes only its own keys; any other key is
 * refused by the core.
 */
export type LibraryInstallRequest = {
  gameId: string;
} & ({ artifactId: string } | { libraryEntryId: string }) &
  (
    | {
        mode: 'adapter';
        modType: string;
        folderName?: string | null;
        fomodSelection?: 'automatic' | null;
      }
    | {
        mode: 'approvedMappings';
        modType?: string | null;
        sourceKind: 'singleFile' | 'archive';
        mappings: ManualMapping[];
      }
  );

export interface InstallPreview {
  installId: string;
  gameId: string;
  modType: string;
  installRoot: string;
  artifactSha256: string;
  downloadOrigin: DownloadOrigin | null;
  plan: FilePlan;
  warnings: string[];
  /** `warnings` keyed, one for one, when the core keeps them. */
  warningMessages?: NativeMessage[];
  ignoredFiles: string[];
  requiresReview: boolean;
}

export interface ModTag {
  id: string;
  name: string;
  color: string;
}

export interface DependencyReport {
  gameId: string;
  excludedInstallId: string | null;
  checks: Json[];
}

// ---- diagnostics ---------------------------------------------------------------------------

/** The limits of a log reading; every key may be left out. */
export interface ReadOptions {
  maxFiles?: number;
  maxBytesPerFile?: number;
  maxTotalBytes?: number;
  maxLinesPerFile?: number;
  maxLineChars?: number;
  maxDirectoryEntries?: number;
  maxEvidence?: number;
  legacyLogEncoding?: string | null;
  page?: PageRequest;
}

export interface LogLine {
  number: number;
  text: string;
  truncated: boolean;
}

export interface DiagnosticFile {
  file: string;
  kind: string;
  status: string;
  size: number | null;
  modifiedAt: string | null;
  bytesRead: number;
  truncated: boolean;
  encoding: string | null;
  lines: LogLine[];
  continued: boolean;
  continues: boolean;
  notes: string[];
}

export interface LogReport {
  gameId: string;
  adapterSlug: string | null;
  adapterVersion: string | null;
  files: DiagnosticFile[];
  issues: Array<{ root: string; path: string; message: string }>;
  bytesRead: number;
  truncated: boolean;
  nextCursor: string | null;
  limitations: string[];
}

export interface Diagnosis {
  gameId: string;
  status: string;
  causes: Array<{ kind: string; basis: string; summary: string; evidenceIds: string[] }>;
  evidence: Array<{ id: string; file: string; line: number | null; text: string; source: string }>;
  repairSuggestions: Array<{ kind: string; description: string; requiresConfirmation: boolean; fileOpsInput: Json }>;
  logs: LogReport;
  unknowns: string[];
}

// ---- mod sites and downloads ---------------------------------------------------------------

export interface SourceStatus {
  source_id: string;
  state: string;
  message: string;
}

export interface ModSummary {
  source_id: string;
  project_id: string;
  game_id: string | null;
  name: string;
  summary: string;
  author: string | null;
  homepage_url: string | null;
  icon_url: string | null;
  downloads: number | null;
}

export interface SearchQuery {
  query?: string;
  game_ids?: { [sourceId: string]: string };
  game_version?: string | null;
  loader?: string | null;
  offset?: number;
  limit?: number;
  source_ids?: string[];
}

export interface SearchResult {
  mods: ModSummary[];
  sources: SourceStatus[];
}

export interface ModVersionSummary {
  version_id: string;
  version: string;
  name: string;
  release_channel: string;
  published_at: string;
  game_versions: string[];
  loaders: string[];
}

export interface VersionListResult {
  status: SourceStatus;
  versions: ModVersionSummary[];
  has_more: boolean;
}

export interface DownloadPreview {
  resolution_id: string;
  source_id: string;
  project_id: string;
  version_id: string;
  name: string;
  version: string;
  filename: string;
  size: number | null;
  hashes: JsonObject;
  homepage_url: string | null;
  warnings: string[];
}

export interface ResolutionResult {
  status: SourceStatus;
  download: DownloadPreview | null;
  homepage_url: string | null;
  dependencies: Json[] | null;
}

export interface DownloadArtifact {
  id: string;
  path: string;
  filename: string;
  size: number;
  sha256: string;
  sha512: string;
  integrity_verified: boolean;
  requires_review: boolean;
  auto_install_allowed: boolean;
  warnings: string[];
}

/** The answer of download_mod: the artifact's keys, then the library entry it was filed as. */
export interface LibraryDownloadReceipt extends DownloadArtifact {
  artifactId: string;
  gameId: string | null;
  gameName: string;
  projectPage: string | null;
  authorHint: string | null;
}

export interface ArtifactRecord {
  artifact: DownloadArtifact;
  sourceId: string;
  projectId: string;
  versionId: string;
  name: string;
  version: string;
  createdAt: string;
  projectPage: string | null;
  /** The registered game the download belongs to, and the library entry it was filed as. */
  gameId: string | null;
  gameName: string | null;
  libraryEntryId: string | null;
  /** Why it must be downloaded again (its file changed, or was cut short or gone, before it was filed); null when nothing is wrong. */
  problem: NativeMessage | null;
}

/** Which library game a download is filed for: a registered game's id or a game name. */
export interface DownloadClassification {
  gameId?: string | null;
  gameName?: string | null;
  author?: string | null;
  projectPage?: string | null;
}

// ---- the mod library --------------------------------------------------------------------------

export interface LibraryEntry {
  artifactId: string;
  gameName: string;
  gameId: string | null;
  name: string;
  filename: string;
  archiveRelativePath: string;
  payloadRelativePath: string;
  size: number;
  sha256: string;
  sourceId: string;
  projectId: string | null;
  versionId: string | null;
  version: string;
  createdAt: string;
  integrityVerified: boolean;
  projectPage: string | null;
  authorHint: string | null;
}

/** One file of an archive (its path as reviewed mappings name it), or a member marked unsafe (its name as stored). */
export interface ArchiveMember {
  path: string;
  kind: 'file' | 'unsafe';
  size: number;
}

/** A page of an archive's members; `nextOffset` is null after the last. */
export interface ArchiveMemberPage {
  format: string;
  members: ArchiveMember[];
  offset: number;
  totalMembers: number;
  nextOffset: number | null;
}

export type ManagedTarget = { kind: 'plan' | 'record' | 'archive'; id: string };

export interface ImportPreview {
  filename: string;
  sourcePath: string;
  artifactPath: string;
  sha256: string;
  size: number;
  plan: FilePlan;
  warnings: string[];
  warningMessages?: NativeMessage[];
  /** Set when the staged copy is no archive the app can read: Install's own refusal of it. */
  archiveProblem?: NativeMessage;
}

/** One archive member, as the archive lists it, and where the installer places it. */
export interface FomodMapping {
  source: string;
  destination: string;
  priority: number | null;
}

export interface FomodOption {
  name: string;
  description: string | null;
  image: string | null;
  mappings: FomodMapping[];
  hasConditions: boolean;
}

export interface FomodPreview {
  artifactPath: string;
  artifactSha256: string;
  configPath: string;
  moduleName: string | null;
  requiredMappings: FomodMapping[];
  groups: Array<{ name: string; selectionType: string; options: FomodOption[]; hasConditions: boolean }>;
  automaticSelection: FomodAutoSelection;
  warnings: string[];
  /** `warnings` keyed, one for one, when the core keeps them. */
  warningMessages?: NativeMessage[];
}

/** The installer's deterministic selection: "safe" when no person needs to decide. */
export interface FomodAutoSelection {
  status: 'safe' | 'requires_user';
  selectedOptions: Array<{ group: string; groupIndex: number; option: string; optionIndex: number }>;
  mappings: FomodMapping[];
  warnings: string[];
  /** `warnings` keyed, one for one, when the core keeps them. */
  warningMessages?: NativeMessage[];
}

export interface ScanOptions {
  userRoots?: string[];
  steamRoots?: string[];
  epicRoots?: string[];
  epicManifestDirs?: string[];
  legendaryInstalledFiles?: string[];
  includeCommonRoots?: boolean;
  maxDepth?: number;
  maxDirectories?: number;
  maxEntries?: number;
  page?: PageRequest;
}

// ---- adapter packages ------------------------------------------------------------------------

/** The parts of an adapter manifest the pages read. */
export interface AdapterManifest {
  slug: string;
  name: string;
  version: string;
  installRoots: Array<{ id: string; kind: string; relativePath: string; notes?: string }>;
  modTypes: Array<{ id: string; name: string; root: string; extensions: string[]; notes?: string }>;
}

/** The parts of an installed package's registry row the pages read. */
export interface PluginInfo {
  slug: string;
  name: string;
  gameName?: string;
  version: string;
  description?: string;
  /** "external" for packages deployed from drafts or the catalog. */
  source?: string;
  hasCloudEvidence?: boolean;
  enabled: boolean;
  validated?: boolean;
  installPath?: string;
  coverUrl?: string | null;
  updatedAt?: string | null;
  /** Left out when the package declares no MCP server. */
  mcpServerNames?: string[];
}

/** One item of the trash (list_trash), in the core's own keys. */
/** A change whose undo had to leave files in place (list_partly_rolled_back). */
export interface PartlyRolledBack {
  transactionId: string;
  gameId: string | null;
  /** The install the change belongs to (its install, uninstall or replacement), if any. */
  installId: string | null;
  summary: string;
  /** The summary keyed, when the plan kept it, so that it reads in the page's language. */
  summaryMessage: NativeMessage | null;
  /** When the change was planned (RFC 3339). */
  createdAt: string;
  /** The game-root folders (".tvl-retained/<id>") where its undo set aside what it took back. */
  setAside: string[];
  /**
   * Each file left, once, by its path in the root, and where its earlier
   * version is kept (null: nowhere): in the manager's backups, in the trash,
   * or at a path of the game's own; folderMovedAway: the folder the undo put
   * the file into and that was moved away since (null: none);
   * earlierMissing: it had an earlier version, and that is kept nowhere now.
   * Only what a Finish would still leave, read from the disk now.
   */
  files: {
    path: string;
    keptAt: string | null;
    keptIn: 'backups' | 'trash' | 'root' | null;
    folderMovedAway?: string | null;
    /** Where that folder stands now, when the app saw it go. */
    folderNow?: string | null;
    earlierMissing?: boolean;
    /** A place on its way that is now a link or another non-folder. */
    notFolder?: string | null;
  }[];
  /** The places whose earlier version is nowhere the change keeps and that stand empty: settled, left as they are. */
  notFound?: string[];
  /** The places whose file went away with a folder moved out of the game, as settled or as Finish settles them. */
  wentAway?: WentAway[];
  /** What a Finish pressed now is refused with first: a later change that holds a path it would touch (null: none). */
  finishHeld?: NativeMessage | null;
}

/** A place whose file went away with a folder moved out of the game (`folder`). */
export interface WentAway {
  path: string;
  folder: string;
}

/** Where the undo of a change (rolled back or not fully undone) set aside what it took back (list_set_aside). */
export interface SetAside {
  transactionId: string;
  folders: string[];
  /** The places the undo settled as not found: nothing there, and the earlier version nowhere the manager keeps it. */
  notFound?: string[];
  /** The places whose file went away with a folder moved out of the game. */
  wentAway?: WentAway[];
}

export interface TrashItem {
  id: string;
  original_path: string;
  trash_path: string;
  transaction_id: string;
  size: number;
  is_dir: boolean;
  game_id: string | null;
  label: string;
  reason: string;
  created_at: string;
  restored_at: string | null;
  exists: boolean;
  restore_requires_rollback: boolean;
  /** A change not fully undone still needs it: it comes back, or goes, with that change's rollback. */
  kept_for_rollback?: boolean;
  /** The undo of a change not fully undone moved its bytes back to their place: it reads as restored. */
  returned_by_undo?: boolean;
}

/** An adapter draft: two files in the staging folder, written by a reviewed plan. */
export interface DraftInfo {
  id: string;
  slug: string;
  path: string;
  writeTransactionId: string;
  createdAt: string;
  updatedAt: string | null;
}

export interface DraftPreview {
  draft: DraftInfo;
  plan: FilePlan;
}

export interface PackageHashes {
  adapterSha256: string;
  skillSha256: string;
}

export interface WorkflowIssue {
  code: string;
  message: string;
}

export interface DraftValidation {
  draft: DraftInfo;
  transactionStatus: string;
  valid: boolean;
  package: Json | null;
  hashes: PackageHashes | null;
  issues: WorkflowIssue[];
  warnings: string[];
}

export interface DeploymentPreview {
  draftId: string;
  slug: string;
  version: string;
  installPath: string;
  hashes: PackageHashes;
  plan: FilePlan;
}

export interface PluginRemovalReceipt {
  transactionId: string;
}

export type PublicationState = 'intended' | 'pending' | 'unknown' | 'completed' | 'error';
/** What a reconciliation proved: "verified", or "unconfirmed" with the record unchanged. */
export type ReconciliationOutcome = 'verified' | 'unconfirmed';
/**
 * What a catalog publication's reconciliation proved: also "absent", the record unchanged but the whole
 * account read without a plugin of a first publication's slug, so that the user may mark it as not published.
 */
export type ManagerReconciliationOutcome = ReconciliationOutcome | 'absent';

/** One of the account's own plugins on the maker's catalog. */
export interface PublishedPlugin {
  id: number;
  releaseId: number;
  slug: string;
  version: string;
  tags: string[];
  hidden: boolean;
  name: string;
  reason: string;
}

export interface PublicationFile {
  name: string;
  size: number;
  sha256: string;
  text: string;
}

export interface PublicationListing {
  title: string;
  summary: string;
  description: string;
  tags: string[];
  coverPng?: string;
  coverUrl?: string;
}

export interface PublicationPreview {
  source: Json;
  target: { kind: 'first' } | { kind: 'release'; pluginId: number };
  slug: string;
  version: string;
  tags: string[];
  files: PublicationFile[];
  destination: string;
  digest: string;
  listing?: PublicationListing;
  originalVersion?: string;
  remoteVersion?: string;
  snapshot?: Json;
}

/** A catalog publication record. */
export interface PublicationRecord {
  id: string;
  preview: PublicationPreview;
  approvedDigest: string | null;
  state: PublicationState;
  remote: PublishedPlugin | null;
  createdAt: string;
  updatedAt: string;
}

/** A record of the older work-upload publication. */
export interface LegacyPublicationRecord {
  id: string;
  preview: Json;
  approvedDigest: string | null;
  state: PublicationState;
  phase: string;
  lastStep: string | null;
  fileId: string | null;
  workId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface CatalogRelease {
  id: string;
  releaseId: string;
  slug: string;
  name: string;
  gameName: string | null;
  version: string;
  platforms: string[];
  description: string;
  authorId: string;
  authorName: string;
  steamAppId: string;
  tags: string[];
  hidden: boolean;
  adapterUrl: string;
  skillUrl: string;
}

export interface CatalogGame {
  id: string;
  name: string;
  slug: string;
  aliases: string[];
  steamAppId: string;
  plugins: CatalogRelease[];
}

export interface CatalogSearch {
  games: CatalogGame[];
  totalGames: number;
  skippedEntries: number;
}

export interface ReleaseDisplay {
  description: string;
  coverUrl?: string | null;
  [key: string]: Json | undefined;
}

export interface CatalogPreview {
  gameName: string;
  plugin: CatalogRelease;
  source: string;
  adapterJson: string;
  skillMarkdown: string;
  hashes: PackageHashes;
  mcpServers: Json[];
  installedVersion: string | null;
  display: ReleaseDisplay | null;
}

export interface CatalogImport {
  preview: CatalogPreview;
  draftId: string;
  plan: FilePlan;
}
