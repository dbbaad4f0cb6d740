// The writers of the games table that other subsystems call: a confirmed
// online identity, the catalog registration and the automatic renaming of
// bound games.

#include <fmt/core.h>

#include "games/games/games.h"
#include "games/games/registration.h"
#include "games/games/sensitive.h"
#include "games/games/scan.h"
#include "games/games/registration_impl.h"
#include "base/utf8/utf8.h"
#include "platform/env/env.h"
#include "platform/util/util.h"

namespace tvl::games {

namespace fs = std::filesystem;

namespace {

// Covers U+0000 to U+001F, then DEL and the C1 block up to U+009F, so 0x7E passes and 0x7F does
// not.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The trimmed name, or none when it is empty, not UTF-8 or holds a control
// character.
std::optional<std::string> clean_name(std::string_view text) {
  // The starting values are reversed on purpose: text without a visible character never moves
  // them, so begin >= end reports it as empty. For "  ab " the loop ends with begin 2 and end 4,
  // which keeps "ab".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (!d.valid) return std::nullopt;
    if (!utf8::is_white_space(d.cp)) {
      begin = std::min(begin, pos);
      // Adding the decoded length puts end past the whole last character, so a multi-byte one is
      // not cut in half.
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin >= end) return std::nullopt;
  const auto trimmed = text.substr(begin, end - begin);
  // Control characters are tested only after trimming, so a tab at either end is dropped while a
  // tab between two words refuses the name. The first loop has already decoded every byte, so
  // validity is not tested again.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto d = utf8::decode(trimmed, pos);
    if (control(d.cp)) return std::nullopt;
    pos += d.length;
  }
  return std::string(trimmed);
}

AppError overlap_refusal() { return AppError::denied("不能登记文件系统根或与管理器数据重叠的游戏目录"); }

using detail::is_filesystem_root;

}  // namespace

// ---------------------------------------------------------------- Online identity

Result<Game> register_online_identity(const env::Env& env, db::Connection& conn, const storage::AppPaths& paths,
                                      const fs::path& directory, std::string_view name,
                                      const json::Value& identity) {
  const auto checked = TVL_TRY(check_registration_root(env, paths, directory));
  const auto root_text = TVL_TRY(path_text(checked.root));
  auto existing = TVL_TRY(detail::game_by_root(conn, root_text));

  json::Value metadata = json::Value::object();
  if (existing) {
    // Either adapter field is enough to refuse, so a name confirmed online cannot displace a
    // binding that rests on an adapter.
    if (existing->adapter_slug || existing->adapter_version) {
      return std::unexpected(AppError::invalid("Online identity cannot replace an adapter-confirmed game")
                                 .keyed("game.online_identity_confirmed", {}));
    }
    if (!existing->metadata.is_object()) {
      return std::unexpected(AppError::invalid("Existing game metadata must be an object").keyed("game.metadata_not_object", {}));
    }
    // Starting from the stored object carries its other members over, because the upsert below
    // replaces metadata_json as a whole.
    metadata = existing->metadata;
  }
  const auto now = util::offset_timestamp(env);
  // The confirmed name is the user's: automatic renaming never touches it.
  std::erase_if(metadata.members(), [](const json::Member& m) { return m.key == "automaticName"; });
  metadata.set("onlineIdentity", identity);
  const auto id = existing ? existing->id : util::new_id("game");
  const auto text = TVL_TRY(detail::metadata_text(metadata));

  // The directory may have been replaced since its identity was taken, so it is compared again
  // right before the write.
  TVL_TRY(verify_registration_root(checked));
  // A new row starts with slug 'unknown' and confidence 0. On a known root the id, slug and
  // created_at stay, and confidence can only fall: a stored 0.9 becomes 0.6, while 0.3 stays 0.3.
  TVL_TRY(conn.execute(
      "INSERT INTO games(id,name,slug,root_path,confidence,metadata_json,created_at,updated_at)\n"
      "         VALUES(?1,?2,'unknown',?3,0,?4,?5,?5)\n"
      "         ON CONFLICT(root_path) DO UPDATE SET name=excluded.name,\n"
      "         confidence=MIN(games.confidence,0.6),metadata_json=excluded.metadata_json,updated_at=excluded.updated_at",
      id, name, root_text, text, now));
  // The row is read back because an update leaves some columns at their old values, and the caller
  // gets what is really stored.
  auto stored = TVL_TRY(detail::game_by_root(conn, root_text));
  if (!stored) return std::unexpected(db::no_rows_error());
  TVL_TRY(record_game_folder(conn, stored->id, checked.root));
  return std::move(*stored);
}

