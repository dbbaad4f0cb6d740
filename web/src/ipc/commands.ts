// One function per IPC command of the core, named as the command, taking
// the command's camelCase argument object and answering its JSON result. A
// rejection is always a CommandError (./errors.ts). The list is the core's
// whole command table: commands of groups the core does not register yet
// are rejected with the core's "not found" text, which pages show like any
// other error. The test client_table (tests/ipc/commands) keeps this file
// and the core's table in step.
//
// Keep one function per command, its body a single invoke of its own name.
import { invoke, invokeBytes } from './bridge';
import type {
  AdapterManifest, PartlyRolledBack, SetAside, RollbackState, AppliedPlan, AppLocale, AppSettings, AppUpdateStatus, ArchiveMemberPage, ArtifactRecord, BootstrapState,
  CatalogImport, CatalogPreview, CatalogSearch, ComposerPreferences, CoreRecord, DependencyReport, DeploymentPreview,
  Diagnosis, DirEntryInfo, DownloadClassification, DraftInfo, DraftPreview, DraftValidation, FileOp, FilePlan,
  FomodPreview, Game, GameCandidate, GameChange, GameIdentityPreview, GameIdentitySearch, GamePlanConflict,
  ImportPreview, InstalledMod, InstallInspection, InstallPreview, InstallRequest, Json, LegacyPublicationRecord,
  LibraryDownloadReceipt, LibraryEntry, LibraryInstallRequest, LogReport, ManagedTarget, ManagerReconciliationOutcome, McpServerStatus,
  ModelMetadata, ModOrganizationLocale, ModTag, PluginInfo, PluginRemovalReceipt, PublicationRecord, PublishedPlugin, ReadOptions,
  ReconciliationOutcome, ReleaseDisplay, ResolutionResult, ScanOptions, ScanReport, SearchQuery, SearchResult, Snapshot, TextFile, TrashItem,
  VersionListResult,
} from './types';

/** async */
export function read_file(args: { path: string }): Promise<TextFile> {
  return invoke('read_file', args);
}

/** async */
export function read_dir(args: { path: string }): Promise<DirEntryInfo[]> {
  return invoke('read_dir', args);
}

/** async */
export function purge_trash(args: { ids: string[]; confirmation: string }): Promise<number> {
  return invoke('purge_trash', args);
}

/** async */
export function list_downloads(): Promise<ArtifactRecord[]> {
  return invoke('list_downloads');
}

/** sync */
export function cancel_download(args: { taskId: string }): Promise<null> {
  return invoke('cancel_download', args);
}

/** async */
export function download_mod(args: { taskId: string; resolutionId?: string | null; artifactId?: string | null; classification?: DownloadClassification | null }): Promise<LibraryDownloadReceipt> {
  return invoke('download_mod', args);
}

/** async */
export function mcp_server_stop(): Promise<McpServerStatus> {
  return invoke('mcp_server_stop');
}

/** async */
export function mcp_server_start(args: { confirmation: string }): Promise<McpServerStatus> {
  return invoke('mcp_server_start', args);
}

/** async */
export function mcp_server_status(): Promise<McpServerStatus> {
  return invoke('mcp_server_status');
}

/** async */
export function mcp_startup_requests(): Promise<Json> {
  return invoke('mcp_startup_requests');
}

/** async */
export function mcp_connections(): Promise<Json> {
  return invoke('mcp_connections');
}

/** async */
export function mcp_disconnect(args: { id: string }): Promise<Json> {
  return invoke('mcp_disconnect', args);
}

/** async */
export function mcp_connect(args: { expectedConfig: CoreRecord; acceptsUnsandboxedStdio: boolean }): Promise<Json> {
  return invoke('mcp_connect', args);
}

/** async */
export function mcp_remove(args: { id: string }): Promise<Json> {
  return invoke('mcp_remove', args);
}

/** async */
export function mcp_update(args: { config: CoreRecord }): Promise<Json> {
  return invoke('mcp_update', args);
}

/** async */
export function mcp_create(args: { config: CoreRecord }): Promise<Json> {
  return invoke('mcp_create', args);
}

/** async */
export function mcp_credential_status(args: { id: string }): Promise<Json> {
  return invoke('mcp_credential_status', args);
}

/** async */
export function mcp_list(): Promise<Json> {
  return invoke('mcp_list');
}

/** async */
export function diagnose_game(args: { gameId: string; options?: ReadOptions | null }): Promise<Diagnosis> {
  return invoke('diagnose_game', args);
}

/** async */
export function read_logs(args: { gameId: string; options?: ReadOptions | null }): Promise<LogReport> {
  return invoke('read_logs', args);
}

