/*
 * Files one described archive in three stages, tied together by the database row of its id. The
 * first stage either matches the request against a stored row or plans a new folder and inserts a
 * pending row. The second gives `publish` the paths derived from the entry, and the third
 * relocates a download's catalog entry and marks the row ready. A stop between stages leaves the
 * row pending, so the same request passes `same_archive` and carries on with the stored values.
 */
#include "mods/mod_library/ingest.h"

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "games/games/games.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "mods/download/records.h"
#include "mods/library_intent/text_rules.h"
#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/library_impl.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The 512 limit counts bytes of the untrimmed name. " My Mod " becomes "My Mod", while a name of
// 513 bytes, one with a control character or one of blanks alone gives way to the file name.
std::string display_name(const IngestRequest& request) {
  const auto trimmed = trim_unicode(request.name);
  if (request.name.size() <= 512 && !has_control(request.name) && !trimmed.empty()) return std::string(trimmed);
  return std::string(request.filename);
}

struct Existing {
  LibraryEntry entry;
  std::string game_key;
  std::optional<std::string> sha512;
};

// Reads the row whatever its state, since a pending one is what an interrupted ingest resumes. No
// row is an empty optional, not an error.
Result<std::optional<Existing>> read_any(db::Connection& conn, std::string_view id) {
  auto st = TVL_TRY(
      conn.prepare(fmt::format("SELECT {},game_name_key,sha512 FROM mod_library_entries WHERE id=?1", kEntryColumns)));
  TVL_TRY(st.bind(1, id));
  if (!TVL_TRY(st.step())) return std::optional<Existing>{};
  Existing out;
  out.entry = TVL_TRY(read_entry(st));
  // Columns count from 0, so 17 and 18 hold only while kEntryColumns names exactly 17 columns (0
  // to 16); adding one there shifts both reads.
  out.game_key = TVL_TRY(st.get<std::string>(17));
  out.sha512 = TVL_TRY(st.get<std::optional<std::string>>(18));
  return std::optional<Existing>(std::move(out));
}

// Step 10: the stored row must be this very archive for this game.
Result<void> same_archive(const Existing& row, const IngestRequest& request, const std::string& sha256,
                          const std::optional<std::string>& sha512, const std::string& key,
                          std::optional<std::string_view> game_id) {
  const auto other_game = [] { return fail(AppError::conflict("归档已归属其他游戏")); };
  // A bound row accepts only a request carrying the same game id; the name is not consulted. An
  // unbound row accepts only a request without an id and with an equal game key.
  if (row.entry.game_id) {
    if (!game_id || *game_id != *row.entry.game_id) return other_game();
  } else if (game_id) {
    // The name fits, but a repeat must not bind an unbound entry to a registered game as a side
    // effect; `bind_entry` does that.
    if (row.game_key == key) return fail(AppError::conflict("请明确绑定未登记的模组归档"));
    return other_game();
  } else if (row.game_key != key) {
    return other_game();
  }
  // Only content and origin count. A different display name, version, page or author hint does not
  // block a repeat. A digest present on one side and absent on the other is a mismatch.
  const bool same = row.entry.filename == request.filename &&
                    row.entry.size == static_cast<std::uint64_t>(request.size) && row.entry.sha256 == sha256 &&
                    row.sha512 == sha512 && row.entry.source_id == request.source_id &&
                    row.entry.project_id == owned(request.project_id) &&
                    row.entry.version_id == owned(request.version_id);
  if (!same) return fail(AppError::conflict("归档标识已有不同的来源或内容"));
  return {};
}

}  // namespace

