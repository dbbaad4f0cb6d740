// The evidence shown to the model for one job, and the grounding test of a
// model's display name against it.
#include <set>

#include "base/utf8/utf8.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "mods/mod_organization_jobs/jobs_impl.h"
#include "mods/mod_organization_jobs/text_rules.h"
#include "platform/env/env.h"
#include "store/db/db.h"

namespace tvl::mod_organization_jobs {
namespace detail {

std::int64_t now_seconds(const env::Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.wall_now().time_since_epoch()).count();
}

// Text that does not parse is turned into null, so callers that test for an object or array treat
// damaged stored JSON like absent data instead of failing.
json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// A missing key, a value of another type and a non-object all give none, so callers can chain
// look-ups without checking each level.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Entries without a string "path" are skipped, so positions in the result need not match positions
// in `files`.
std::vector<std::string> file_paths(const json::Value& files) {
  std::vector<std::string> out;
  if (!files.is_array()) return out;
  for (const auto& item : files.items())
    if (auto p = string_member(item, "path")) out.push_back(std::move(*p));
  return out;
}

namespace {

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Text refused by either rule becomes none, which the evidence shows as null rather than as a poor
// title.
std::optional<std::string> titled(const std::optional<std::string>& text, std::size_t limit = 200) {
  if (!text) return std::nullopt;
  auto t = safe_text(*text, limit);
  if (!t || !meaningful_title(*t)) return std::nullopt;
  return t;
}

// Keeps empty pieces and returns at least one: "" gives one empty piece, "a//b" gives "a", "" and
// "b". grounded_path relies on this when it calls back(). The pieces are views into `s`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Path segments that name secrets are never shown, whatever the rest says.
bool segment_allowed(std::string_view segment) {
  if (!safe_text(segment, 160)) return false;
  // A colon marks a drive such as "C:", so a Windows absolute path outside the install root is
  // dropped here; the leading slash test in relative_path would not catch it.
  if (segment.find(':') != std::string_view::npos) return false;
  const std::string l = utf8::ascii_lower(segment);
  // These names must equal the whole segment, so "private" is refused but "private_textures" is
  // not. The test below is a prefix test instead, which also covers ".env.local".
  for (std::string_view secret : {".ssh", ".aws", "private", "credentials", "secrets.json", "credentials.json"})
    if (l == secret) return false;
  return l.rfind(".env", 0) != 0;
}

// Normalizes both paths to forward slashes and removes the root: with root "C:\Games\X\", the path
// "C:\Games\X\mods\a.pak" becomes "mods/a.pak". A path that is not under the root is kept only if
// it does not look absolute and all its segments are allowed.
std::optional<std::string> relative_path(const std::optional<std::string>& root, std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string rel = path;
  if (root) {
    std::string r = *root;
    for (char& c : r)
      if (c == '\\') c = '/';
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The root itself leaves nothing to show. Otherwise the comparison includes the slash after
    // the root, so "/games/X2/a" does not count as lying inside "/games/X"; a root of "/" already
    // ends in that slash and is handled apart.
    if (path == r) rel.clear();
    else if (r == "/" ? path.rfind('/', 0) == 0 : path.rfind(r + "/", 0) == 0)
      rel = path.substr(r == "/" ? 1 : r.size() + 1);
  }
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  // Dot segments are looked for in the full path, not just in `rel`, so one in the root part also
  // refuses the path. Without this, "root/../other" would pass the prefix test and still point
  // outside the root.
  for (auto seg : split(path, '/'))
    if (seg == "." || seg == "..") return std::nullopt;
  for (auto seg : split(rel, '/'))
    if (!seg.empty() && !segment_allowed(seg)) return std::nullopt;
  if (rel.size() > 240) return std::nullopt;
  return rel;
}

json::Value entry_object(const std::optional<std::tuple<std::string, std::string, std::string>>& row) {
  if (!row) return json::Value();
  const auto& [name, filename, source_id] = *row;
  json::Value o = json::Value::object();
  o.add("fileName", text_or_null(basename(filename)));
  o.add("provider", text_or_null(safe_text(source_id, 48)));
  o.add("title", text_or_null(titled(name)));
  return o;
}

json::Value names_array(const std::vector<std::string>& names) {
  std::vector<json::Value> out;
  for (const auto& n : names)
    if (auto t = safe_text(n, 48)) out.emplace_back(std::move(*t));
  return json::Value::array(std::move(out));
}

using EntryRow = std::tuple<std::string, std::string, std::string>;

}  // namespace

// Gathers what is known about the install from its row, the library, the downloads and the tags.
// Missing or refused values become null or are left out of their lists; only a failed query ends
// the build with an error.
Result<json::Value> build_evidence(db::Connection& conn, const EvidenceRow& row) {
  const json::Value metadata = parse_or_null(row.metadata_json);
  const json::Value files = parse_or_null(row.files_json);
  const json::Value* organization = metadata.is_object() ? metadata.find("organization") : nullptr;
  const json::Value* origin = metadata.is_object() ? metadata.find("downloadOrigin") : nullptr;
  // Gives origin_member a null object to read when there is no "downloadOrigin"; each member is
  // then none.
  static const json::Value kNull;
  auto origin_member = [&](std::string_view k) { return string_member(origin ? *origin : kNull, k); };

  std::set<std::string> paths;
  if (files.is_array()) {
    const auto& items = files.items();
    // Two limits apply: at most 256 entries are examined and at most 24 distinct paths kept.
    // Refused entries use up the first limit but not the second, and the set removes duplicates
    // and sorts.
    for (std::size_t i = 0; i < items.size() && i < 256 && paths.size() < 24; ++i) {
      auto p = string_member(items[i], "path");
      if (!p) continue;
      if (auto rel = relative_path(row.install_root, std::move(*p))) paths.insert(std::move(*rel));
    }
  }

  const auto library_id = string_member(metadata, "libraryEntryId");
  const auto artifact_sha = string_member(metadata, "artifactSha256");
  const auto artifact_path = string_member(metadata, "artifactPath");
  // An absent id or hash is bound as NULL, and an SQL comparison with NULL is never true, so no
  // row is found. Requiring the hash as well keeps an entry whose file has since changed from
  // describing this install.
  auto library = TVL_TRY(conn.query_optional<EntryRow>(
      "SELECT name,filename,source_id FROM mod_library_entries WHERE id=?1 AND sha256=?2 AND state='ready'",
      library_id, artifact_sha));
  // A download is found by its four origin values or, for the "web" source, by path; in both cases
  // the hash must agree. The CASE yields NULL for invalid JSON, where json_extract would otherwise
  // raise an error and fail the whole query.
  auto download = TVL_TRY(conn.query_optional<EntryRow>(
      "SELECT name,filename,source_id FROM download_artifacts WHERE "
      "((id=?1 AND source_id=?2 AND project_id=?3 AND version_id=?4) OR (source_id='web' AND path=?5)) AND "
      "json_extract(CASE WHEN json_valid(artifact_json) THEN artifact_json END,'$.sha256')=?6 "
      "ORDER BY id LIMIT 1",
      origin_member("artifactId"), origin_member("sourceId"), origin_member("projectId"),
      origin_member("versionId"), artifact_path, artifact_sha));
  const auto assigned = TVL_TRY(conn.query_all<std::string>(
      "SELECT t.name FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id=?1 AND "
      "t.game_id=?2 ORDER BY t.name_key LIMIT 16",
      row.install_id, row.game_id));
  const auto existing = TVL_TRY(conn.query_all<std::string>(
      "SELECT name FROM mod_tags WHERE game_id=?1 ORDER BY name_key LIMIT 40", row.game_id));

  // The first source that yields a name wins: library entry, then download, then the artifact path
  // in the metadata.
  std::optional<std::string> file_name;
  if (library) file_name = basename(std::get<1>(*library));
  if (!file_name && download) file_name = basename(std::get<1>(*download));
  if (!file_name && artifact_path) file_name = basename(*artifact_path);

  std::optional<std::string> suggested;
  // A suggestion made for another language is left out: a job in "de" ignores one staged in "en",
  // and one without a locale matches no job.
  if (organization && string_member(*organization, "locale") == row.locale)
    suggested = titled(string_member(*organization, "displayName"));
  const auto mod_type = string_member(metadata, "modType");

  std::vector<json::Value> path_values(paths.begin(), paths.end());
  // Keys in byte order, as a map-backed record serializes.
  json::Value e = json::Value::object();
  e.add("assignedTags", names_array(assigned));
  e.add("currentDisplayName", text_or_null(titled(row.display_name)));
  e.add("downloadReceipt", entry_object(download));
  e.add("existingTags", names_array(existing));
  e.add("fileName", text_or_null(file_name));
  e.add("gameName", text_or_null(safe_text(row.game_name, 200)));
  e.add("libraryEntry", entry_object(library));
  e.add("modType", text_or_null(mod_type ? safe_text(*mod_type, 48) : std::nullopt));
  e.add("originalTitle", text_or_null(safe_text(row.name, 200)));
  e.add("relativeFilePaths", json::Value::array(std::move(path_values)));
  e.add("source", text_or_null(safe_text(row.source, 48)));
  e.add("suggestedDisplayName", text_or_null(suggested));
  return e;
}

}  // namespace detail

