// Manifest records and the manifest document: strict readers, the one
// written form, and the digest over it.

#include <algorithm>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"

namespace tvl::plugins {

namespace {
// Turns manifest records into JSON and back, and derives the digest that identifies a manifest.
// The readers name each key as required or optional on an ObjectReader and return what finish()
// reports; the writers emit the same keys in a fixed order. GameAdapter is the top record, and its
// nested lists go through the record functions above it. Text and digest both come from the
// GameAdapter writer, so a change to its key order, or to when a key is left out, changes the
// digest of manifests already written. Comparisons by value go through manifest_value, which sorts
// keys first.
constexpr std::string_view kPlatformNames[] = {"windows", "macos", "linux"};
// display_name indexes this table with the numeric value of Platform, so the entries must stay in
// the enum's order and a new platform needs an entry here as well as in kPlatformNames.
constexpr std::string_view kPlatformDisplay[] = {"Windows", "Macos", "Linux"};
constexpr std::string_view kRootKindNames[] = {"game", "registered_user"};
constexpr std::string_view kMarkerKindNames[] = {"file", "directory"};
constexpr std::string_view kLayoutNames[] = {"single_file", "mod_directory", "strip_prefix", "manual"};
constexpr std::string_view kLoadOrderNames[] = {"none", "loader_dependencies", "bethesda_plugins", "redmod",
                                                "bg3_mod_settings"};
}  // namespace

// The argument's value is never used: its enum type alone picks the overload, and with it the
// table of spellings for that enum.
std::span<const std::string_view> json_variants(Platform) { return kPlatformNames; }
std::span<const std::string_view> json_variants(RootKind) { return kRootKindNames; }
std::span<const std::string_view> json_variants(MarkerKind) { return kMarkerKindNames; }
std::span<const std::string_view> json_variants(ArchiveLayout) { return kLayoutNames; }
std::span<const std::string_view> json_variants(LoadOrderKind) { return kLoadOrderNames; }

std::string_view display_name(Platform platform) {
  // There is no bounds check, so the value must be a real Platform enumerator and not an arbitrary
  // integer cast to the type.
  return kPlatformDisplay[static_cast<std::size_t>(platform)];
}

Result<Platform> platform_from_value(const json::Value& value) { return json::from_value<Platform>(value); }

// ---- nested records ---------------------------------------------------------------

Result<void> json_read(json::Node in, InstallRoot& out) {
  json::ObjectReader r(in, "InstallRoot");
  r.required("id", out.id)
      .required("kind", out.kind)
      .required("relativePath", out.relative_path)
      .required("platforms", out.platforms)
      .required("discoveryHints", out.discovery_hints)
      .required("notes", out.notes);
  // The chained calls above return the reader and not a result, so a missing or malformed key can
  // reach the caller only through finish(). Dropping this call would lose those failures, and out
  // may be partly filled when it reports one.
  return r.finish();
}

void json_write(json::Writer& w, const InstallRoot& v) {
  w.begin_object()
      .field("id", v.id)
      .field("kind", v.kind)
      .field("relativePath", v.relative_path)
      .field("platforms", v.platforms)
      .field("discoveryHints", v.discovery_hints)
      .field("notes", v.notes)
      .end_object();
}

Result<void> json_read(json::Node in, Marker& out) {
  json::ObjectReader r(in, "Marker");
  r.required("path", out.path)
      .required("kind", out.kind)
      .required("required", out.required)
      .required("platforms", out.platforms);
  return r.finish();
}

void json_write(json::Writer& w, const Marker& v) {
  w.begin_object()
      .field("path", v.path)
      .field("kind", v.kind)
      .field("required", v.required)
      .field("platforms", v.platforms)
      .end_object();
}

Result<void> json_read(json::Node in, ModType& out) {
  json::ObjectReader r(in, "ModType");
  r.required("id", out.id)
      .required("name", out.name)
      .required("root", out.root)
      .required("extensions", out.extensions)
      .required("notes", out.notes);
  return r.finish();
}

void json_write(json::Writer& w, const ModType& v) {
  w.begin_object()
      .field("id", v.id)
      .field("name", v.name)
      .field("root", v.root)
      .field("extensions", v.extensions)
      .field("notes", v.notes)
      .end_object();
}

Result<void> json_read(json::Node in, ArchiveRule& out) {
  json::ObjectReader r(in, "ArchiveRule");
  // sourcePrefix is the one key here that may be absent. Nothing at this point ties it to the
  // layout, so a strip_prefix rule without a prefix still gets through the reader.
  r.required("modType", out.mod_type)
      .required("layout", out.layout)
      .optional("sourcePrefix", out.source_prefix)
      .required("requiredFiles", out.required_files)
      .required("notes", out.notes);
  return r.finish();
}

void json_write(json::Writer& w, const ArchiveRule& v) {
  // sourcePrefix is passed to the writer whether or not it was set, unlike coverUrl in the
  // manifest, which is skipped when unset.
  w.begin_object()
      .field("modType", v.mod_type)
      .field("layout", v.layout)
      .field("sourcePrefix", v.source_prefix)
      .field("requiredFiles", v.required_files)
      .field("notes", v.notes)
      .end_object();
}

Result<void> json_read(json::Node in, AdapterPath& out) {
  json::ObjectReader r(in, "AdapterPath");
  r.required("root", out.root).required("path", out.path).required("platforms", out.platforms);
  return r.finish();
}

void json_write(json::Writer& w, const AdapterPath& v) {
  w.begin_object().field("root", v.root).field("path", v.path).field("platforms", v.platforms).end_object();
}

Result<void> json_read(json::Node in, LoadOrder& out) {
  json::ObjectReader r(in, "LoadOrder");
  r.required("kind", out.kind).required("paths", out.paths).required("notes", out.notes);
  return r.finish();
}

void json_write(json::Writer& w, const LoadOrder& v) {
  w.begin_object().field("kind", v.kind).field("paths", v.paths).field("notes", v.notes).end_object();
}

Result<void> json_read(json::Node in, SourceReference& out) {
  json::ObjectReader r(in, "SourceReference");
  r.required("title", out.title).required("url", out.url).required("checkedAt", out.checked_at);
  return r.finish();
}

void json_write(json::Writer& w, const SourceReference& v) {
  w.begin_object().field("title", v.title).field("url", v.url).field("checkedAt", v.checked_at).end_object();
}

// ---- declared MCP servers ----------------------------------------------------------

namespace mcp {

namespace {
constexpr std::string_view kTransportNames[] = {"stdio", "streamable_http"};
}

std::span<const std::string_view> json_variants(McpTransport) { return kTransportNames; }

Result<void> json_read(json::Node in, PluginMcpServer& out) {
  json::ObjectReader r(in, "PluginMcpServer");
  // Only the shape is read here. The transport is not weighed against command or url, so a stdio
  // entry without a command is not refused by this function.
  r.required("id", out.id)
      .required("name", out.name)
      .optional("description", out.description)
      .required("transport", out.transport)
      .optional("command", out.command)
      .optional("args", out.args)
      .optional("url", out.url)
      .optional("credentialUrl", out.credential_url)
      .optional("bearerToken", out.bearer_token)
      .optional("envSecrets", out.env_secrets);
  return r.finish();
}

void json_write(json::Writer& w, const PluginMcpServer& v) {
  w.begin_object().field("id", v.id).field("name", v.name);
  // An unset description adds no key at all. These records are part of the manifest text, so
  // writing the key regardless would change the digest of each manifest whose servers have no
  // description.
  if (v.description) w.field("description", *v.description);
  w.field("transport", v.transport)
      .field("command", v.command)
      .field("args", v.args)
      .field("url", v.url)
      .field("credentialUrl", v.credential_url)
      .field("bearerToken", v.bearer_token)
      .field("envSecrets", v.env_secrets)
      .end_object();
}

// The keys here are spelled in snake_case, such as credential_url, while the manifest's server
// record uses credentialUrl. The two forms are not interchangeable, so a key must not be copied
// from one writer to the other.
void json_write(json::Writer& w, const ServerConfig& v) {
  w.begin_object()
      .field("id", v.id)
      .field("name", v.name)
      .field("description", v.description)
      .field("transport", v.transport)
      .field("command", v.command)
      .field("args", v.args)
      .field("url", v.url)
      .field("credential_url", v.credential_url)
      .field("env_secret_refs", v.env_secret_refs)
      .field("bearer_secret_ref", v.bearer_secret_ref)
      .field("enabled", v.enabled)
      .field("builtin", v.builtin)
      .field("plugin_slug", v.plugin_slug)
      .end_object();
}

}  // namespace mcp

// ---- the manifest ------------------------------------------------------------------

Result<void> json_read(json::Node in, GameAdapter& out) {
  json::ObjectReader r(in, "GameAdapter");
  // Four keys may be absent: steamAppId, coverUrl, mcpServers and gameName. This step checks keys
  // and types; the rules of GameAdapter::validate() are not applied here.
  r.required("schemaVersion", out.schema_version)
      .required("slug", out.slug)
      .required("name", out.name)
      .required("version", out.version)
      .required("platforms", out.platforms)
      .required("markers", out.markers)
      .optional("steamAppId", out.steam_app_id)
      .optional("coverUrl", out.cover_url)
      .optional("mcpServers", out.mcp_servers)
      .required("installRoots", out.install_roots)
      .required("modTypes", out.mod_types)
      .required("archiveRules", out.archive_rules)
      .required("loadOrder", out.load_order)
      .required("savePaths", out.save_paths)
      .required("logPaths", out.log_paths)
      .required("uninstallNotes", out.uninstall_notes)
      .required("sources", out.sources)
      .optional("gameName", out.game_name);
  return r.finish();
}

// The order of the calls is the order of keys in the output, and manifest_digest hashes exactly
// that output. Moving a field is therefore a format change, even though a JSON parser would see no
// difference.
void json_write(json::Writer& w, const GameAdapter& v) {
  w.begin_object()
      .field("schemaVersion", v.schema_version)
      .field("slug", v.slug)
      .field("name", v.name)
      .field("version", v.version)
      .field("platforms", v.platforms)
      .field("markers", v.markers)
      .field("steamAppId", v.steam_app_id);
  // From here optional keys appear only when they hold something, while steamAppId above is
  // written unconditionally. Treating either kind like the other would alter existing text and
  // digests.
  if (v.cover_url) w.field("coverUrl", *v.cover_url);
  // An empty list writes no key, so an adapter whose manifest said "mcpServers": [] and one whose
  // manifest lacked the key give the same text.
  if (!v.mcp_servers.empty()) w.field("mcpServers", v.mcp_servers);
  w.field("installRoots", v.install_roots)
      .field("modTypes", v.mod_types)
      .field("archiveRules", v.archive_rules)
      .field("loadOrder", v.load_order)
      .field("savePaths", v.save_paths)
      .field("logPaths", v.log_paths)
      .field("uninstallNotes", v.uninstall_notes)
      .field("sources", v.sources);
  if (v.game_name) w.field("gameName", *v.game_name);
  w.end_object();
}

// Parses without validating. adapter_for_from calls validate() on the result itself; list_plugins
// and matches_registered_adapter use it as parsed, so neither may assume that the manifest's rules
// hold.
Result<GameAdapter> read_manifest(std::string_view text) { return json::from_text<GameAdapter>(text); }

Result<std::string> manifest_text(const GameAdapter& adapter) { return json::to_text(adapter); }

// Sorts object keys at each depth and leaves arrays in their order, because order carries meaning
// there. For example {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}. Scalars come
// back unchanged. The recursion goes as deep as the value is nested.
json::Value sorted_value(json::Value value) {
  if (value.is_array()) {
    for (auto& item : value.items()) item = sorted_value(std::move(item));
  } else if (value.is_object()) {
    auto& members = value.members();
    for (auto& m : members) m.value = sorted_value(std::move(m.value));
    // The children are finished before their parent is sorted, and the stable sort keeps members
    // with equal keys in the order they arrived.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

Result<json::Value> manifest_value(const GameAdapter& adapter) {
  return sorted_value(TVL_TRY(json::to_value(adapter)));
}

// Hashes the writer's output as it is produced, without building the whole text in memory. The
// keys are in writer order, not in the sorted order of manifest_value.
Result<Digest> manifest_digest(const GameAdapter& adapter) {
  util::Sha256 hash;
  {
    // The writer holds a reference to hash through this callback, so the hash must outlive it. The
    // inner block destroys the writer before finish_hex(), and a failed finish() returns early, so
    // no digest is made from incomplete output.
    json::Writer w([&hash](std::string_view bytes) { hash.update(bytes); });
    w.value(adapter);
    TVL_TRY(w.finish());
  }
  const std::string hex = hash.finish_hex();
  Digest out{};
  // Expects lower-case hex digits: '7' gives 7 and 'c' gives 12.
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  // Two hex digits make one byte, the first being the high half: "3f" gives 3 << 4 | 15, which is
  // 63. The hex string must hold at least twice as many characters as the digest has bytes.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return out;
}

void json_write(json::Writer& w, const SkillMetadata& v) {
  w.begin_object().field("name", v.name).field("description", v.description).end_object();
}

void json_write(json::Writer& w, const GamePackage& v) {
  w.begin_object()
      .field("adapter", v.adapter)
      .field("skill", v.skill)
      .field("skillMarkdown", v.skill_markdown)
      .end_object();
}

}  // namespace tvl::plugins