// ---------------------------------------------------------------- Catalog registration

Result<CatalogGameRegistration> CatalogGameRegistration::create(const storage::AppPaths& paths,
                                                                const fs::path& directory,
                                                                const std::optional<std::string>& name) {
  auto root = TVL_TRY(canonical_directory(directory));
  if (is_filesystem_root(root) || paths.overlaps_storage(root)) return std::unexpected(overlap_refusal());
  std::string given;
  if (name) {
    given = *name;
  } else {
    const auto last = root.filename().native();
    // A folder name that is not UTF-8 leaves given empty, which clean_name then turns into the
    // same refusal as a blank name.
    if (utf8::is_valid(last)) given = last;
  }
  auto cleaned = clean_name(given);
  if (!cleaned) return std::unexpected(AppError::invalid("游戏名称不能为空或包含控制字符"));
  return CatalogGameRegistration{std::move(root), std::move(*cleaned)};
}

Result<Game> CatalogGameRegistration::register_with(const env::Env& env, db::Connection& conn,
                                                    const storage::AppPaths& paths,
                                                    std::string_view adapter_slug) const {
  // The root was canonical when create made this value. Resolving it again must give the same
  // path; a component that has since become a link gives another one and is reported as a changed
  // root.
  const auto canonical = TVL_TRY(canonical_directory(root));
  if (canonical != root || paths.overlaps_storage(root) || is_filesystem_root(root)) {
    return std::unexpected(detail::root_changed());
  }
  if (auto refusal = sensitive_directory(root, env.user_dirs().home)) {
    return std::unexpected(sensitive_refusal(*refusal, root));
  }
  auto id = safe_fs::platform::identity(root);
  if (!id || !*id) return std::unexpected(detail::root_changed());
  // The identity is taken before the probe and compared after it, so the markers that were found
  // and the row that is written concern the same directory.
  const RegistrationRoot checked{root, **id};

  auto adapters = TVL_TRY(active_adapters_from(conn));
  const auto candidate = TVL_TRY(identify_at(root, adapters, {DiscoverySource{DiscoveryKind::User}}));
  TVL_TRY(verify_registration_root(checked));
  // The Catalog choice makes plan_registration insist that the probe itself suggests this slug,
  // and it leaves a game already in the library as it is.
  return persist_registration(env, conn, root, adapters, candidate,
                              AdapterChoice{AdapterChoice::Catalog{std::string(adapter_slug), name}});
}

Result<void> json_read(json::Node in, CatalogGameRegistration& out) {
  // This fills the root as given, without the checks of create; register_with repeats the root
  // checks before it writes.
  json::ObjectReader r(in, "CatalogGameRegistration");
  r.required("root", out.root).required("name", out.name);
  return r.finish();
}

void json_write(json::Writer& w, const CatalogGameRegistration& r) {
  w.begin_object().field("root", r.root).field("name", r.name).end_object();
}

// ---------------------------------------------------------------- Automatic renaming

Result<void> refresh_bound_game_names(const env::Env& env, db::Connection& conn,
                                      const plugins::GameAdapter& adapter) {
  if (!adapter.game_name) return {};
  const std::string path = "$.automaticName";
  // Only rows whose name still equals the recorded automatic one change, and both move together,
  // so the next refresh still recognises them. A row named "My Game" with automaticName "Game" is
  // left alone. The CASE keeps json_type and json_extract away from malformed metadata, which
  // would otherwise fail the whole statement, and name<>?1 spares updated_at when nothing changes.
  TVL_TRY(conn.execute(
      "UPDATE games SET name=?1,metadata_json=json_set(metadata_json,?2,?1),updated_at=?3\n"
      "         WHERE adapter_slug=?4 AND name<>?1 AND CASE WHEN json_valid(metadata_json)\n"
      "             THEN json_type(metadata_json,?2)='text' AND json_extract(metadata_json,?2)=name\n"
      "             ELSE 0 END",
      *adapter.game_name, path, util::timestamp(env), adapter.slug));
  return {};
}

}  // namespace tvl::games
