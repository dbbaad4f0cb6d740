// Library entries, adapters, mod types, install roots and the active-install
// rule.

#include "mods/install_library/entry.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "files/transaction/engine.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "mods/install/mapping.h"
#include "mods/install/request.h"
#include "mods/install_replacement/ownership.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_management/install_status.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

namespace {

// Upper-case hex is refused too. cache_directory uses the digest as a folder name and
// validate_cache compares digests as text, so one digest must have exactly one spelling.
bool lower_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Walks by code point, not by byte, so a control character encoded in several bytes is found as
// well.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (utf8::is_control(d.cp)) return true;
    i += d.length;
  }
  return false;
}

// A version that is blank, longer than 256 bytes or holds a control character becomes none, and
// the entry itself still loads. An accepted version is returned as stored: trimming only serves
// the blank test, so " 1.2 " keeps its spaces.
std::optional<std::string> shown_version(std::string_view version) {
  if (utf8::trim_white_space(version).empty() || version.size() > 256 || has_control(version)) return std::nullopt;
  return std::string(version);
}

// Takes its argument by value because payload, archive and origin are moved out of it. load_entry
// also calls it with a const entry that is still being verified, which is then copied and left
// intact.
Result<Entry> to_entry(mod_library::VerifiedLibraryEntry verified) {
  // Called only for its refusal of a name that is not acceptable as a base name; the result is
  // dropped and the filename is stored unchanged below.
  TVL_TRY(install::basename(verified.entry.filename));
  // fault: a verified library entry's digest was computed by the library itself
  if (!lower_hex_digest(verified.entry.sha256)) return fail(install::invalid("模组库 SHA-256 无效"));
  Entry e;
  e.id = verified.entry.id;
  e.payload = std::move(verified.payload);
  e.archive = std::move(verified.archive);
  e.filename = verified.entry.filename;
  e.sha256 = verified.entry.sha256;
  e.name = verified.entry.name;
  e.version = shown_version(verified.entry.version);
  e.source = verified.entry.source_id;
  e.origin = std::move(verified.origin);
  return e;
}

}  // namespace

// The conversion can run twice: once for `alongside` on the unproven entry, and once on the
// verified result. Only the second is returned, so whatever a reader derives from the first must
// not count until this call has succeeded.
Result<Entry> load_entry(const transaction::FileEngine& engine, std::string_view game_id,
                         std::string_view entry_id, mod_library::HeldArchive* held, const EntryReading* alongside) {
  mod_library::EntryAlongside reading;
  if (alongside && *alongside)
    reading = [alongside](const mod_library::VerifiedLibraryEntry& unproven) {
      // A refusal is dropped here because the same conversion at the end of load_entry reports it
      // to the caller.
      if (auto e = to_entry(unproven)) (*alongside)(*e);
    };
  return to_entry(TVL_TRY(mod_library::verify_for_install(engine, game_id, entry_id, held, reading ? &reading : nullptr)));
}

Result<std::optional<plugins::GameAdapter>> adapter_for(const transaction::FileEngine& engine,
                                                        const games::Game& game) {
  // No adapter is a successful, empty answer, which callers can tell apart from an adapter that
  // exists but was refused.
  if (!game.adapter_slug) return std::optional<plugins::GameAdapter>{};
  return std::optional<plugins::GameAdapter>(TVL_TRY(plugins::adapter_for(engine.db(), *game.adapter_slug)));
}

Result<std::optional<plugins::ModType>> select_type(const std::optional<plugins::GameAdapter>& adapter,
                                                    const std::optional<std::string>& mod_type_id) {
  // The missing id is tested before the missing adapter, so a game without an adapter passes as
  // long as no mod type is asked for.
  if (!mod_type_id) return std::optional<plugins::ModType>{};
  if (!adapter) return fail(install::invalid("此游戏没有适配包；不得指定适配包模组类型"));
  for (const auto& t : adapter->mod_types)
    if (t.id == *mod_type_id) return std::optional<plugins::ModType>(t);
  return fail(install::invalid("适配包未声明该模组类型"));
}

// Starts from the game root and moves to the adapter's declared root only when both adapter and
// mod type are given. Both outcomes then pass the same storage and path guards at the end, so a
// plain game root is not exempt from them.
Result<fs::path> resolve_root(const transaction::FileEngine& engine, const games::Game& game,
                              const std::optional<plugins::GameAdapter>& adapter,
                              const std::optional<plugins::ModType>& mod_type) {
  const storage::AppPaths& layout = engine.paths();
  TVL_TRY(layout.stable_directory(game.root_path));
  fs::path root = game.root_path;
  if (adapter && mod_type) {
    const auto user_roots = TVL_TRY(game_roots::registered_user_roots(engine.db(), game.id));
    const plugins::InstallRoot* declared = nullptr;
    for (const auto& r : adapter->install_roots)
      if (r.id == mod_type->root) declared = &r;
    if (!declared) return fail(install::invalid("适配包的模组类型未声明安装根"));
    fs::path base = game.root_path;
    // A registered user root replaces the game root as base. When it has not been registered the
    // call is refused; falling back to the game root would put the files in a different tree.
    if (declared->kind == plugins::RootKind::RegisteredUser) {
      const auto found = user_roots.find(declared->id);
      if (found == user_roots.end()) return fail(AppError::denied("适配包的用户管理根尚未登记"));
      base = found->second;
    }
    // The root as it reads on paper. With base /g and relative path "mods" this is /g/mods; if
    // /g/mods were a link to /other, the adapter would resolve /other and the comparison below
    // would refuse it.
    const fs::path expected = paths::lexical_normalize(base / declared->relative_path);
    const plugins::Platform platform = TVL_TRY(game_roots::platform(game));
    const auto engine_roots = TVL_TRY(engine.roots());
    const fs::path resolved =
        TVL_TRY(adapter->resolve_root(mod_type->root, platform, game.root_path, user_roots, engine_roots));
    // The adapter's resolution follows links and the lexical path does not,
    // so any difference means a link on the way.
    if (!paths::same_path(resolved, expected)) return fail(AppError::denied("适配包安装根不能经过符号链接"));
    root = resolved;
  }
  // Installing into the manager's own storage could overwrite the data it works from. The control
  // root is optional and is compared only when there is one.
  if (paths::overlaps(root, layout.root()) || (layout.control_root() && paths::overlaps(root, *layout.control_root())))
    return fail(AppError::denied("安装根不能与管理器存储重叠"));
  const auto engine_roots = TVL_TRY(engine.roots());
  // Only the refusal matters here; the returned path is not used. destinations() guards each
  // target again, since links can also lie below the root.
  TVL_TRY(layout.guard_file_path(root, engine_roots, false));
  return root;
}