Result<LibraryEntry> ingest_locked(const transaction::FileEngine& engine, const IngestRequest& request,
                                   std::string_view game_name, std::optional<std::string_view> game_id) {
  // The file name becomes the last component of the stored archive path, so it is checked before
  // any path is built from it.
  TVL_TRY(download::safe_filename(request.filename));
  if (!valid_id(request.id) || !util::is_hex(request.sha256, 64) ||
      (request.sha512 && !util::is_hex(*request.sha512, 128)) || request.size < 0)
    // fault: the request is built from a download or import record that was checked when written
    return fail(AppError::invalid("归档标识、大小或摘要无效"));
  // Lower case on both sides, because `same_archive` compares digests as plain strings and the row
  // stores this form.
  const auto sha256 = utf8::ascii_lower(request.sha256);
  std::optional<std::string> sha512;
  if (request.sha512) sha512 = utf8::ascii_lower(*request.sha512);

  std::string name_given(game_name);
  if (game_id) name_given = TVL_TRY(games::get_game(engine.db(), *game_id)).name;
  const auto game = TVL_TRY(validated_game_name(name_given));
  // The prefix keeps the two kinds of key apart: a registered game with id "x" gives "game:x" and
  // an unregistered name with key "x" gives "name:x", which never collide.
  const auto category_key = game_id ? fmt::format("game:{}", *game_id) : fmt::format("name:{}", game.key);
  const auto& layout = engine.paths();
  const auto mods = layout.mods();
  TVL_TRY(layout.stable_directory(mods));

  LibraryEntry entry;
  std::optional<std::string> stored_sha512 = sha512;
  bool created = false;
  std::filesystem::path entry_dir;
  {
    // The lookup and the insert share one transaction, and the block ends before publishing so
    // that the connection is free while the file is handled.
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin());
    if (auto row = TVL_TRY(read_any(*conn, request.id))) {
      TVL_TRY(same_archive(*row, request, sha256, sha512, game.key, game_id));
      // A repeat: the stored values stand, the request's others are ignored.
      entry = std::move(row->entry);
      // Equal to the request's digest by now, since `same_archive` has compared them.
      stored_sha512 = std::move(row->sha512);
    } else {
      const auto category = TVL_TRY(category_directory(*conn, mods, category_key, game.name));
      const auto display = display_name(request);
      // The id keeps two mods with the same label apart. With label "Foo", id "a1" and file
      // "f.zip" the archive path is "Mods/<category>/Foo--a1/archive/f.zip", with "payload" beside
      // "archive".
      const auto entry_relative =
          fmt::format("Mods/{}/{}--{}", category, safe_label(display, "mod"), request.id);
      entry.id = std::string(request.id);
      entry.game_name = game.name;
      if (game_id) entry.game_id = std::string(*game_id);
      entry.name = display;
      entry.filename = std::string(request.filename);
      entry.archive_relative_path = fmt::format("{}/archive/{}", entry_relative, request.filename);
      entry.payload_relative_path = fmt::format("{}/payload", entry_relative);
      // The cast cannot wrap, as a negative size was refused at the top.
      entry.size = static_cast<std::uint64_t>(request.size);
      entry.sha256 = sha256;
      entry.source_id = std::string(request.source_id);
      entry.project_id = owned(request.project_id);
      entry.version_id = owned(request.version_id);
      entry.version = std::string(request.version);
      entry.created_at = util::timestamp(engine.env());
      entry.integrity_verified = request.integrity_verified;
      entry.project_page = owned(request.project_page);
      entry.author_hint = owned(request.author_hint);
      const auto where = TVL_TRY(locations(layout, entry));
      // The common parent of "archive" and "payload", the folder that belongs to this entry alone.
      entry_dir = where.payload.parent_path();
      // Tested before the insert, so a folder already there never gets a row that would claim its
      // contents.
      if (TVL_TRY(mod_library::exists(entry_dir))) return fail(AppError::conflict("模组库目标已存在，未接管现有文件"));
      TVL_TRY(conn->execute(
          "INSERT INTO mod_library_entries(id,category_key,game_name,game_name_key,game_id,name,filename,"
          "archive_relative_path,payload_relative_path,size,sha256,sha512,source_id,project_id,version_id,version,"
          "integrity_verified,project_page,author_hint,created_at,state) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,'pending')",
          entry.id, category_key, entry.game_name, game.key, entry.game_id, entry.name, entry.filename,
          entry.archive_relative_path, entry.payload_relative_path, request.size, entry.sha256, sha512,
          entry.source_id, entry.project_id, entry.version_id, entry.version, entry.integrity_verified,
          entry.project_page, entry.author_hint, entry.created_at));
      // The row is committed before the folder is made. A stop in between leaves a row that names
      // the place, rather than a folder without an owner, which the test above would refuse on the
      // next try.
      TVL_TRY(txn.commit());
      created = true;
    }
  }
  if (created) {
    crash_points::reach(crash_points::kAfterPendingCommit);
    TVL_TRY(safe_fs::platform::create_dir(entry_dir));
  }

  // Worked out from the entry for new and repeated ingests alike, so a repeat goes to the stored
  // path even if its request proposes another name.
  const auto where = TVL_TRY(locations(layout, entry));
  PublishOptions options;
  options.received = request.received;
  // Only a catalogued download has a catalog entry that can follow the file.
  options.relocate = request.catalog_record != nullptr;
  options.proven = request.proven;
  options.cancel = request.cancel;
  TVL_TRY(publish(layout, engine.env(), request.source, where.archive, where.payload, entry, stored_sha512, options));
  crash_points::reach(crash_points::kAfterArchivePublished);

  {
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin());
    // One transaction for both changes: if either fails, the row stays pending and the catalog
    // keeps its old path, so the ingest can be repeated.
    if (request.catalog_record) TVL_TRY(artifacts::relocate_catalog_entry(*conn, *request.catalog_record, where.archive));
    TVL_TRY(conn->execute("UPDATE mod_library_entries SET state='ready' WHERE id=?1", entry.id));
    TVL_TRY(txn.commit());
  }
  return entry;
}

}  // namespace tvl::mod_library
