/*
 * Deploys a release from the catalog as a reviewed two-file plan. The release texts are verified,
 * written to a scratch folder, planned as copies into the install folder, stored with origin and
 * deployment record, and then applied. `install_new_release_locked` adds the checks for a first
 * install and passes no previous package; a caller with a previous package gets an update from the
 * same `deploy_catalog_locked`. The two public entry points take the workflow lock, then the write
 * lock, and reconcile earlier deployments before they look at the registry.
 */
#include "publishing/plugin_workflow/desktop/catalog_deploy.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "base/paths/paths.h"
#include "games/games/games.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/desktop/guards.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow::desktop {
namespace {

namespace fs = std::filesystem;

std::string scratch_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // Both bounds are inclusive, hence size - 1: with 62 characters the index runs from 0 to 61. The
  // name is random but not proven unique; the exclusive `mkdir` of the caller settles that.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = "release-";
  for (int i = 0; i < 16; ++i) name.push_back(kAlphabet[pick(device)]);
  return name;
}

// Removes the scratch folder whatever way the deployment ends.
struct ScratchGuard {
  fs::path dir;
  ~ScratchGuard() {
    if (dir.empty()) return;
    std::error_code ec;
    // The overload with an error code does not throw for file errors, which matters in a
    // destructor. A failed removal is ignored and does not change the result of the deployment.
    fs::remove_all(dir, ec);
  }
};

Result<void> write_new_file(const fs::path& path, std::string_view text) {
  auto fd = TVL_TRY(safe_fs::platform::create_new(path));
  // A failed write or sync is returned, so the deployment stops before a plan is built over an
  // incomplete file.
  TVL_TRY(util::write_all(fd.get(), text, path.string()));
  TVL_TRY(safe_fs::platform::sync(fd.get()));
  return {};
}

// Absent or an empty real directory; anything else is occupied.
Result<void> ensure_install_free(const fs::path& install) {
  struct stat st {};
  // `lstat` sees the entry itself: a link whose target is missing still counts as occupied and is
  // not taken for a free place.
  if (::lstat(install.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(AppError::io_errno(errno, error::op("lstat", install)));
  }
  AppError occupied = AppError::conflict("安装位置已有未登记文件，不会覆盖").keyed("plugin.install_place_occupied", {});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(occupied);
  std::error_code ec;
  fs::directory_iterator it(install, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("read_dir", install)));
  // The iterator skips "." and "..", so it equals the end iterator right away only for an empty
  // folder; one entry of any name is enough to refuse.
  if (it != fs::directory_iterator()) return std::unexpected(occupied);
  return {};
}

}  // namespace

// Stores the plan, its catalog origin, the deployment record and the approval in one transaction.
// An approved catalog plan therefore cannot be found without the record that its finish and
// rollback need; an early return before the commit leaves none of the rows.
Result<void> persist_authorized(const db::Db& db, const transaction::FilePlan& plan, transaction::PlanKind kind,
                                const CatalogDeploymentRow& row) {
  auto conn = db.conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(transaction::FileEngine::persist_plan_kind(*conn, plan, kind));
  TVL_TRY(conn->execute(
      "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) VALUES(?1,?2,?3,?4)",
      plan.id, row.plugin_id, row.hashes.adapter_sha256, row.hashes.skill_sha256));
  TVL_TRY(conn->execute(
      "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
      "VALUES(?1,?2,?3,?4,?5)",
      plan.id, row.slug, row.record_json, paths::display_path(row.install_dir), util::now()));
  TVL_TRY(conn->execute("UPDATE file_transactions SET status='approved' WHERE id=?1", plan.id));
  return tx.commit();
}

Result<void> deploy_catalog_locked(const transaction::FileEngine& engine, const transaction::WriteGuard&,
                                   const CatalogRelease& release, const fs::path& install_dir,
                                   const std::optional<games::CatalogGameRegistration>& registration,
                                   const std::optional<PreviousPackage>& previous) {
  // Verifies the hashes and parses the texts before anything touches the disk. The version inside
  // the adapter must equal the one the caller selected, so a release labelled 1.3.0 whose adapter
  // says 1.2.0 is refused.
  const auto package = TVL_TRY(release.content.package(release.slug));
  if (package.adapter.version != release.version)
    return std::unexpected(
        AppError::conflict("适配包版本与所选云端发布不一致").keyed("plugin.release_version_differs", {}));
  {
    auto conn = engine.db().conn();
    TVL_TRY(ensure_mcp_ids_free(*conn, release.slug, package.adapter));
  }
  // The presence of `previous` decides the kind of the plan, its summary and whether the
  // destinations may already exist.
  const bool update = previous.has_value();
  const auto kind = update ? transaction::PlanKind::CatalogPluginUpdate : transaction::PlanKind::CatalogPluginInstall;

  const fs::path staging = TVL_TRY(checked_path(engine, engine.paths().staging() / "plugin-catalog"));
  TVL_TRY(safe_fs::platform::create_dir_all(staging));
  // Checked again because the first check ran before the folder was created.
  TVL_TRY(checked_path(engine, staging));
  const fs::path scratch = staging / scratch_name();
  // Without parents and exclusively, so that an existing folder is an error.
  if (::mkdir(scratch.c_str(), 0777) != 0)
    return std::unexpected(AppError::io_errno(errno, error::op("mkdir", scratch)));
  // Armed only after `mkdir` succeeded, so a folder that already existed under this name is never
  // removed by the guard.
  ScratchGuard cleanup{scratch};
  TVL_TRY(checked_path(engine, scratch));
  for (const auto& [name, text] :
       {std::pair<std::string_view, const std::string*>{"adapter.json", &release.content.adapter_json},
        {"SKILL.md", &release.content.skill_markdown}}) {
    const fs::path file = TVL_TRY(checked_path(engine, scratch / std::string(name)));
    TVL_TRY(write_new_file(file, *text));
  }

  const std::array ops = {
      transaction::FileOp::copy(scratch / "adapter.json", install_dir / "adapter.json"),
      transaction::FileOp::copy(scratch / "SKILL.md", install_dir / "SKILL.md"),
  };
  const auto summary = error::NativeMessage::make(update ? "plan.cloud_update" : "plan.cloud_install",
                                                  {{"slug", release.slug}, {"version", package.adapter.version}});
  auto plan = TVL_TRY(engine.build_plan_with_sources(ops, summary.message, transaction::PathRules::Guarded));
  plan.summary_message = summary;
  // The plan took its fingerprints from the scratch files on disk, so this proves that they hold
  // the release's texts. `!update` makes an existing destination an error for a first install.
  TVL_TRY(verify_copy_plan(plan, plan.id, scratch, install_dir, release.content, !update));
  // For an update, fails when the installed files are no longer the ones recorded in `previous`,
  // for instance after a local edit.
  TVL_TRY(verify_previous(plan, install_dir, previous));

  DeploymentRecord record;
  record.registration = registration;
  record.content = release.content;
  record.previous = previous;
  // An update carries the user's two switches over; a first install keeps the defaults of the
  // record.
  if (previous) {
    record.plugin_enabled = previous->plugin_enabled;
    record.skill_enabled = previous->skill_enabled;
  }
  const auto record_json = TVL_TRY(json::to_text(record));
  TVL_TRY(persist_authorized(engine.db(), plan, kind,
                             {release.plugin_id, release.content.hashes, release.slug, record_json, install_dir}));
  // The result is computed before `cleanup` is destroyed, so the scratch files exist as copy
  // sources for the whole apply.
  return apply_authorized(engine, plan.id);
}

