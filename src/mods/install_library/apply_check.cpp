// The apply hook of library install plans.

#include "mods/install_library/apply_check.h"

#include <vector>

#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "games/games/games.h"
#include "mods/install_library/cache.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/held.h"
#include "mods/install_library/request.h"
#include "mods/install_replacement/ownership.h"
#include "mods/mod_management/managed_list.h"
#include "mods/mod_management/visibility.h"
#include "platform/logging/logging.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

namespace {

AppError changed_root() { return install::replacement::conflict("安装根或适配包版本已变化，请重新生成计划"); }
AppError out_of_scope() { return AppError::denied("模组库安装的来源或目标超出已审核范围"); }

// The install a plan belongs to, as the check reads it.
struct Bound {
  std::string install_id;
  std::string game_id;
  std::string install_root;
  InstallBinding binding;
};

Result<Bound> bound_install(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  using Row = std::tuple<std::string, std::string, std::string, std::string>;
  std::optional<Row> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT i.id,i.game_id,i.install_root,i.metadata_json FROM installs i JOIN install_transactions t ON "
        "t.install_id=i.id WHERE t.transaction_id=?1 AND t.action='install'",
        plan.id));
  }
  // fault: a library plan is stored together with its install's record
  if (!row) return fail(AppError::denied("模组库安装事务缺少对应安装清单"));
  auto& [install_id, game_id, install_root, metadata_json] = *row;
  InstallBinding binding = TVL_TRY(json::from_text<InstallBinding>(metadata_json));
  return Bound{std::move(install_id), std::move(game_id), std::move(install_root), std::move(binding)};
}

// What the plan was built on: the entry and its digest, the adapter and its
// version, the mod type's root, the payload cache, and that every entry is
// a copy of a verified library file into the root.
Result<void> same_facts(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                        const Bound& bound) {
  const auto& binding = bound.binding;
  // The archive its planning held, while it is still that unchanged file.
  mod_library::HeldArchive held = take_held_archive(plan.id);
  const Entry entry = TVL_TRY(load_entry(engine, bound.game_id, binding.library_entry_id, &held));
  const games::Game game = TVL_TRY(games::get_game(engine.db(), bound.game_id));
  if (entry.sha256 != binding.artifact_sha256 || game.adapter_slug != binding.adapter_slug)
    return fail(install::replacement::conflict("模组库来源或游戏适配包已变化，请重新生成计划"));
  const auto adapter = TVL_TRY(adapter_for(engine, game));
  const auto mod_type =
      TVL_TRY(select_type(adapter, binding.root_id ? std::optional<std::string>(binding.mod_type) : std::nullopt));
  if (mod_type ? binding.root_id != mod_type->root : binding.root_id.has_value()) return fail(changed_root());
  if (adapter ? binding.adapter_version != adapter->version : binding.adapter_version.has_value())
    return fail(changed_root());
  const fs::path root = TVL_TRY(resolve_root(engine, game, adapter, mod_type));
  if (!paths::same_path(root, fs::path(bound.install_root))) return fail(changed_root());

  const fs::path cache = cache_directory(entry);
  if (binding.source_kind == LibrarySourceKind::Archive) TVL_TRY(engine.paths().stable_directory(cache));
  for (const auto& e : plan.entries) {
    const transaction::FileOp& op = e.operation;
    // fault: the library's planner writes copies only
    if (op.op != transaction::Op::Copy) return fail(AppError::denied("模组库安装只能复制已验证文件"));
    if (binding.source_kind == LibrarySourceKind::Archive) {
      if (!paths::strictly_inside(op.src, cache) || !paths::strictly_inside(op.dst, root)) return fail(out_of_scope());
    } else {
      TVL_TRY(validate_single_file_target(entry, op.dst));
      if (!paths::same_path(op.src, entry.archive) || !e.source || e.source->sha256 != entry.sha256 ||
          !paths::strictly_inside(op.dst, root))
        return fail(out_of_scope());
    }
    safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(op.src));
    TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), op.src));
  }
  return {};
}

// A plan whose facts changed can never apply: its transaction is ended as
// failed with the refusal's text and its install leaves the game's list,
// so that nothing shows it as waiting. Best effort: the refusal is what the
// apply answers either way.
void end_refused(const transaction::FileEngine& engine, const transaction::FilePlan& plan, const Bound& bound,
                 const AppError& why) {
  const auto ended = [&]() -> Result<void> {
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
    const bool failed = TVL_TRY(mod_management::end_unrun_plan(*conn, plan.id, "approved",
                                                               util::timestamp(engine.env()), why.display()));
    if (!failed) return {};
    TVL_TRY(mod_management::hide(*conn, bound.game_id, "install", bound.install_id));
    return txn.commit();
  }();
  if (!ended)
    TVL_LOG(logging::Level::Warn, "install_library", {{"error", ended.error().debug()}}, "未能结束已失效的模组库安装计划");
}

// The whole check. `changed`, when given, is handed a refusal that ends
// the plan: a fact it was built on changed, or another install of the same
// entry committed first (two applies of one entry at once: the loser is
// never applied, the entry being in already). Another install holding a
// target may yet go away, and a database failure says nothing about the
// plan.
using Changed = void (*)(const transaction::FileEngine&, const transaction::FilePlan&, const Bound&, const AppError&);
Result<void> check(const transaction::FileEngine& engine, const transaction::FilePlan& plan, Changed changed) {
  const Bound bound = TVL_TRY(bound_install(engine, plan));
  const auto ends = [&](Result<void> refused) -> Result<void> {
    if (!refused && changed && !refused.error().is(error::Kind::Db)) changed(engine, plan, bound, refused.error());
    return refused;
  };
  TVL_TRY(ends(require_artifact_not_active(engine.db(), bound.game_id, bound.binding.library_entry_id)));
  TVL_TRY(install::replacement::verify_unowned_targets(engine, plan.entries));
  return ends(same_facts(engine, plan, bound));
}

class LibraryApply final : public transaction::Participant {
 public:
  Result<void> check_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                           transaction::PlanKind kind) const override {
    if (kind != transaction::PlanKind::LibraryInstall) return {};
    return check(engine, plan, &end_refused);
  }
};

}  // namespace

Result<void> validate_library_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  return check(engine, plan, nullptr);
}

std::shared_ptr<const transaction::Participant> make_participant() { return std::make_shared<LibraryApply>(); }

}  // namespace tvl::install::library
