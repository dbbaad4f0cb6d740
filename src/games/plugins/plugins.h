#pragma once
// tvl::plugins — game adapter packages: the "adapter.json" manifest and its
// "SKILL.md", the rules a valid package follows, the read side of the plugin
// registry, install-root resolution, adapter-declared MCP servers and the
// retirement of old built-in adapters.
//
// What it owns:
// - The manifest records (`GameAdapter` and everything nested in it) with
//   strict readers (closed key tables, no defaults beyond the few optional
//   keys, the JSON layer's messages and positions) and one written form:
//   every key in declaration order, nothing left out but the documented
//   omissions, the JSON layer's fixed escaping. `manifest_digest` hashes
//   exactly that text, so it is stable under key order, whitespace and
//   escape spelling of the source, and changes with any value or list order.
// - The small rules (`validate_slug`, `validate_version`,
//   `validate_platforms`, `validate_relative_path`, `valid_cover_url`) and
//   `GameAdapter::validate`, which reports only the first broken rule.
// - Package parsing (`parse_package`, `parse_skill`) and the safe local
//   text read (`read_local_text`: no links, one hard link, change detection).
// - Registry queries over the `plugins` table (`list_plugins`,
//   `adapter_for`, `adapter_for_from`, `matches_registered_adapter`).
// - `GameAdapter::resolve_root` / `resolve_path`: references of a manifest
//   turned into confined absolute paths of one game on one platform.
// - Conversion of declared MCP servers into server configurations
//   (`mcp::PluginMcpServer::config`, `GameAdapter::mcp_configs`).
// - `retire_builtin_adapters`, run once at start-up.
//
// Seams (interfaces owned by higher layers that do not exist here yet):
// - `mcp::ServerConfig` is the shape of the MCP server configuration that
//   the MCP configuration layer owns; that layer passes its validation to
//   the conversions (`PluginMcpServer::config`, `GameAdapter::mcp_configs`,
//   `GameAdapter::validate`). Where none is passed the built-in one checks
//   the id and secret-key rules only.
// - `WriteLock`: the file engine's process-wide write lock, passed in by the
//   caller of `retire_builtin_adapters`.
//
// Thread safety and locks: records are plain values. The rules, parsing and
// validation are pure. `read_local_text` and the resolvers do blocking file
// I/O and take no lock. `list_plugins` and `adapter_for` hold the database
// lock for one statement; `adapter_for_from` runs on a connection its caller
// holds. `retire_builtin_adapters` takes the write lock, then the database
// lock (the application's order), and holds both to the end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "store/storage/storage.h"

namespace tvl::env {
class Env;
}