// False means "treat as a single file", not failure. A file that cannot be opened is an error for
// either kind of name.
Result<bool> archive_intent(const Entry& entry) {
  const std::string lower = utf8::ascii_lower(entry.filename);
  safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(entry.archive));
  if (lower.size() > 3 && lower.ends_with(".pak")) {
    std::array<unsigned char, 4> head{};
    std::size_t have = 0;
    // One read may return fewer bytes than asked for, so the loop continues until four are there.
    // A file shorter than that cannot carry the signature and counts as a single file.
    while (have < head.size()) {
      const ssize_t n = ::read(fd.get(), head.data() + have, head.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have < head.size()) return false;
    // "PK" 3 4 starts a zip with members, "PK" 5 6 an empty one. A .pak that starts otherwise is a
    // single file, and format detection is not consulted for it.
    return head[0] == 'P' && head[1] == 'K' && ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
  }
  auto format = archive::detect_format_from(entry.archive, fd.get());
  if (format) return true;
  // An unsupported format is the answer "not an archive". Other errors are passed on, so a failed
  // detection is not mistaken for a plain file.
  if (format.error().is(error::Kind::Unsupported)) return false;
  return fail(std::move(format).error());
}

// The status is computed by the shared SQL expression, so this rule follows the same definition of
// an active install as mod_management. Ids are bound as parameters, with ?2 serving both JSON
// fields. Without an ORDER BY, which of several matching installs is returned is not fixed.
Result<std::optional<std::string>> active_install_id(const db::Db& db, std::string_view game_id,
                                                     std::string_view entry_id) {
  const std::string sql = fmt::format(
      "SELECT id FROM installs WHERE game_id=?1 AND (json_extract(metadata_json,'$.libraryEntryId')=?2 OR "
      "json_extract(metadata_json,'$.downloadOrigin.artifactId')=?2) AND ({}) IN ('enabled','partially_restored') "
      "LIMIT 1",
      mod_management::derived_status_sql());
  auto conn = db.conn();
  return conn->query_optional<std::string>(sql, std::string(game_id), std::string(entry_id));
}

// Success means no active install was found at the moment of the query. A later step that relies
// on it has to ask again.
Result<void> require_artifact_not_active(const db::Db& db, std::string_view game_id, std::string_view entry_id) {
  const auto active = TVL_TRY(active_install_id(db, game_id, entry_id));
  if (!active) return {};
  // The agent reads the tool to check with; the window says where on the page to look.
  return fail(install::replacement::conflict(fmt::format(
                  "该模组库归档已有活动安装记录（{}）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。", *active))
                  .keyed("install.entry_active", {{"installId", *active}}));
}

Result<void> validate_single_file_target(const Entry& entry, const fs::path& destination) {
  // The extension keeps its dot, so "bin/Mod.DLL" gives ".DLL" and then "dll". A missing
  // extension, a lone dot or bytes that are not UTF-8 cannot match the list and pass.
  const std::string ext = destination.extension().native();
  if (ext.size() < 2 || !paths::is_utf8(ext)) return {};
  const std::string lower = utf8::ascii_lower(std::string_view(ext).substr(1));
  static constexpr std::array<std::string_view, 5> kNative = {"so", "dylib", "exe", "dll", "asi"};
  // The name is tested first, so the archive is opened only for a native program target.
  // "pack.zip" mapped to "mods/pack.zip" passes here unread; mapped to "bin/x.dll" it is read and
  // refused if it is an archive.
  if (std::find(kNative.begin(), kNative.end(), lower) == kNative.end()) return {};
  if (!TVL_TRY(archive_intent(entry))) return {};
  return fail(install::invalid(fmt::format(
                                  "不能把整个归档 {} 当作原生程序文件 {} 安装。请用 match_mod_install 查看成员，再用 "
                                  "sourceKind=archive 指定包内源文件。",
                                  entry.filename, paths::display_path(destination)))
                  .keyed("install.archive_as_program",
                         {{"archive", entry.filename}, {"destination", paths::display_path(destination)}}));
}

}  // namespace tvl::install::library
