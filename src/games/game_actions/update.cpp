// The reviewed rename and launch-path change of a game.

#include "games/game_actions/update.h"

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/program_evidence.h"
#include "games/game_actions/review.h"
#include "games/game_actions/text_impl.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::game_actions::review {
namespace {

// [root identity, program path, [program identity, sha256]].
struct SetEvidence {
  // Identity of the game folder itself, so another folder put at the same path changes the digest.
  safe_fs::FileIdentity root;
  // The path exactly as it will be stored, not its display form.
  std::string program;
  ProgramEvidence evidence;
};
// The element order is hashed, so changing it invalidates previews already handed out.
void json_write(json::Writer& w, const SetEvidence& e) {
  w.begin_array();
  w.value(e.root);
  w.value(e.program);
  w.value(e.evidence);
  w.end_array();
}

// A missing key, a null member and metadata that is not an object all give null. The last is not
// an error here; review_update refuses it later.
json::Value member_or_null(const json::Value& metadata, std::string_view key) {
  const auto* m = metadata.is_object() ? metadata.find(key) : nullptr;
  return m ? *m : json::Value();
}

// Does nothing when the key is absent. The value must be an object, which review_update checks
// before calling.
void remove_member(json::Value& v, std::string_view key) {
  std::erase_if(v.members(), [&](const json::Member& m) { return m.key == key; });
}

}  // namespace

// Works on its own copy of the game and writes nothing to the database; the caller decides whether
// the returned record is stored.
Result<std::pair<UpdatePreview, games::Game>> review_update(const storage::AppPaths& paths, games::Game game,
                                                            const std::optional<std::string>& name,
                                                            const LaunchPathEdit& edit, bool require_identity) {
  // The validated name is what gets compared, so submitting the current name is no rename and
  // leaves "automaticName" in place.
  const std::string target_name = name ? TVL_TRY(validate_name(*name)) : game.name;
  const bool renames = target_name != game.name;
  const auto root_text = game.root_path.native();

  const json::Value stored = member_or_null(game.metadata, "launchPath");
  std::optional<std::string> current;
  // A launchPath that is blank or not a string shows as no launch program, yet the digest still
  // receives the raw stored value.
  if (stored.is_string() && !detail::trim(stored.as_string()).empty()) {
    current = paths::display_path(fs::path(stored.as_string()));
  }

  // These defaults are the Keep case: the target stays the current program, and nothing is stored
  // or measured.
  std::optional<std::string> target = current;
  std::optional<std::string> to_store;
  std::optional<SetEvidence> evidence;
  if (std::holds_alternative<LaunchPathEdit::Clear>(edit.value)) {
    target.reset();
  } else if (const auto* set = std::get_if<LaunchPathEdit::Set>(&edit.value)) {
    auto program = TVL_TRY(validate_launch_path(paths, game.root_path, fs::path(set->path)));
    // File names on Linux are arbitrary bytes, while the path has to go into JSON text.
    if (!utf8::is_valid(program.path.native())) {
      return std::unexpected(AppError::invalid("启动程序路径包含无法表示的字符"));
    }
    target = paths::display_path(program.path);
    to_store = program.path.native();
    if (require_identity) {
      auto root = TVL_TRY(required_identity(game.root_path));
      auto measured = TVL_TRY(program_evidence(program.path));
      evidence = SetEvidence{root, *to_store, std::move(measured)};
    }
  }

  // Only a rename removes this member, so a change to it during approval matters only then;
  // otherwise null is hashed.
  const json::Value automatic = renames ? member_or_null(game.metadata, "automaticName") : json::Value();
  const auto sha = TVL_TRY(digest(game.id, root_text, game.created_at, game.name, target_name, stored, edit,
                                  to_store, evidence, automatic));

  // Must come before the edits below, which need an object. It applies to a plain rename as well.
  if (!game.metadata.is_object()) return std::unexpected(AppError::invalid("现有游戏 metadata 必须是 JSON 对象"));
  if (to_store) {
    game.metadata.set("launchPath", *to_store);
  } else if (std::holds_alternative<LaunchPathEdit::Clear>(edit.value)) {
    remove_member(game.metadata, "launchPath");
  }
  if (renames) remove_member(game.metadata, "automaticName");

  // Built before game.name is overwritten below, because the preview carries both the old and the
  // new name.
  UpdatePreview preview{game.id,
                        game.name,
                        paths::display_path(game.root_path),
                        target_name,
                        current,
                        target,
                        !std::holds_alternative<LaunchPathEdit::Keep>(edit.value),
                        edit,
                        sha};
  game.name = target_name;
  return std::pair{std::move(preview), std::move(game)};
}

Result<UpdatePreview> prepare_update(const transaction::FileEngine& engine, std::string_view game_id,
                                     const std::optional<std::string>& name, const LaunchPathEdit& edit) {
  // Held while the program is hashed, and released on return, which is why the commit measures
  // again.
  auto write = transaction::write_lock();
  auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  auto reviewed = TVL_TRY(review_update(engine.paths(), std::move(game), name, edit, true));
  return std::move(reviewed.first);
}

Result<games::Game> commit_update(const db::Db& db, const storage::AppPaths& paths, const env::Env& env,
                                  std::string_view game_id, const std::optional<std::string>& name,
                                  const LaunchPathEdit& edit, const std::optional<UpdatePreview>& expected) {
  auto write = transaction::write_lock();
  auto conn = db.conn();
  // Rolled back on every early return.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  // Reads through the connection already held, so the row belongs to this transaction.
  auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  // Identity is measured exactly when there is a preview to compare, since prepare_update always
  // measured it. A program file rewritten after approval therefore gives another digest and a
  // Conflict.
  auto [fresh, updated] = TVL_TRY(review_update(paths, std::move(game), name, edit, expected.has_value()));
  if (expected && *expected != fresh) {
    return std::unexpected(review::changed());
  }
  // Set after the comparison and not part of the digest, so the passing of time never counts as a
  // change.
  updated.updated_at = util::timestamp(env);
  // The whole metadata column is replaced. Other keys survive because the edited value came from
  // the row read in this transaction.
  const auto metadata = TVL_TRY(json::to_canonical_text(updated.metadata));
  TVL_TRY(conn->execute("UPDATE games SET name=?1,metadata_json=?2,updated_at=?3 WHERE id=?4", updated.name,
                        metadata, updated.updated_at, std::string(game_id)));
  TVL_TRY(txn.commit());
  // The explicit move is needed: a structured binding is not moved implicitly on return and would
  // be copied.
  return std::move(updated);
}

}  // namespace tvl::game_actions::review