/** sync */
export function cancel_modrinth_dependency_graph(args: { operationId: string }): Promise<boolean> {
  return invoke('cancel_modrinth_dependency_graph', args);
}

/** async */
export function resolve_modrinth_dependency_graph(args: { request: CoreRecord; operationId?: string | null }): Promise<Json> {
  return invoke('resolve_modrinth_dependency_graph', args);
}

/** async */
export function list_mod_versions(args: { request: CoreRecord }): Promise<VersionListResult> {
  return invoke('list_mod_versions', args);
}

/** async */
export function resolve_mod(args: { request: CoreRecord }): Promise<ResolutionResult> {
  return invoke('resolve_mod', args);
}

/** async */
export function search_mods(args: { query: SearchQuery }): Promise<SearchResult> {
  return invoke('search_mods', args);
}

/** async */
export function set_conversation_permission(args: { id: string; mode?: string | null }): Promise<Json> {
  return invoke('set_conversation_permission', args);
}

/** async */
export function set_secret(args: { key: string; value: string }): Promise<null> {
  return invoke('set_secret', args);
}

/** async */
export function set_composer_preferences(args: { preferences: Partial<ComposerPreferences> }): Promise<null> {
  return invoke('set_composer_preferences', args);
}

/** async */
export function get_composer_preferences(): Promise<ComposerPreferences> {
  return invoke('get_composer_preferences');
}

/** async; the whole record: a left-out key would take its default. */
export function set_settings(args: { settings: AppSettings }): Promise<null> {
  return invoke('set_settings', args);
}

/** async */
export function get_agent_model_metadata(args: { baseUrl: string; modelIds: string[] }): Promise<ModelMetadata[]> {
  return invoke('get_agent_model_metadata', args);
}

/** async */
export function list_agent_models(args: { baseUrl: string; apiKey?: string | null }): Promise<string[]> {
  return invoke('list_agent_models', args);
}

/** async */
export function get_settings(): Promise<AppSettings> {
  return invoke('get_settings');
}

/** sync */
export function set_mod_organization_locale(args: { locale?: string | null } = {}): Promise<null> {
  return invoke('set_mod_organization_locale', args);
}

/** sync */
export function get_mod_organization_locale(): Promise<ModOrganizationLocale> {
  return invoke('get_mod_organization_locale');
}

/** async */
export function delete_conversation(args: { id: string }): Promise<Json> {
  return invoke('delete_conversation', args);
}

/** async */
export function set_conversation_pinned(args: { id: string; pinned: boolean }): Promise<Json> {
  return invoke('set_conversation_pinned', args);
}

/** async */
export function rename_conversation(args: { id: string; title: string }): Promise<Json> {
  return invoke('rename_conversation', args);
}

/** async */
export function archive_conversation(args: { id: string; archived: boolean }): Promise<Json> {
  return invoke('archive_conversation', args);
}

/** async */
export function set_conversation_workspace(args: { id: string; gameIds: Json }): Promise<Json> {
  return invoke('set_conversation_workspace', args);
}

/** async */
export function get_conversation(args: { id: string }): Promise<Json> {
  return invoke('get_conversation', args);
}

/** async */
export function list_conversations(args: { archived: boolean }): Promise<Json> {
  return invoke('list_conversations', args);
}

/** async */
export function create_conversation(args: { title: string; gameId?: string | null; category?: string | null; workspaceGameIds?: string[] | null }): Promise<Json> {
  return invoke('create_conversation', args);
}

/** async */
export function replay_agent_events(args: { conversationId: string; after: number; limit: number }): Promise<Json> {
  return invoke('replay_agent_events', args);
}

/** async */
export function respond_approval(args: { conversationId: string; approvalId: string; response: CoreRecord }): Promise<Json> {
  return invoke('respond_approval', args);
}

/** async */
export function cancel_turn(args: { conversationId: string; turnId: string }): Promise<Json> {
  return invoke('cancel_turn', args);
}

/** async */
export function restart_turn(args: { request: CoreRecord; messageId: string; edit: boolean }): Promise<Json> {
  return invoke('restart_turn', args);
}

/** async */
export function start_turn(args: { request: CoreRecord; origin?: CoreRecord | null }): Promise<Json> {
  return invoke('start_turn', args);
}

/** sync */
export function cancel_agent_attachment(args: { conversionId: string }): Promise<null> {
  return invoke('cancel_agent_attachment', args);
}

