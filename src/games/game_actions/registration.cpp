// The reviewed and the desktop registration of a chosen folder.

#include "games/game_actions/registration.h"

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/program_evidence.h"
#include "games/game_actions/review.h"
#include "games/games/registration.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::game_actions::registration {
namespace {

using review::changed;

// Registers a chosen folder as a game, in two reviewed steps or directly for the desktop. Both
// roads resolve the folder through desktop_registration_root, and the reviewed one adds the tests
// of checked_registration_root. review_registration plans the row, digests it and returns preview
// and row together; prepare_registration calls it with a new id and returns the preview, and
// apply_registration repeats it with the approved id inside a transaction and inserts the row only
// if the previews are equal. The three entry points take the write lock; the functions below them
// take none.
json::Value member_or_null(const json::Value& metadata, std::string_view key) {
  const auto* m = metadata.is_object() ? metadata.find(key) : nullptr;
  return m ? *m : json::Value();
}

}  // namespace

Result<fs::path> desktop_registration_root(const storage::AppPaths& paths, const fs::path& directory) {
  std::error_code ec;
  // Resolves links and ".." and needs the folder to exist. The overlap test below thus sees the
  // real location, and a missing folder shows up here as an error code.
  fs::path root = fs::canonical(directory, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    // The user typed or picked a folder that is not there: named, never the
    // system's own words.
    return std::unexpected(games::folder_missing(directory));
  }
  if (ec == std::errc::permission_denied) return std::unexpected(games::unreadable_folder(directory));
  if (ec) return std::unexpected(AppError::io(ec, error::op("realpath", directory)));
  // A folder this user may not list or enter registers as nothing the
  // adapters could recognise and later fails every action: said at once.
  // (Something that is no folder gets the registry's own refusal.)
  if (fs::is_directory(root, ec)) TVL_TRY(games::require_readable_folder(root));
  // Both directions count. With the data folder at /data/app, choosing /data is refused because it
  // contains that folder, and /data/app/games because it lies inside.
  const auto inside_either = [&](const fs::path& other) {
    return paths::starts_with(root, other) || paths::starts_with(other, root);
  };
  if (inside_either(paths.root()) || (paths.control_root() && inside_either(*paths.control_root()))) {
    return std::unexpected(AppError::denied("游戏目录与管理器数据目录不能互相包含"));
  }
  return root;
}

Result<fs::path> checked_registration_root(const storage::AppPaths& paths, const fs::path& directory) {
  // A relative path would depend on the working directory, so the same text could name another
  // folder when the approval is carried out.
  if (!directory.is_absolute()) return std::unexpected(AppError::invalid("请选择绝对目录路径"));
  // The file-system root contains the data folder, so it is named before
  // the overlap test would refuse it with the less telling overlap text.
  std::error_code ec;
  // "/" has an empty relative part, as does "/games/.." once resolved, while "/games" leaves
  // "games". An error is passed over here because desktop_registration_root resolves the path
  // again and reports it.
  if (const auto canonical = fs::canonical(directory, ec); !ec && canonical.relative_path().empty()) {
    return std::unexpected(AppError::invalid("不能将整个文件系统根登记为游戏目录"));
  }
  const fs::path root = TVL_TRY(desktop_registration_root(paths, directory));
  return checked_game_root(paths, root);
}