namespace {

// Tests the file stem first, then the folders from the innermost outwards: "MyMod/data/a.pak"
// tries "a", "data" and "MyMod". A leading dot does not start an extension, so ".cfg" is tested
// whole; a trailing slash leaves an empty last segment, which is skipped.
bool grounded_path(std::string_view text) {
  auto segments = detail::split(text, '/');
  const std::string_view last = segments.back();
  if (!last.empty()) {
    const auto dot = last.rfind('.');
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
    if (semantic_name(stem)) return true;
  }
  // Starts at the segment before the last. The decrement inside the condition lets the unsigned
  // index reach 0 without wrapping, and a single segment gives no rounds.
  for (std::size_t i = segments.size() - 1; i-- > 0;)
    if (semantic_name(segments[i])) return true;
  return false;
}

}  // namespace

// Reads back the keys that build_evidence writes, so a key renamed there must be renamed here too,
// or that source silently stops counting. Null members are skipped because they are not strings.
bool grounded_title(const Job& job) {
  const json::Value& e = job.evidence;
  if (!e.is_object()) return false;
  auto str = [](const json::Value* v) -> const std::string* { return v && v->is_string() ? &v->as_string() : nullptr; };
  auto entry_title = [&](std::string_view key) -> const std::string* {
    const json::Value* o = e.find(key);
    return o && o->is_object() ? str(o->find("title")) : nullptr;
  };
  for (const std::string* t : {entry_title("libraryEntry"), entry_title("downloadReceipt"),
                               str(e.find("suggestedDisplayName")), str(e.find("originalTitle")),
                               str(e.find("currentDisplayName"))})
    if (t && semantic_name(*t)) return true;
  if (const std::string* f = str(e.find("fileName")); f && grounded_path(*f)) return true;
  if (const json::Value* paths = e.find("relativeFilePaths"); paths && paths->is_array())
    for (const auto& p : paths->items())
      if (p.is_string() && grounded_path(p.as_string())) return true;
  return false;
}

}  // namespace tvl::mod_organization_jobs
