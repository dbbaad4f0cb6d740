/*
 * Holds the rules that tie a library row to its place on disk. A game key is given one directory
 * under the mods folder, a row is decoded by column position into an entry, and the entry's stored
 * relative paths are accepted only if they agree with its id and filename. The label, id and
 * existence checks serve these steps, and the SHA-512 wrapper and crash hooks stand beside them.
 */
#include "mods/mod_library/records.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "mods/download/records.h"
#include "mods/library_intent/text_rules.h"
#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/library_impl.h"
#include "mods/mod_management/visibility.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {

// ---- private helpers ------------------------------------------------------------

namespace detail {

Sha512::Sha512() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr); }
Sha512::~Sha512() { EVP_MD_CTX_free(ctx_); }
void Sha512::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
// Gives 128 lowercase hex digits for the 64-byte digest.
std::string Sha512::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  // Finalizing ends the context's current message, so it is initialized again and the same object
  // can hash another one.
  EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr);
  return out;
}

Result<void> require_archive_visible(db::Connection& conn, std::string_view game_id, std::string_view archive_id) {
  return mod_management::require_archive_visible(conn, game_id, archive_id);
}

}  // namespace detail

namespace crash_points {
namespace {
// The scoped hook is seen only by the thread that set it; the process hook is seen by every
// thread.
thread_local Hook current = nullptr;
std::atomic<Hook> process_hook{nullptr};
}  // namespace
// Scopes nest by saving the hook they replace, so they must end in reverse order and on the thread
// that created them.
ScopedHook::ScopedHook(Hook hook) : previous_(current) { current = hook; }
ScopedHook::~ScopedHook() { current = previous_; }
void set_process_hook(Hook hook) { process_hook.store(hook, std::memory_order_release); }
// Both hooks run when both are set, the thread's first. The acquire load pairs with the release
// store, so a hook sees whatever was written before it was installed.
void reach(std::string_view point) {
  if (current) current(point);
  if (const Hook hook = process_hook.load(std::memory_order_acquire)) hook(point);
}
}  // namespace crash_points

// ---- records ----------------------------------------------------------------------

void json_write(json::Writer& w, const LibraryEntry& e) {
  w.begin_object()
      .field("artifactId", e.id)
      .field("gameName", e.game_name)
      .field("gameId", e.game_id)
      .field("name", e.name)
      .field("filename", e.filename)
      .field("archiveRelativePath", e.archive_relative_path)
      .field("payloadRelativePath", e.payload_relative_path)
      .field("size", e.size)
      .field("sha256", e.sha256)
      .field("sourceId", e.source_id)
      .field("projectId", e.project_id)
      .field("versionId", e.version_id)
      .field("version", e.version)
      .field("createdAt", e.created_at)
      .field("integrityVerified", e.integrity_verified)
      .field("projectPage", e.project_page)
      .field("authorHint", e.author_hint)
      .end_object();
}

// "a-1" passes, while "-a" and "A1" do not. With no slash, backslash or dot possible, an id can
// end a directory name without adding a path component.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Maps each character, then trims, then checks the result as a path component: "a/b: c." becomes
// "a-b- c".
std::string safe_label(std::string_view label, std::string_view fallback) {
  constexpr std::size_t kMaxBytes = 80;
  const auto trimmed = trim_unicode(label);
  std::string out;
  // A character is taken whole or not at all: after 79 bytes a two-byte character ends the loop. A
  // replacement is never longer than its original, so the 80-byte limit holds for the mapped text
  // too.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto d = utf8::decode(trimmed, pos);
    // The character's own length counts, even where a one-byte character
    // replaces it, so a label is cut at the same place whatever it maps to.
    if (out.size() + d.length > kMaxBytes) break;
    const auto original = trimmed.substr(pos, d.length);
    pos += d.length;
    if (!d.valid || is_control(d.cp)) {
      out += '-';
    } else if (d.cp < 0x80 && std::string_view("/\\<>:\"|?*").find(static_cast<char>(d.cp)) != std::string_view::npos) {
      out += '-';
    } else if (d.cp != U' ' && is_unicode_space(d.cp)) {
      // Other Unicode spaces become plain ones, which the trim below can recognize.
      out += ' ';
    } else {
      out += original;
    }
  }
  // Trimming comes after the mapping because the cut at 80 bytes can leave a space or dot at the
  // end.
  std::size_t begin = 0;
  while (begin < out.size() && (out[begin] == ' ' || out[begin] == '.' || out[begin] == '~')) ++begin;
  std::size_t end = out.size();
  while (end > begin && (out[end - 1] == '.' || out[end - 1] == ' ')) --end;
  out = out.substr(begin, end - begin);
  // A label made only of dots ends up empty here and takes the fallback. The prefixed form below
  // may exceed 80 bytes, since the limit covers only the label part.
  if (out.empty()) return std::string(fallback);
  if (!paths::safe_join("parent", out)) return fmt::format("{}-{}", fallback, out);
  return out;
}