Result<std::pair<RegistrationPreview, games::Game>> review_registration(const env::Env& env,
                                                                        const storage::AppPaths& paths,
                                                                        db::Connection& conn,
                                                                        std::string_view requested_directory,
                                                                        std::string_view game_id) {
  const fs::path requested{std::string(requested_directory)};
  const fs::path root = TVL_TRY(checked_registration_root(paths, requested));
  // Measured before the planning, so that a folder replaced during it differs from the second
  // reading below.
  const auto before = TVL_TRY(review::required_identity(root));
  auto planned = TVL_TRY(games::prepare_new_registration(env, conn, paths, root, std::string(game_id)));
  // Identification probed the folder for a while; it must still be the one
  // that was measured.
  const fs::path again = TVL_TRY(checked_registration_root(paths, requested));
  // The path test catches a requested path that now leads elsewhere, such as a link with a new
  // destination. The identity test after it catches another object under the same path.
  if (!paths::same_path(again, root)) return std::unexpected(changed());
  TVL_TRY(review::require_same(before, TVL_TRY(review::required_identity(root))));

  const games::Game& g = planned.plan.game;
  const auto root_text = TVL_TRY(games::path_text(g.root_path));
  const std::optional<plugins::GameAdapter>& adapter = planned.adapter;
  // Covers more than the preview shows, such as the folder's identity, the confidence and two
  // metadata members, so a change in these also voids an approval. Nothing that varies between two
  // runs over an unchanged folder may be added, or no approval could match.
  const auto sha = TVL_TRY(review::digest(g.id, g.name, std::string(requested_directory), root_text, before, g.slug,
                                          g.platform, review::confidence_bits(g.confidence), g.steam_app_id,
                                          member_or_null(g.metadata, "automaticName"),
                                          member_or_null(g.metadata, "lastIdentification"), adapter));
  RegistrationPreview preview{g.id,
                              g.name,
                              paths::display_path(root),
                              g.platform,
                              g.adapter_slug,
                              g.adapter_version,
                              g.steam_app_id,
                              std::string(requested_directory),
                              sha};
  // `g` refers into `planned`, so the row is moved out only now that the preview has copied its
  // fields.
  return std::pair{std::move(preview), std::move(planned.plan.game)};
}

Result<RegistrationPreview> prepare_registration(const transaction::FileEngine& engine, const fs::path& directory) {
  auto write = transaction::write_lock();
  // The directory's bytes become requestedDirectory, which has to come back unchanged for the
  // commit to find the same folder.
  if (!utf8::is_valid(directory.native())) return std::unexpected(AppError::invalid("目录名无法无损表示为 UTF-8"));
  auto conn = engine.db().conn();
  // The id is made once, here. The preview carries it to apply_registration, since a second new id
  // would make the two previews differ.
  auto reviewed = TVL_TRY(review_registration(engine.env(), engine.paths(), *conn, directory.native(),
                                              util::new_id("game")));
  return std::move(reviewed.first);
}

Result<games::Game> apply_registration(const transaction::FileEngine& engine, const RegistrationPreview& approved) {
  auto write = transaction::write_lock();
  auto conn = engine.db().conn();
  // Rolled back on every early return.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  // Reviewing inside the transaction ties the rows that the planning reads to the insert below.
  // Reviewed earlier, the row could rest on data that changed before the transaction began.
  auto [fresh, game] = TVL_TRY(review_registration(engine.env(), engine.paths(), *conn,
                                                   approved.requested_directory, approved.game_id));
  if (fresh != approved) return std::unexpected(changed());
  // Inserts the freshly planned row; the approved preview serves only for the comparison and as
  // the source of the directory and id.
  auto written = TVL_TRY(games::write_registration(*conn, game, games::RowWrite::Insert));
  TVL_TRY(txn.commit());
  return written;
}

Result<games::Game> register_local_from_desktop(const transaction::FileEngine& engine, const fs::path& directory,
                                                const std::optional<std::string>& adapter_slug,
                                                bool from_discovery) {
  auto write = transaction::write_lock();
  // Uses the desktop's root check alone; the absolute-path test and checked_game_root belong to
  // the reviewed road.
  const fs::path root = TVL_TRY(desktop_registration_root(engine.paths(), directory));
  // Records whether the folder came from a scan or was chosen by hand, along with the optional
  // adapter slug, for register_game_inner to act on.
  const auto choice = games::AdapterChoice::from_desktop(
      from_discovery ? games::AdapterChoice::Folder::FromScan : games::AdapterChoice::Folder::Chosen, adapter_slug);
  return games::register_game_inner(engine.env(), engine.db(), engine.paths(), root, choice);
}

}  // namespace tvl::game_actions::registration