/** async; the payload is the document's bytes, named by its headers. */
export function convert_agent_attachment(bytes: Uint8Array, headers: { 'x-attachment-conversion-id': string; 'x-attachment-name': string }): Promise<Json> {
  return invokeBytes('convert_agent_attachment', bytes, headers);
}

/** sync */
export function begin_agent_attachment(args: { conversionId: string }): Promise<null> {
  return invoke('begin_agent_attachment', args);
}

/** async */
export function rollback_transaction(args: { transactionId: string }): Promise<null | { reconcileWarning: string }> {
  return invoke('rollback_transaction', args);
}

/** async */
export function list_partly_rolled_back(args: { gameId?: string }): Promise<PartlyRolledBack[]> {
  return invoke('list_partly_rolled_back', args);
}

/** async */
export function list_set_aside(): Promise<SetAside[]> {
  return invoke('list_set_aside', {});
}

/** async */
export function rollback_states(args: { transactionIds: string[] }): Promise<RollbackState[]> {
  return invoke('rollback_states', args);
}

/** async */
export function plan_uninstall(args: { installId: string }): Promise<FilePlan> {
  return invoke('plan_uninstall', args);
}

/** async */
export function review_modrinth_dependency_graph(args: { request: CoreRecord; operationId?: string | null }): Promise<Json> {
  return invoke('review_modrinth_dependency_graph', args);
}

/** async */
export function check_modrinth_dependencies(args: { request: CoreRecord; operationId?: string | null }): Promise<DependencyReport> {
  return invoke('check_modrinth_dependencies', args);
}

/** async */
export function inspect_install(args: { installId: string }): Promise<InstallInspection> {
  return invoke('inspect_install', args);
}

/** async */
export function set_mod_tags(args: { gameId: string; installId: string; tagIds: string[] }): Promise<null> {
  return invoke('set_mod_tags', args);
}

/** async */
export function delete_mod_tag(args: { gameId: string; id: string }): Promise<null> {
  return invoke('delete_mod_tag', args);
}

/** async */
export function save_mod_tag(args: { gameId: string; id?: string | null; name: string; color: string }): Promise<ModTag> {
  return invoke('save_mod_tag', args);
}

/** async */
export function list_mod_tags(args: { gameId: string }): Promise<ModTag[]> {
  return invoke('list_mod_tags', args);
}

/** async */
export function list_installs(args: { gameId: string }): Promise<InstalledMod[]> {
  return invoke('list_installs', args);
}

/** async */
export function plan_install(args: { request: InstallRequest }): Promise<InstallPreview> {
  return invoke('plan_install', args);
}

/** async */
export function plan_library_install(args: { request: LibraryInstallRequest }): Promise<InstallPreview> {
  return invoke('plan_library_install', args);
}

/** async */
export function list_user_roots(args: { gameId: string }): Promise<{ [rootId: string]: string }> {
  return invoke('list_user_roots', args);
}

/** async */
export function register_user_root(args: { gameId: string; rootId: string; directory: string }): Promise<string> {
  return invoke('register_user_root', args);
}

/** async */
export function register_game(args: { directory: string; adapterSlug?: string | null; fromDiscovery?: boolean | null; cloudAdapter?: CoreRecord | null; discoveryName?: string | null }): Promise<Game> {
  return invoke('register_game', args);
}

/** async */
export function scan_games(args: { options: ScanOptions }): Promise<ScanReport> {
  return invoke('scan_games', args);
}

/** async */
export function ymohzph_uicc_wsnvewzh(args: { searchId: string; candidateIndex: number; name: string; confirmation: string }): Promise<Game> {
  return invoke('ymohzph_uicc_wsnvewzh', args);
}

/** async */
export function search_game_identity(args: { directory: string; expectedFingerprint: string; publicQuery: string; confirmation: string }): Promise<GameIdentitySearch> {
  return invoke('search_game_identity', args);
}

/** async */
export function preview_game_identity(args: { directory: string }): Promise<GameIdentityPreview> {
  return invoke('preview_game_identity', args);
}

/** async */
export function identify_game(args: { directory: string }): Promise<GameCandidate> {
  return invoke('identify_game', args);
}

/** async */
export function launch_game(args: { id: string }): Promise<Json> {
  return invoke('launch_game', args);
}

/** async */
export function open_game_location(args: { id: string; target: string }): Promise<Json> {
  return invoke('open_game_location', args);
}

/** async */
export function remove_game(args: { id: string }): Promise<Json> {
  return invoke('remove_game', args);
}

/** async */
export function resolve_game_conflict(args: { gameId: string; conflictId: string; change?: GameChange | null; confirmApproved?: boolean | null }): Promise<Json> {
  return invoke('resolve_game_conflict', args);
}