// The checks run from the registry to the disk: slug, install path, registered version, registry
// state, and last the folder itself. The first refusal returns before any file is written.
Result<void> install_new_release_locked(const transaction::FileEngine& engine, const transaction::WriteGuard& write,
                                        const CatalogRelease& release,
                                        const std::optional<games::CatalogGameRegistration>& registration) {
  TVL_TRY(external_slug(engine, release.slug));
  const auto install = TVL_TRY(install_path(engine, release.slug));
  {
    auto conn = engine.db().conn();
    const auto version =
        TVL_TRY(conn->query_optional<std::string>("SELECT version FROM plugins WHERE slug=?1", release.slug));
    // Any registered version blocks the install, even the same one: this path never replaces a
    // package.
    if (version) {
      return std::unexpected(AppError::conflict(release.slug + " 已安装 " + *version +
                                                "，不会覆盖现有版本；如需安装其他版本，请先移除适配包")
                                 .keyed("plugin.version_installed", {{"slug", release.slug}, {"version", *version}}));
    }
  }
  // Only a failure matters here; the state that is found is not used.
  TVL_TRY(registry_state(engine, release.slug, install));
  TVL_TRY(ensure_install_free(install));
  return deploy_catalog_locked(engine, write, release, install, registration, std::nullopt);
}

Result<void> install_catalog_release(const transaction::FileEngine& engine, CatalogRelease release) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  // An error here ends the install before its own checks and writes begin.
  TVL_TRY(reconcile_locked(engine));
  return install_new_release_locked(engine, write, release, std::nullopt);
}

// Registers a game for a catalog package in one of two ways. If the slug has no registry state,
// the package is installed and the registration travels in its deployment record. If it has one,
// no files are deployed: the installed package must match the release exactly, and only the game
// is registered.
Result<games::Game> register_catalog_game(const transaction::FileEngine& engine, CatalogRelease release,
                                          games::CatalogGameRegistration registration) {
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  TVL_TRY(external_slug(engine, release.slug));
  TVL_TRY(reconcile_locked(engine));
  const auto install = TVL_TRY(install_path(engine, release.slug));
  const auto state = TVL_TRY(registry_state(engine, release.slug, install));
  if (!state) {
    TVL_TRY(install_new_release_locked(engine, write, release, registration));
    // Taken after the install, which uses database connections of its own. The game is then looked
    // up by its root path, in the same display form as the stored one.
    auto conn = engine.db().conn();
    const auto id = TVL_TRY(
        conn->query_row<std::string>("SELECT id FROM games WHERE root_path=?1", paths::display_path(registration.root)));
    return games::get_game_from(*conn, id);
  }
  const auto plugin = TVL_TRY(registered_plugin(engine, release.slug));
  // The cheap conditions come first, and the files are read only if they hold: with 1.2.0
  // installed and 1.3.0 requested, the disk is not touched. Equal versions are not enough, since
  // the hashes must agree as well. A failure while reading is returned as its own error, not as
  // "not reusable".
  bool reusable = state->enabled && state->validated && plugin.version == release.version;
  if (reusable) {
    const auto installed = TVL_TRY(verified_installed_content(engine, plugin, install));
    reusable = installed.hashes == release.content.hashes;
  }
  if (!reusable)
    return std::unexpected(AppError::conflict("已安装的适配包已停用、无效或与云端版本不同，不会覆盖")
                               .keyed("plugin.installed_not_reusable", {}));
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  auto game = TVL_TRY(registration.register_with(engine.env(), *conn, engine.paths(), release.slug));
  // The game is returned only once the commit succeeded; a failed registration returns earlier and
  // commits nothing.
  TVL_TRY(tx.commit());
  return game;
}

}  // namespace tvl::plugin_workflow::desktop