namespace tvl::plugins {

// ---- Enumerations -----------------------------------------------------------

enum class Platform : std::uint8_t { Windows, Macos, Linux };
enum class RootKind : std::uint8_t { Game, RegisteredUser };
enum class MarkerKind : std::uint8_t { File, Directory };
enum class ArchiveLayout : std::uint8_t { SingleFile, ModDirectory, StripPrefix, Manual };
enum class LoadOrderKind : std::uint8_t { None, LoaderDependencies, BethesdaPlugins, Redmod, Bg3ModSettings };

// Texts in declaration order: "windows", "macos", "linux".
std::span<const std::string_view> json_variants(Platform);
// "game", "registered_user".
std::span<const std::string_view> json_variants(RootKind);
// "file", "directory".
std::span<const std::string_view> json_variants(MarkerKind);
// "single_file", "mod_directory", "strip_prefix", "manual".
std::span<const std::string_view> json_variants(ArchiveLayout);
// "none", "loader_dependencies", "bethesda_plugins", "redmod", "bg3_mod_settings".
std::span<const std::string_view> json_variants(LoadOrderKind);

// "Windows", "Macos", "Linux": how messages name a platform.
std::string_view display_name(Platform platform);
// A platform from an already parsed value (catalog entries).
Result<Platform> platform_from_value(const json::Value& value);

// ---- Manifest records ---------------------------------------------------------

struct InstallRoot {
  std::string id;
  RootKind kind = RootKind::Game;
  std::string relative_path;                 // "relativePath"
  std::vector<Platform> platforms;
  std::vector<std::string> discovery_hints;  // "discoveryHints"
  std::string notes;
};

struct Marker {
  std::string path;
  MarkerKind kind = MarkerKind::File;
  bool required = false;
  std::vector<Platform> platforms;
};

struct ModType {
  std::string id;
  std::string name;
  std::string root;
  std::vector<std::string> extensions;
  std::string notes;
};

struct ArchiveRule {
  std::string mod_type;  // "modType"
  ArchiveLayout layout = ArchiveLayout::Manual;
  std::optional<std::string> source_prefix;  // "sourcePrefix", written as null when none
  std::vector<std::string> required_files;   // "requiredFiles"
  std::string notes;
};

struct AdapterPath {
  std::string root;
  std::string path;
  std::vector<Platform> platforms;
};

struct LoadOrder {
  LoadOrderKind kind = LoadOrderKind::None;
  std::vector<AdapterPath> paths;
  std::string notes;
};

struct SourceReference {
  std::string title;
  std::string url;
  std::string checked_at;  // "checkedAt"
};

Result<void> json_read(json::Node in, InstallRoot& out);
Result<void> json_read(json::Node in, Marker& out);
Result<void> json_read(json::Node in, ModType& out);
Result<void> json_read(json::Node in, ArchiveRule& out);
Result<void> json_read(json::Node in, AdapterPath& out);
Result<void> json_read(json::Node in, LoadOrder& out);
Result<void> json_read(json::Node in, SourceReference& out);
void json_write(json::Writer& w, const InstallRoot& v);
void json_write(json::Writer& w, const Marker& v);
void json_write(json::Writer& w, const ModType& v);
void json_write(json::Writer& w, const ArchiveRule& v);
void json_write(json::Writer& w, const AdapterPath& v);
void json_write(json::Writer& w, const LoadOrder& v);
void json_write(json::Writer& w, const SourceReference& v);

namespace mcp {

// The transport of an MCP server: "stdio" or "streamable_http".
enum class McpTransport : std::uint8_t { Stdio, StreamableHttp };
std::span<const std::string_view> json_variants(McpTransport);

// One configured MCP server, in the shape the MCP configuration layer keeps
// (its JSON keys in this order). Built here from declared servers.
struct ServerConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  McpTransport transport = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;
  std::map<std::string, std::string> env_secret_refs;  // variable name → secret key, by name
  std::optional<std::string> bearer_secret_ref;
  bool enabled = false;
  bool builtin = false;
  std::optional<std::string> plugin_slug;
  bool operator==(const ServerConfig&) const = default;
};
void json_write(json::Writer& w, const ServerConfig& v);

// The validation of a server configuration: success or the Invalid error
// naming the first broken rule. Owned by the MCP configuration layer, which
// passes its own; an empty one stands for the built-in validator.
using ServerConfigValidator = std::function<Result<void>(const ServerConfig&)>;
// Runs `validator`, or the built-in one when it is empty.
Result<void> validate_server_config(const ServerConfig& config, const ServerConfigValidator& validator = {});
// The built-in validator: the id is 1 to 48 bytes of ASCII letters, digits,
// "_" or "-" ("MCP server ID must be 1-48 ASCII letters, digits, _ or -");
// every secret key (environment bindings and the bearer key) is 4 to 128
// bytes and begins with "mcp." ("MCP secrets must reference a key named
// mcp.*"). It accepts everything else.
Result<void> builtin_server_config_validator(const ServerConfig& config);

// An MCP server a package declares under "mcpServers".
struct PluginMcpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  McpTransport transport = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;  // "credentialUrl"
  bool bearer_token = false;                  // "bearerToken"
  std::vector<std::string> env_secrets;       // "envSecrets"