/** async */
export function list_game_conflicts(args: { gameId: string; change?: GameChange | null }): Promise<Json> {
  return invoke('list_game_conflicts', args);
}

/** async */
export function remove_game_adapter(args: { id: string }): Promise<Game> {
  return invoke('remove_game_adapter', args);
}

/** async */
export function set_game_adapter(args: { id: string; adapterSlug: string }): Promise<Game> {
  return invoke('set_game_adapter', args);
}

/** async */
export function update_game(args: { id: string; name: string; launchPath?: string | null }): Promise<Game> {
  return invoke('update_game', args);
}

/** async */
export function get_game(args: { id: string }): Promise<Game> {
  return invoke('get_game', args);
}

/** async */
export function list_games(): Promise<Game[]> {
  return invoke('list_games');
}

/** async */
export function restore_snapshot(args: { gameId: string; snapshotId: string }): Promise<FilePlan> {
  return invoke('restore_snapshot', args);
}

/** async */
export function list_snapshots(args: { gameId: string }): Promise<Snapshot[]> {
  return invoke('list_snapshots', args);
}

/** async */
export function snapshot_create(args: { gameId: string; label: string }): Promise<[Snapshot, FilePlan]> {
  return invoke('snapshot_create', args);
}

/** async */
export function restore_trash(args: { ids: string[]; overwrite: boolean }): Promise<FilePlan> {
  return invoke('restore_trash', args);
}

/** async */
export function list_trash(args: { includeRestored: boolean }): Promise<TrashItem[]> {
  return invoke('list_trash', args);
}

/** async */
export function trash_paths(args: { request: { paths: string[]; reason?: string; game_id?: string | null; label?: string } }): Promise<FilePlan> {
  return invoke('trash_paths', args);
}

/** async */
export function apply_plan(args: { planId: string }): Promise<AppliedPlan> {
  return invoke('apply_plan', args);
}

/** async */
export function get_file_plan(args: { planId: string }): Promise<FilePlan> {
  return invoke('get_file_plan', args);
}

/** async */
export function plan_file_ops(args: { operations: FileOp[]; summary: string }): Promise<FilePlan> {
  return invoke('plan_file_ops', args);
}

/** async */
export function set_skill_enabled(args: { name: string; enabled: boolean }): Promise<Json> {
  return invoke('set_skill_enabled', args);
}

/** async */
export function plan_uninstall_skill(args: { name: string }): Promise<Json> {
  return invoke('plan_uninstall_skill', args);
}

/** async */
export function plan_install_skill(args: { name: string; markdown: string }): Promise<Json> {
  return invoke('plan_install_skill', args);
}

/** async */
export function get_skill(args: { name: string }): Promise<Json> {
  return invoke('get_skill', args);
}

/** async */
export function list_skills(): Promise<Json> {
  return invoke('list_skills');
}

/** async */
export function reconcile_plugin_publication(args: { id: string }): Promise<ReconciliationOutcome> {
  return invoke('reconcile_plugin_publication', args);
}

/** async */
export function get_plugin_publication(args: { id: string }): Promise<LegacyPublicationRecord> {
  return invoke('get_plugin_publication', args);
}

/** async */
export function list_plugin_publications(args: { before?: string | null } = {}): Promise<LegacyPublicationRecord[]> {
  return invoke('list_plugin_publications', args);
}

/** async */
export function list_my_manager_plugins(args: { limit?: number | null; offset?: number | null } = {}): Promise<PublishedPlugin[]> {
  return invoke('list_my_manager_plugins', args);
}

/** async */
export function reconcile_manager_publication(args: { id: string }): Promise<ManagerReconciliationOutcome> {
  return invoke('reconcile_manager_publication', args);
}

/** async */
export function mark_manager_publication_unpublished(args: { id: string }): Promise<PublicationRecord> {
  return invoke('mark_manager_publication_unpublished', args);
}

/** async */
export function publish_manager_publication(args: { id: string; digest: string; confirmation: string }): Promise<PublicationRecord> {
  return invoke('publish_manager_publication', args);
}

/** async */
export function prepare_auto_manager_publication(args: { draftId?: string | null; slug?: string | null } = {}): Promise<PublicationRecord> {
  return invoke('prepare_auto_manager_publication', args);
}

/** async */
export function get_manager_publication(args: { id: string }): Promise<PublicationRecord> {
  return invoke('get_manager_publication', args);
}

/** async */
export function list_manager_publications(args: { before?: string | null } = {}): Promise<PublicationRecord[]> {
  return invoke('list_manager_publications', args);
}

