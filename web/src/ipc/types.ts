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

/** The IPC error object of an application error. */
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