  // The disabled, non-built-in configuration for package `slug`: server id
  // "plugin_<slug>_<id>" (hashed to "plugin_<40 hex>" past 48 bytes),
  // secret keys "mcp.<server id>.<lower-cased name>" (hashed past 128 bytes)
  // and "mcp.<server id>.bearer", then validated (by `validator`, the
  // built-in one when empty).
  Result<ServerConfig> config(std::string_view slug, const ServerConfigValidator& validator = {}) const;
};
Result<void> json_read(json::Node in, PluginMcpServer& out);
void json_write(json::Writer& w, const PluginMcpServer& v);

}  // namespace mcp

// ---- The manifest document ------------------------------------------------------

struct GameAdapter {
  std::uint32_t schema_version = 0;  // "schemaVersion"
  std::string slug;
  std::string name;
  std::string version;
  std::vector<Platform> platforms;
  std::vector<Marker> markers;
  std::optional<std::string> steam_app_id;          // "steamAppId", written as null when none
  std::optional<std::string> cover_url;             // "coverUrl", left out when none
  std::vector<mcp::PluginMcpServer> mcp_servers;    // "mcpServers", left out when empty
  std::vector<InstallRoot> install_roots;           // "installRoots"
  std::vector<ModType> mod_types;                   // "modTypes"
  std::vector<ArchiveRule> archive_rules;           // "archiveRules"
  LoadOrder load_order;                             // "loadOrder"
  std::vector<AdapterPath> save_paths;              // "savePaths"
  std::vector<AdapterPath> log_paths;               // "logPaths"
  std::vector<std::string> uninstall_notes;         // "uninstallNotes"
  std::vector<SourceReference> sources;
  std::optional<std::string> game_name;             // "gameName", left out when none

  // Every content rule, in order; the first failure is returned. Declared
  // MCP servers are checked with `validator` (the built-in one when empty).
  Result<void> validate(const mcp::ServerConfigValidator& validator = {}) const;
  // The declared MCP servers as configurations, in declaration order, each
  // checked with `validator` (the built-in one when empty).
  Result<std::vector<mcp::ServerConfig>> mcp_configs(const mcp::ServerConfigValidator& validator = {}) const;

  // The absolute, confined directory of install root `root_id` for a game
  // at `game_root` (or the user root registered under that id) on
  // `platform`. The base must be an existing real directory given by its
  // canonical path (no link, no ".."); the result need not exist.
  Result<std::filesystem::path> resolve_root(std::string_view root_id, Platform platform,
                                             const std::filesystem::path& game_root,
                                             const std::map<std::string, std::filesystem::path>& user_roots,
                                             std::span<const std::filesystem::path> allowed_roots) const;
  // A declared save, log or load-order path under its resolved root.
  Result<std::filesystem::path> resolve_path(const AdapterPath& data_path, Platform platform,
                                             const std::filesystem::path& game_root,
                                             const std::map<std::string, std::filesystem::path>& user_roots,
                                             std::span<const std::filesystem::path> allowed_roots) const;
};
Result<void> json_read(json::Node in, GameAdapter& out);
void json_write(json::Writer& w, const GameAdapter& v);

// Reads a manifest text strictly (Json error with position).
Result<GameAdapter> read_manifest(std::string_view text);
// The compact written form (table order).
Result<std::string> manifest_text(const GameAdapter& adapter);
// The generic value form: the same keys, objects sorted by key.
Result<json::Value> manifest_value(const GameAdapter& adapter);
// SHA-256 of the compact written form, streamed; the 32 raw bytes.
using Digest = std::array<std::uint8_t, 32>;
Result<Digest> manifest_digest(const GameAdapter& adapter);

// Objects of a value with their members in key byte order (recursively).
json::Value sorted_value(json::Value value);

struct SkillMetadata {
  std::string name;
  std::string description;
};
void json_write(json::Writer& w, const SkillMetadata& v);