/** async */
export function install_manager_plugin(args: { pluginId: string; releaseId: string; hashes: { adapterSha256: string; skillSha256: string } }): Promise<null> {
  return invoke('install_manager_plugin', args);
}

/** async */
export function prepare_manager_plugin_import(args: { pluginId: string; releaseId: string }): Promise<CatalogImport> {
  return invoke('prepare_manager_plugin_import', args);
}

/** async */
export function get_manager_plugin_display(args: { releaseId: string }): Promise<ReleaseDisplay | null> {
  return invoke('get_manager_plugin_display', args);
}

/** async */
export function preview_manager_plugin(args: { pluginId: string; releaseId: string }): Promise<CatalogPreview> {
  return invoke('preview_manager_plugin', args);
}

/** async */
export function list_manager_plugin_games(args: { query?: string | null } = {}): Promise<CatalogSearch> {
  return invoke('list_manager_plugin_games', args);
}

/** async */
export function install_plugin(args: { draftId: string }): Promise<DeploymentPreview> {
  return invoke('install_plugin', args);
}

/** async */
export function validate_plugin(args: { draftId: string }): Promise<DraftValidation> {
  return invoke('validate_plugin', args);
}

/** async */
export function delete_plugin_draft(args: { draftId: string }): Promise<null> {
  return invoke('delete_plugin_draft', args);
}

/** async */
export function list_plugin_drafts(): Promise<DraftInfo[]> {
  return invoke('list_plugin_drafts');
}

/** async */
export function write_plugin_draft(args: { slug: string; adapterJson: string; skillMarkdown: string }): Promise<DraftPreview> {
  return invoke('write_plugin_draft', args);
}

/** async */
export function remove_installed_plugin(args: { slug: string }): Promise<PluginRemovalReceipt> {
  return invoke('remove_installed_plugin', args);
}

/** async */
export function set_plugin_enabled(args: { slug: string; enabled: boolean }): Promise<PluginInfo> {
  return invoke('set_plugin_enabled', args);
}

/** async */
export function preview_fomod(args: { artifactPath: string }): Promise<FomodPreview> {
  return invoke('preview_fomod', args);
}

/** async */
export function list_archive_members(args: {
  gameId?: string;
  artifactId?: string;
  artifactPath?: string;
  offset?: number;
  limit?: number;
}): Promise<ArchiveMemberPage> {
  return invoke('list_archive_members', args);
}

/** async */
export function bind_mod_library_entry(args: { gameId: string; artifactId: string }): Promise<LibraryEntry> {
  return invoke('bind_mod_library_entry', args);
}

/** async */
export function remove_managed_mod(args: { gameId: string; target: ManagedTarget }): Promise<null> {
  return invoke('remove_managed_mod', args);
}

/** async */
export function list_mod_library(args: { gameId: string }): Promise<LibraryEntry[]> {
  return invoke('list_mod_library', args);
}

/** async */
export function register_imported_mod(args: { gameId: string; transactionId: string }): Promise<LibraryEntry> {
  return invoke('register_imported_mod', args);
}

/** async */
export function plan_import_archive(args: { path: string }): Promise<ImportPreview> {
  return invoke('plan_import_archive', args);
}

/** async. Retires the import review's plan (failed) and removes its copy; harmless when already retired. */
export function discard_import(args: { transactionId: string }): Promise<null> {
  return invoke('discard_import', args);
}

/** async */
export function get_game_adapter(args: { gameId: string }): Promise<AdapterManifest | null> {
  return invoke('get_game_adapter', args);
}

/** async */
export function list_plugins(): Promise<PluginInfo[]> {
  return invoke('list_plugins');
}

/** sync */
export function set_onboarding_completed(args: { completed: boolean }): Promise<null> {
  return invoke('set_onboarding_completed', args);
}

/** sync */
export function start_onboarding(): Promise<null> {
  return invoke('start_onboarding');
}

/** async */
export function migrate_storage(args: { parent: string }): Promise<null> {
  return invoke('migrate_storage', args);
}

/** sync */
export function check_app_update(): Promise<AppUpdateStatus> {
  return invoke('check_app_update');
}

/** sync */
export function get_app_update_status(): Promise<AppUpdateStatus> {
  return invoke('get_app_update_status');
}

/** sync */
export function set_app_locale(args: { locale?: string | null } = {}): Promise<AppLocale> {
  return invoke('set_app_locale', args);
}

/** sync */
export function get_app_locale(): Promise<AppLocale> {
  return invoke('get_app_locale');
}

/** async */
export function get_bootstrap_state(): Promise<BootstrapState> {
  return invoke('get_bootstrap_state');
}
