/*
 * Holds the SQL text behind the database's tables, indexes, triggers and views, plus the
 * data-moving statements of some versioned steps, as compile-time string constants that do nothing
 * until migrate.cpp executes them. kSchemaScript goes first on every start, before the versioned
 * steps, so the step constants can rely on its tables: kLeftFromErrorSql, for one, inserts into
 * file_transaction_left. The step constants then run only for a database whose stored version has
 * not passed their step, inside the one transaction that holds the steps. The phase B constants
 * come last, on every start whatever the version says, each as a batch with its own transaction.
 */
#pragma once
// The SQL of manager.db's schema, kept apart from the migration logic so the
// tables can be read in one place.
//
// Rules for editing:
//  * The script runs on every start against databases of every older
//    version. It may only CREATE ... IF NOT EXISTS, and an index, trigger or
//    view in it may only name columns that every older database already has.
//    Indexes and triggers on columns that a versioned step adds are created
//    by that step.
//  * A new column goes into the table here (for new files) and into a new
//    versioned step (for older files); statements must name their columns
//    because older files have added columns last.
//  * SQLite is 3.40: no SQL that needs a newer release.

#include <string_view>

namespace tvl::db::detail {

// IF NOT EXISTS compares names only, so an edit to a table, view or index here never reaches a
// file that already has that name. That is also why the index on filing_state is absent: an older
// download_artifacts lacks the column until step 19, and naming it here would fail the whole batch
// and stop the start. New files get it too, since their version is 0 and they run every step. A
// table may reference one created further down, because SQLite looks up the parent only when rows
// change. In active_plugin_deployments, a finished removal whose last deployment has rowid 2 hides
// that slug's rowids 1 and 2 but not 3.
inline constexpr std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS games (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  platform TEXT NOT NULL DEFAULT 'unknown',
  adapter_slug TEXT,
  adapter_version TEXT,
  confidence REAL NOT NULL DEFAULT 0,
  cover_path TEXT,
  steam_app_id TEXT,
  last_scanned_at TEXT,
  installed_mod_count INTEGER NOT NULL DEFAULT 0,
  enabled_mod_count INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- A game's folder as the readers last looked at it: its identity on the
-- file system (safe_fs::FileIdentity: the device, the inode number its
-- object bytes hold, the birth time where the file system keeps one), the
-- enabled installs whose files were not all there then
-- (game_folder_missing; their count as it stands, kept by the install
-- reconciliation), and the directories where those files would come back,
-- each with what changes when an entry is added to it.
CREATE TABLE IF NOT EXISTS game_folders (
  game_id TEXT PRIMARY KEY REFERENCES games(id) ON DELETE CASCADE,
  volume INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  birth_seconds INTEGER,
  birth_nanoseconds INTEGER,
  missing_count INTEGER NOT NULL DEFAULT 0,
  watch_json TEXT NOT NULL DEFAULT '[]',
  checked_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS game_folder_missing (
  game_id TEXT NOT NULL REFERENCES game_folders(game_id) ON DELETE CASCADE,
  install_id TEXT NOT NULL,
  PRIMARY KEY (game_id, install_id)
);

CREATE TABLE IF NOT EXISTS game_user_roots (
  game_id TEXT NOT NULL REFERENCES games(id),
  root_id TEXT NOT NULL,
  path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (game_id, root_id)
);

CREATE TABLE IF NOT EXISTS installs (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  mod_id TEXT,
  name TEXT NOT NULL,
  version TEXT,
  source TEXT NOT NULL DEFAULT 'local',
  status TEXT NOT NULL DEFAULT 'enabled',
  install_root TEXT,
  files_json TEXT NOT NULL DEFAULT '[]',
  load_order INTEGER,
  dependencies_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  installed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_installs_game ON installs(game_id);

CREATE TABLE IF NOT EXISTS install_transactions (
  install_id TEXT NOT NULL,
  transaction_id TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL CHECK (action IN ('install', 'uninstall')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (install_id, transaction_id)
);

CREATE TABLE IF NOT EXISTS install_replacements (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  replaced_install_id TEXT NOT NULL REFERENCES installs(id),
  replacement_install_id TEXT NOT NULL UNIQUE REFERENCES installs(id),
  CHECK (replaced_install_id <> replacement_install_id)
);
CREATE INDEX IF NOT EXISTS idx_install_replacements_previous ON install_replacements(replaced_install_id);

CREATE TABLE IF NOT EXISTS install_missing_removals (
  install_id TEXT PRIMARY KEY REFERENCES installs(id),
  removed_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS removed_mod_items (
  game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('install', 'archive')),
  item_id TEXT NOT NULL,
  PRIMARY KEY (game_id, kind, item_id)
);

CREATE TABLE IF NOT EXISTS mods (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  source_mod_id TEXT NOT NULL,
  game_id TEXT,
  name TEXT NOT NULL,
  summary TEXT,
  author TEXT,
  version TEXT,
  download_url TEXT,
  homepage_url TEXT,
  icon_url TEXT,
  file_size INTEGER,
  sha256 TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_mods_source ON mods(source_id, source_mod_id);
CREATE INDEX IF NOT EXISTS idx_mods_game ON mods(game_id);

CREATE TABLE IF NOT EXISTS mod_sources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  has_secret INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS mod_library_categories (
  key TEXT PRIMARY KEY,
  directory TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS mod_library_entries (
  id TEXT PRIMARY KEY,
  category_key TEXT NOT NULL REFERENCES mod_library_categories(key),
  game_name TEXT NOT NULL,
  game_name_key TEXT NOT NULL,
  game_id TEXT,
  name TEXT NOT NULL,
  filename TEXT NOT NULL,
  archive_relative_path TEXT NOT NULL UNIQUE,
  payload_relative_path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL CHECK (size >= 0),
  sha256 TEXT NOT NULL,
  sha512 TEXT,
  source_id TEXT NOT NULL,
  project_id TEXT,
  version_id TEXT,
  version TEXT NOT NULL,
  integrity_verified INTEGER NOT NULL,
  project_page TEXT,
  author_hint TEXT,
  created_at TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'ready')),
  CHECK ((project_id IS NULL) = (version_id IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_mod_library_game ON mod_library_entries(game_id, state);
CREATE INDEX IF NOT EXISTS idx_mod_library_game_name ON mod_library_entries(game_name_key, state)
  WHERE game_id IS NULL;

CREATE TABLE IF NOT EXISTS mod_tags (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  color TEXT NOT NULL,
  UNIQUE (game_id, name_key)
);

CREATE TABLE IF NOT EXISTS install_organizations (
  install_id TEXT PRIMARY KEY REFERENCES installs(id) ON DELETE CASCADE,
  display_name TEXT,
  tags_edited INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS install_mod_tags (
  install_id TEXT NOT NULL REFERENCES install_organizations(install_id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES mod_tags(id) ON DELETE CASCADE,
  PRIMARY KEY (install_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_install_mod_tags_tag ON install_mod_tags(tag_id);

CREATE TABLE IF NOT EXISTS mod_organization_jobs (
  install_id TEXT PRIMARY KEY REFERENCES installs(id) ON DELETE CASCADE,
  locale TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'done', 'unavailable')),
  attempts INTEGER NOT NULL DEFAULT 0,
  ready_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mod_organization_jobs_ready ON mod_organization_jobs(status, ready_at);

CREATE TABLE IF NOT EXISTS download_artifacts (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  artifact_json TEXT NOT NULL,
  source_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  filing_state TEXT CHECK (filing_state IN ('due', 'changed', 'incomplete'))
);

CREATE TABLE IF NOT EXISTS desktop_archive_imports (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id) ON DELETE CASCADE,
  artifact_id TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS file_transactions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  game_id TEXT,
  conversation_id TEXT,
  summary TEXT NOT NULL DEFAULT '',
  plan_json TEXT NOT NULL,
  journal_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  finished_at TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS file_transaction_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transaction_id TEXT NOT NULL REFERENCES file_transactions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  op TEXT NOT NULL,
  src TEXT,
  dst TEXT NOT NULL,
  backup_path TEXT,
  result TEXT NOT NULL DEFAULT 'pending',
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_ftx_entries ON file_transaction_entries(transaction_id, seq);

CREATE TABLE IF NOT EXISTS file_transaction_journal (
  transaction_id TEXT NOT NULL REFERENCES file_transactions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  entry_json TEXT NOT NULL,
  PRIMARY KEY (transaction_id, seq)
);

-- What an undo could not put back, a row per file in the game root (by its
-- displayed path): why, where its earlier version was kept then, and, where
-- the undo put an object into a folder that was then moved away, the path
-- of the folder and the identity of the one found standing there instead
-- (the proof a later look compares with).
-- state: 'left' (not as before), 'not_found' (settled: the object was
-- nowhere the change keeps, its place empty; with went_with, it went away
-- with that folder, which could no longer be found).
-- folder_now: where the folder moved away was found right then, when the
-- undo could tell.
CREATE TABLE IF NOT EXISTS file_transaction_left (
  transaction_id TEXT NOT NULL REFERENCES file_transactions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'left' CHECK (state IN ('left', 'not_found')),
  reason TEXT NOT NULL DEFAULT '',
  kept_at TEXT,
  folder TEXT,
  folder_identity TEXT,
  folder_now TEXT,
  went_with TEXT,
  PRIMARY KEY (transaction_id, path)
);

-- The folders an undo walk moves objects into, and each folder above them,
-- with the identity each had (NULL: nothing there) as the walk first
-- noted it, stored before the walk moved anything into them: a start
-- after a stop at any moment compares them with what stands there then.
CREATE TABLE IF NOT EXISTS file_transaction_undo_folders (
  transaction_id TEXT NOT NULL REFERENCES file_transactions(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  identity TEXT,
  PRIMARY KEY (transaction_id, folder)
);

CREATE TABLE IF NOT EXISTS trash_items (
  id TEXT PRIMARY KEY,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  is_dir INTEGER NOT NULL DEFAULT 0,
  game_id TEXT,
  transaction_id TEXT,
  label TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  restored_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_trash_created ON trash_items(created_at DESC);

CREATE TABLE IF NOT EXISTS trash_restore_links (
  item_id TEXT NOT NULL,
  transaction_id TEXT NOT NULL,
  PRIMARY KEY (item_id, transaction_id)
);

CREATE TABLE IF NOT EXISTS trash_purges (
  item_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  confirmed_at TEXT NOT NULL,
  finished_at TEXT
);

CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  label TEXT NOT NULL,
  root_path TEXT NOT NULL,
  path TEXT NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_snapshots_game ON snapshots(game_id, created_at DESC);

CREATE TABLE IF NOT EXISTS snapshot_transactions (
  snapshot_id TEXT PRIMARY KEY,
  transaction_id TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugins (
  slug TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  game_name TEXT NOT NULL,
  version TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  validated INTEGER NOT NULL DEFAULT 1,
  install_path TEXT NOT NULL,
  adapter_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  package_updated_at TEXT
);

CREATE TABLE IF NOT EXISTS plugin_drafts (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  path TEXT NOT NULL,
  write_transaction_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_plugin_drafts (
  draft_id TEXT PRIMARY KEY REFERENCES plugin_drafts(id)
);

CREATE TABLE IF NOT EXISTS plugin_draft_deletions (
  draft_id TEXT NOT NULL REFERENCES plugin_drafts(id),
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  trash_item_id TEXT NOT NULL UNIQUE REFERENCES trash_items(id)
);
CREATE INDEX IF NOT EXISTS idx_plugin_draft_deletions_draft ON plugin_draft_deletions(draft_id);

CREATE TABLE IF NOT EXISTS catalog_plugin_origins (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  plugin_id TEXT NOT NULL,
  adapter_sha256 TEXT NOT NULL,
  skill_sha256 TEXT NOT NULL
);

-- A catalog update the user rolled back after it had committed: the
-- start-up update does not apply that release, or an older one, again.
CREATE TABLE IF NOT EXISTS catalog_update_rollbacks (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  slug TEXT NOT NULL,
  version TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugin_deployments (
  transaction_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  package_json TEXT NOT NULL,
  install_path TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS plugin_removals (
  sequence INTEGER PRIMARY KEY,
  transaction_id TEXT NOT NULL UNIQUE REFERENCES file_transactions(id),
  slug TEXT NOT NULL,
  last_deployment_id TEXT REFERENCES plugin_deployments(transaction_id),
  package_json TEXT NOT NULL,
  package_updated_at TEXT,
  removed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_plugin_removals_slug ON plugin_removals(slug);

CREATE TABLE IF NOT EXISTS skills (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL,
  location TEXT NOT NULL,
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  transport TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  url TEXT,
  credential_url TEXT,
  env_json TEXT NOT NULL DEFAULT '{}',
  secret_ref TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  builtin INTEGER NOT NULL DEFAULT 0,
  plugin_slug TEXT REFERENCES plugins(slug) ON DELETE CASCADE,
  startup_digest BLOB,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '新对话',
  category TEXT CHECK (category IN ('install', 'uninstall', 'remove', 'adapter')),
  auto_title_pending INTEGER NOT NULL DEFAULT 0,
  game_id TEXT,
  workspace_game_ids_json TEXT CHECK (workspace_game_ids_json IS NULL OR
    CASE WHEN json_valid(workspace_game_ids_json) THEN json_type(workspace_game_ids_json) = 'array' ELSE 0 END),
  task_summary TEXT,
  context_summary_through_message_id TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conv_updated ON conversations(archived, updated_at DESC);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  reasoning TEXT,
  attachments_json TEXT,
  origin_json TEXT,
  tool_calls_json TEXT,
  tool_call_id TEXT,
  name TEXT,
  token_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, created_at);

CREATE TABLE IF NOT EXISTS tool_calls (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  approval_status TEXT NOT NULL DEFAULT 'none',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_conv ON tool_calls(conversation_id, started_at);

CREATE TABLE IF NOT EXISTS approvals (
  id TEXT PRIMARY KEY,
  conversation_id TEXT,
  tool_call_id TEXT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  resolved_at TEXT
);

CREATE TABLE IF NOT EXISTS agent_turns (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS agent_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  turn_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_events_conv ON agent_events(conversation_id, seq);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS secrets_ref (
  key TEXT PRIMARY KEY,
  service TEXT NOT NULL,
  account TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE VIEW IF NOT EXISTS unavailable_plugin_drafts AS
SELECT DISTINCT d.draft_id AS draft_id
FROM plugin_draft_deletions d
JOIN file_transactions t ON t.id = d.transaction_id
WHERE t.status IN ('committed', 'applying', 'rolling_back', 'recovery_failed')
  AND NOT EXISTS (
    SELECT 1
    FROM trash_restore_links l
    JOIN file_transactions r ON r.id = l.transaction_id
    WHERE l.item_id = d.trash_item_id AND r.status = 'committed');

CREATE VIEW IF NOT EXISTS active_plugin_deployments AS
SELECT d.transaction_id AS transaction_id,
       d.slug AS slug,
       d.package_json AS package_json,
       d.install_path AS install_path,
       d.created_at AS created_at,
       d.rowid AS generation
FROM plugin_deployments d
WHERE NOT EXISTS (
  SELECT 1
  FROM plugin_removals r
  JOIN plugin_deployments last ON last.transaction_id = r.last_deployment_id
  WHERE r.slug = d.slug AND r.removed = 1 AND last.rowid >= d.rowid);
)SQL";

// Step 10: the message indexes and the triggers that keep a conversation's
// context checkpoint valid. A message "at or before" the checkpoint is one
// whose rowid is not greater than the checkpoint message's rowid.
inline constexpr std::string_view kContextCheckpointSql = R"SQL(
CREATE INDEX IF NOT EXISTS idx_messages_conv_rowid ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_conv_users ON messages(conversation_id) WHERE role = 'user';

CREATE TRIGGER IF NOT EXISTS invalidate_context_checkpoint_on_message_update
AFTER UPDATE OF role, content, tool_calls_json, tool_call_id ON messages
WHEN OLD.role IS NOT NEW.role
  OR OLD.content IS NOT NEW.content
  OR OLD.tool_calls_json IS NOT NEW.tool_calls_json
  OR OLD.tool_call_id IS NOT NEW.tool_call_id
BEGIN
  UPDATE conversations
  SET task_summary = NULL, context_summary_through_message_id = NULL
  WHERE id = NEW.conversation_id
    AND EXISTS (
      SELECT 1 FROM messages checkpoint
      WHERE checkpoint.id = conversations.context_summary_through_message_id
        AND checkpoint.conversation_id = NEW.conversation_id
        AND checkpoint.rowid >= NEW.rowid);
END;

CREATE TRIGGER IF NOT EXISTS invalidate_context_checkpoint_on_message_delete
BEFORE DELETE ON messages
BEGIN
  UPDATE conversations
  SET task_summary = NULL, context_summary_through_message_id = NULL
  WHERE id = OLD.conversation_id
    AND EXISTS (
      SELECT 1 FROM messages checkpoint
      WHERE checkpoint.id = conversations.context_summary_through_message_id
        AND checkpoint.conversation_id = OLD.conversation_id
        AND checkpoint.rowid >= OLD.rowid);
END;
)SQL";

// Step 12: receipts of plugin drafts that earlier agent tool calls wrote.
// json_extract raises on malformed JSON, so an invalid receipt is turned into
// NULL first (SQLite does not promise left-to-right AND evaluation).
inline constexpr std::string_view kAgentDraftReceiptsSql = R"SQL(
INSERT OR IGNORE INTO agent_plugin_drafts (draft_id)
SELECT d.id
FROM plugin_drafts d
WHERE EXISTS (
  SELECT 1
  FROM (SELECT name,
               CASE WHEN json_valid(result_json) THEN result_json END AS receipt
        FROM tool_calls
        WHERE status = 'done' AND name IN ('write_plugin_draft', 'import_cloud_plugin')) t
  WHERE json_extract(t.receipt, '$.status') = 'committed'
    AND json_extract(t.receipt, '$.plan.id') = d.write_transaction_id
    AND ((t.name = 'write_plugin_draft' AND json_extract(t.receipt, '$.preview.draft.id') = d.id)
      OR (t.name = 'import_cloud_plugin' AND json_extract(t.receipt, '$.draftId') = d.id)))
)SQL";

// Step 19: the downloads recorded before their filing was marked that still
// wait for it: classified for the library (an intent in the record), and
// either filed as a pending entry or not taken by the library at all (no
// entry, and no transport path, which a filed record keeps once the file
// moved). Malformed JSON reads as no intent.
inline constexpr std::string_view kDownloadFilingDueSql = R"SQL(
UPDATE download_artifacts SET filing_state = 'due'
WHERE filing_state IS NULL
  AND (SELECT CASE WHEN json_valid(artifact_json)
               THEN json_type(artifact_json, '$.native_library_intent') END) = 'object'
  AND (EXISTS (SELECT 1 FROM mod_library_entries e WHERE e.id = download_artifacts.id AND e.state = 'pending')
    OR (NOT EXISTS (SELECT 1 FROM mod_library_entries e WHERE e.id = download_artifacts.id)
        AND (SELECT CASE WHEN json_valid(artifact_json)
                     THEN json_type(artifact_json, '$.transport_path') END) IS NULL))
)SQL";

// Step 20: the files an undo left, read once out of the lines it wrote into
// the transaction's error ("恢复时未能还原: <path>（<reason>）", then
// "；原版本保存在: <kept>" when it kept an earlier version). The path is
// taken up to the first "（" of its line, as it was read then.
inline constexpr std::string_view kLeftFromErrorSql = R"SQL(
WITH RECURSIVE lines(id, rest, line) AS (
  SELECT id, error || char(10), NULL FROM file_transactions WHERE error LIKE '%恢复时未能还原: %'
  UNION ALL
  SELECT id, substr(rest, instr(rest, char(10)) + 1), substr(rest, 1, instr(rest, char(10)) - 1)
  FROM lines WHERE rest <> ''
)
INSERT OR IGNORE INTO file_transaction_left (transaction_id, path, reason, kept_at)
SELECT id, substr(line, 10, instr(line, '（') - 10), '',
  CASE WHEN instr(line, '；原版本保存在: ') > 0 THEN substr(line, instr(line, '；原版本保存在: ') + 9) END
FROM lines WHERE line LIKE '恢复时未能还原: %' AND instr(line, '（') > 10
)SQL";

// Phase B: tables that older releases created outside the main script.
inline constexpr std::string_view kSkillsTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS skills_deployments (
  transaction_id TEXT PRIMARY KEY REFERENCES file_transactions(id),
  name TEXT NOT NULL,
  record_json TEXT NOT NULL,
  install_path TEXT NOT NULL,
  desired_enabled INTEGER NOT NULL DEFAULT 1 CHECK (desired_enabled IN (0, 1)),
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_skills_deployments_name ON skills_deployments(name);

CREATE TABLE IF NOT EXISTS system_skill_preferences (
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
);
)SQL";

// The UNIQUE digest allows one publication per digest, so a second insert of the same one fails.
// The table CHECK ties approval to the content: once approved_digest is set, an update that
// changes digest alone is refused, and both must change together or approved_digest must become
// NULL. file_id and work_id accept NULL or a positive number, so 0 cannot stand for "none yet".
// Events reference their publication without ON DELETE, so with foreign keys on, a publication
// that has events cannot be deleted before them. The event id is the rowid, filled in when an
// insert omits it, and the index returns one publication's events in id order without a sort.
inline constexpr std::string_view kPluginPublicationsSql = R"SQL(
CREATE TABLE IF NOT EXISTS plugin_publications (
  id TEXT PRIMARY KEY,
  preview_json TEXT NOT NULL,
  digest TEXT NOT NULL UNIQUE,
  approved_digest TEXT,
  state TEXT NOT NULL,
  phase TEXT NOT NULL,
  last_step TEXT,
  file_id INTEGER CHECK (file_id IS NULL OR file_id > 0),
  work_id INTEGER CHECK (work_id IS NULL OR work_id > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (approved_digest IS NULL OR approved_digest = digest)
);

CREATE TABLE IF NOT EXISTS plugin_publication_events (
  id INTEGER PRIMARY KEY,
  publication_id TEXT NOT NULL REFERENCES plugin_publications(id),
  state TEXT NOT NULL,
  phase TEXT NOT NULL,
  last_step TEXT,
  file_id INTEGER,
  work_id INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS plugin_publication_events_publication
  ON plugin_publication_events(publication_id, id);
)SQL";

// Unlike plugin_publications, digest is not unique here, so several rows may share one and a
// lookup by digest must expect more than one result. The index on (slug, state) serves a search by
// slug, or by slug and state together, but not one by state alone. The five state names are fixed
// by the CHECK; a sixth added here would work in new files only, because an existing table keeps
// its old constraint and SQLite cannot alter a CHECK in place, so older files would need the table
// rebuilt. This batch commits by itself: if it fails, opening the database fails, but the batches
// before it stay committed.
inline constexpr std::string_view kManagerPublicationsSql = R"SQL(
CREATE TABLE IF NOT EXISTS manager_publications (
  id TEXT PRIMARY KEY,
  preview_json TEXT NOT NULL,
  digest TEXT NOT NULL,
  slug TEXT NOT NULL,
  version TEXT NOT NULL,
  target_plugin_id INTEGER,
  approved_digest TEXT,
  remote_json TEXT,
  state TEXT NOT NULL CHECK (state IN ('intended', 'pending', 'unknown', 'completed', 'error')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS manager_publications_digest ON manager_publications(digest);
CREATE INDEX IF NOT EXISTS manager_publications_slug ON manager_publications(slug, state);
)SQL";

// The index puts the three columns matched by equality first and created_at last, so the newest
// row for one root_path, fingerprint and query is found at the end of its range without a sort.
// created_at is TEXT and compares as text, so that order follows time only while all writers use
// one sortable format. Nothing makes the three columns unique: repeating a search can add a row
// beside the earlier one. invalidated starts at 0 and is not in the index, so a filter on it reads
// the table row. No versioned step covers this table, so a column added here would not appear in
// files that already have it.
inline constexpr std::string_view kGameIdentitySearchesSql = R"SQL(
CREATE TABLE IF NOT EXISTS game_identity_searches (
  id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  query TEXT NOT NULL,
  evidence_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  invalidated INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_game_identity_cache
  ON game_identity_searches(root_path, fingerprint, query, created_at);
)SQL";

}  // namespace tvl::db::detail
