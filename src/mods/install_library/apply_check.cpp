// The apply hook of library install plans.

#include "mods/install_library/apply_check.h"

#include <vector>

#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "games/games/games.h"
#include "mods/install_library/cache.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/request.h"
#include "mods/install_replacement/ownership.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

namespace {

AppError changed_root() { return install::replacement::conflict("安装根或适配包版本已变化，请重新生成计划"); }
AppError out_of_scope() { return AppError::denied("模组库安装的来源或目标超出已审核范围"); }



class LibraryApply final : public transaction::Participant {
 public:
  Result<void> check_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                           transaction::PlanKind kind) const override {
    if (kind != transaction::PlanKind::LibraryInstall) return {};
    return validate_library_apply(engine, plan);
  }
};

}  // namespace

Result<void> validate_library_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  using Row = std::tuple<std::string, std::string, std::string>;
  std::optional<Row> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT i.game_id,i.install_root,i.metadata_json FROM installs i JOIN install_transactions t ON "
        "t.install_id=i.id WHERE t.transaction_id=?1 AND t.action='install'",
        plan.id));
  }
  if (!row) return fail(AppError::denied("模组库安装事务缺少对应安装清单"));
  const auto& [game_id, install_root, metadata_json] = *row;
  const InstallBinding binding = TVL_TRY(json::from_text<InstallBinding>(metadata_json));

  TVL_TRY(require_artifact_not_active(engine.db(), game_id, binding.library_entry_id));
  TVL_TRY(install::replacement::verify_unowned_targets(engine, plan.entries));

  const Entry entry = TVL_TRY(load_entry(engine, game_id, binding.library_entry_id));
  const games::Game game = TVL_TRY(games::get_game(engine.db(), game_id));
  if (entry.sha256 != binding.artifact_sha256 || game.adapter_slug != binding.adapter_slug)
    return fail(install::replacement::conflict("模组库来源或游戏适配包已变化，请重新生成计划"));
  const auto adapter = TVL_TRY(adapter_for(engine, game));
  const auto mod_type =
      TVL_TRY(select_type(adapter, binding.root_id ? std::optional<std::string>(binding.mod_type) : std::nullopt));
  if (mod_type ? binding.root_id != mod_type->root : binding.root_id.has_value()) return fail(changed_root());
  if (adapter ? binding.adapter_version != adapter->version : binding.adapter_version.has_value())
    return fail(changed_root());
  const fs::path root = TVL_TRY(resolve_root(engine, game, adapter, mod_type));
  if (!paths::same_path(root, fs::path(install_root))) return fail(changed_root());

  const fs::path cache = cache_directory(entry);
  if (binding.source_kind == LibrarySourceKind::Archive) TVL_TRY(engine.paths().stable_directory(cache));
  for (const auto& e : plan.entries) {
    const transaction::FileOp& op = e.operation;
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

std::shared_ptr<const transaction::Participant> make_participant() { return std::make_shared<LibraryApply>(); }

}  // namespace tvl::install::library