struct GamePackage {
  GameAdapter adapter;
  SkillMetadata skill;
  std::string skill_markdown;  // "skillMarkdown": the SKILL.md text as given
};
void json_write(json::Writer& w, const GamePackage& v);

// ---- Rules ----------------------------------------------------------------------

// Invalid "无效或保留的适配包 slug: <slug>".
Result<void> validate_slug(std::string_view slug);
// Invalid "适配包版本必须符合 SemVer: <version>".
Result<void> validate_version(std::string_view version);
// Invalid "platforms 不能为空、重复或超出适配包支持范围".
Result<void> validate_platforms(std::span<const Platform> platforms, std::span<const Platform> allowed);
// PathEscape "不是固定相对路径: <path>" or "路径含不安全组件: <path>". "."
// alone (the folder itself) passes only where DotPath::Allowed.
enum class DotPath : std::uint8_t { Refused, Allowed };
Result<void> validate_relative_path(std::string_view path, DotPath dot);
// Whether the text is a public HTTPS image address on a domain name.
bool valid_cover_url(std::string_view url);
// The Invalid error carrying `message`.
AppError invalid(std::string message);

// ---- Packages ---------------------------------------------------------------------

// Reads a local text file without following links, refusing hard-linked
// files, files above `limit` bytes (Invalid "文本文件超过读取上限") and files
// that change while read (Conflict "文本文件在读取期间改变").
Result<std::string> read_local_text(const std::filesystem::path& path, std::optional<std::uint64_t> limit);
// Both texts of a package, validated, for the slug the caller expects.
Result<GamePackage> parse_package(std::string_view expected_slug, std::string_view manifest_text,
                                  std::string_view skill_text);
// The SKILL.md front matter (name must equal `expected_slug`).
Result<SkillMetadata> parse_skill(std::string_view skill_text, std::string_view expected_slug);

// ---- Registry ---------------------------------------------------------------------

struct PluginInfo {
  std::string slug;
  std::string name;
  std::string game_name;
  std::string version;
  std::string description;
  std::string source;
  bool has_cloud_evidence = false;
  bool enabled = false;
  bool validated = false;
  std::filesystem::path install_path;
  std::optional<std::string> cover_url;
  std::optional<std::string> updated_at;
  std::vector<std::string> mcp_server_names;  // left out when empty
};
void json_write(json::Writer& w, const PluginInfo& v);

// Every row of `plugins`, ordered by name then slug.
Result<std::vector<PluginInfo>> list_plugins(const db::Db& db);
// The enabled, validated, valid manifest registered under `slug`.
Result<GameAdapter> adapter_for(const db::Db& db, std::string_view slug);
Result<GameAdapter> adapter_for_from(db::Connection& conn, std::string_view slug);
// Whether `registered` (a row's adapter_json) is the same manifest; an
// empty text is false.
Result<bool> matches_registered_adapter(std::string_view registered, const GameAdapter& adapter);

// ---- Retirement ---------------------------------------------------------------------

// Blocks until the file engine's process-wide write lock is held and
// returns its guard; the lock is released when the guard is destroyed.
// Start-up passes the file engine's lock; an empty function takes no lock
// (only for callers that already exclude every other file change).
using WriteLockGuard = std::shared_ptr<void>;
using WriteLock = std::function<WriteLockGuard()>;

// Moves the packages of rows with source "builtin" from plugins/games/<slug>
// to backups/retired-adapters/<slug>-<uuid> (a link is moved as the link),
// unbinds games bound to them and deletes their skill and registry rows, in
// one IMMEDIATE transaction (games' `updated_at` from the Env's wall clock).
// On failure the database is unchanged; moves already made stay.
Result<void> retire_builtin_adapters(const env::Env& env, const db::Db& db, const storage::AppPaths& paths,
                                     const WriteLock& write_lock);

}  // namespace tvl::plugins