// lstat does not follow links, so a dangling link counts as existing. Only ENOENT means absent;
// other failures are passed on rather than read as a free name.
Result<bool> exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(AppError::io_errno(errno, error::op("lstat", path)));
}

AppError changed() { return AppError::conflict("归档大小、摘要或文件身份与记录不符"); }

// The first call for a key chooses a directory name and records it; later calls return that name
// even if game_name has changed. The directory itself is not created here.
Result<std::string> category_directory(db::Connection& conn, const std::filesystem::path& mods,
                                       std::string_view key, std::string_view game_name) {
  if (auto known = TVL_TRY(
          conn.query_optional<std::string>("SELECT directory FROM mod_library_categories WHERE key=?1", key)))
    return std::move(*known);

  // Names are compared in lowercase, so "Foo" is not chosen beside "foo". The set joins recorded
  // directories, which may not exist on disk, with names on disk, which may not be recorded.
  std::set<std::string> taken;
  for (auto& directory : TVL_TRY(conn.query_all<std::string>("SELECT directory FROM mod_library_categories")))
    taken.insert(archive::full_lowercase(directory));
  auto dir = safe_fs::platform::directory(mods, safe_fs::OnMissing::Fail);
  if (!dir) {
    // A missing mods folder is reported as a conflict with the records, not as a plain I/O error.
    const auto* io = dir.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) return fail(changed());
    return fail(std::move(dir).error());
  }
  auto reader = TVL_TRY(safe_fs::platform::DirReader::open(dir->get()));
  while (auto item = reader.next()) {
    auto entry = TVL_TRY(std::move(*item));
    // Candidates are valid UTF-8, so a name that is not can never equal one and is skipped.
    if (utf8::is_valid(entry.name)) taken.insert(archive::full_lowercase(entry.name));
  }

  const auto base = safe_label(game_name, "game");
  // The suffix comes from the key, not the label, so games with the same label get different
  // names. For "Foo" the order is "Foo", then "Foo--" with the first 8, 12 and so on up to 64
  // characters of the hash.
  const auto hash = util::sha256_bytes(key);
  std::vector<std::string> candidates{base};
  for (std::size_t n = 8; n <= 64; n += 4) candidates.push_back(fmt::format("{}--{}", base, hash.substr(0, n)));
  for (const auto& candidate : candidates) {
    if (taken.contains(archive::full_lowercase(candidate))) continue;
    if (TVL_TRY(mod_library::exists(mods / candidate))) continue;
    TVL_TRY(conn.execute("INSERT INTO mod_library_categories(key,directory) VALUES (?1,?2)", key, candidate));
    return candidate;
  }
  return fail(AppError::conflict("无法创建不冲突的模组库游戏目录"));
}

// For id "a1" and filename "x.zip", "Mods/Foo/Bar--a1/archive/x.zip" is accepted, and the payload
// path must then be exactly "Mods/Foo/Bar--a1/payload".
Result<Locations> locations(const storage::AppPaths& paths, const LibraryEntry& entry) {
  TVL_TRY(download::safe_filename(entry.filename));
  // fault: the library writes only the relative paths it built and checked
  const auto invalid = [] { return fail(AppError::conflict("模组库相对路径无效")); };
  // The parts are views into the entry's own string. Empty parts are kept, so a doubled slash
  // changes the count instead of being folded away.
  std::vector<std::string_view> parts;
  std::string_view rest = entry.archive_relative_path;
  while (true) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[0] != "Mods" || parts[3] != "archive") return invalid();
  if (parts[1].find('\\') != std::string_view::npos || parts[2].find('\\') != std::string_view::npos) return invalid();
  if (parts[4] != entry.filename || !valid_id(entry.id)) return invalid();
  // The id was validated just above, so this suffix cannot contain a separator; it binds the
  // directory to this entry.
  const auto suffix = "--" + entry.id;
  if (!parts[2].ends_with(suffix)) return invalid();
  if (entry.payload_relative_path != fmt::format("Mods/{}/{}/payload", parts[1], parts[2])) return invalid();

  auto archive = TVL_TRY(paths::safe_join(paths.root(), entry.archive_relative_path));
  auto payload = TVL_TRY(paths::safe_join(paths.root(), entry.payload_relative_path));
  const auto mods = paths.mods();
  if (!paths::starts_with(archive, mods) || !paths::starts_with(payload, mods))
    // fault: the paths were joined below the data folder and checked just above
    return fail(AppError::conflict("模组库相对路径越界"));
  return Locations{std::move(archive), std::move(payload)};
}

// The indexes follow the column order of kEntryColumns. A column added or moved there must be
// matched here and in read_ready, which reads its two extra columns right after these.
Result<LibraryEntry> read_entry(const db::Statement& row) {
  LibraryEntry e;
  e.id = TVL_TRY(row.get<std::string>(0));
  e.game_name = TVL_TRY(row.get<std::string>(1));
  e.game_id = TVL_TRY(row.get<std::optional<std::string>>(2));
  e.name = TVL_TRY(row.get<std::string>(3));
  e.filename = TVL_TRY(row.get<std::string>(4));
  e.archive_relative_path = TVL_TRY(row.get<std::string>(5));
  e.payload_relative_path = TVL_TRY(row.get<std::string>(6));
  const auto size = TVL_TRY(row.get<std::int64_t>(7));
  // Checked before the cast, because -1 would otherwise turn into a size near 2^64.
  if (size < 0) return fail(AppError::db(error::SqliteError{0, 0, "negative archive size"}));
  e.size = static_cast<std::uint64_t>(size);
  e.sha256 = TVL_TRY(row.get<std::string>(8));
  e.source_id = TVL_TRY(row.get<std::string>(9));
  e.project_id = TVL_TRY(row.get<std::optional<std::string>>(10));
  e.version_id = TVL_TRY(row.get<std::optional<std::string>>(11));
  e.version = TVL_TRY(row.get<std::string>(12));
  e.created_at = TVL_TRY(row.get<std::string>(13));
  e.integrity_verified = TVL_TRY(row.get<bool>(14));
  e.project_page = TVL_TRY(row.get<std::optional<std::string>>(15));
  e.author_hint = TVL_TRY(row.get<std::optional<std::string>>(16));
  return e;
}

// An entry in another state gives the same not-found error as an unknown id.
Result<ReadyEntry> read_ready(db::Connection& conn, std::string_view id) {
  auto st = TVL_TRY(conn.prepare(fmt::format(
      "SELECT {},game_name_key,sha512 FROM mod_library_entries WHERE state='ready' AND id=?1", kEntryColumns)));
  TVL_TRY(st.bind(1, id));
  if (!TVL_TRY(st.step()))
    return fail(AppError::not_found(fmt::format("模组库归档: {}", id)).keyed("library.entry_missing", {}));
  ReadyEntry out;
  out.entry = TVL_TRY(read_entry(st));
  out.game_key = TVL_TRY(st.get<std::string>(17));
  out.sha512 = TVL_TRY(st.get<std::optional<std::string>>(18));
  return out;
}

}  // namespace tvl::mod_library
