#include "mods/install/staging.h"

#include <optional>
#include <set>
#include <string>

#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "platform/logging/logging.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install {

namespace {

constexpr std::string_view kLog = "install";

bool staging_name(std::string_view name) {
  constexpr std::string_view prefix = "install_";
  if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void remove_dir(const std::filesystem::path& dir) {
  if (auto r = safe_fs::StagingCleanup::remove_named(dir); !r)
    TVL_LOG(logging::Level::Warn, kLog, {{"error", r.error().debug()}}, "未能清理安装暂存目录");
}

std::set<std::filesystem::path> dirs_of(const storage::AppPaths& paths, const transaction::FilePlan& plan) {
  std::set<std::filesystem::path> out;
  for (const auto& entry : plan.entries)
    if (entry.operation.op == transaction::Op::Copy)
      if (auto dir = staging_dir_of(paths, entry.operation.src)) out.insert(*dir);
  return out;
}

// Removes the staging folders a stored plan copies from; `sql` picks the
// plan's text by id (?1), or nothing where there is nothing to clean.
void remove_staging_of(const transaction::FileEngine& engine, std::string_view sql, std::string_view id) {
  auto plan = [&]() -> Result<std::optional<transaction::FilePlan>> {
    std::optional<std::string> text;
    {
      auto conn = engine.db().conn();
      text = TVL_TRY(conn->query_optional<std::optional<std::string>>(sql, id)).value_or(std::nullopt);
    }
    if (!text) return std::optional<transaction::FilePlan>{};
    return transaction::from_json<transaction::FilePlan>(*text);
  }();
  if (!plan) {
    TVL_LOG(logging::Level::Warn, kLog, {{"error", plan.error().debug()}}, "未能读取计划以清理安装暂存目录");
    return;
  }
  if (!*plan) return;
  for (const auto& dir : dirs_of(engine.paths(), **plan)) remove_dir(dir);
}

class StagingParticipant final : public transaction::Participant {
 public:
  void after_finish(const transaction::FileEngine& engine, const transaction::Finishing& txn,
                    const transaction::FinishReport&) const override {
    // The stored plan as it is, whatever its kind: get_plan would hide a
    // local agent's plan from this handle.
    // A plan none of whose text names a staging folder ("install_" and its
    // hex digits, however the path is spelled) copies nothing from one: a
    // large plan is then not decoded again only to find none.
    remove_staging_of(engine,
                      "SELECT CASE WHEN instr(plan_json,'install_')>0 THEN plan_json END FROM file_transactions "
                      "WHERE id=?1",
                      txn.id);
  }
};

}  // namespace

std::filesystem::path new_staging_dir(const storage::AppPaths& paths) {
  return paths.staging() / util::new_id("install");
}

std::optional<std::filesystem::path> staging_dir_of(const storage::AppPaths& paths,
                                                    const std::filesystem::path& path) {
  const auto staging = paths.staging();
  if (!paths::starts_with(path, staging)) return std::nullopt;
  const auto relative = path.lexically_normal().lexically_relative(staging.lexically_normal());
  if (relative.empty() || relative.begin() == relative.end()) return std::nullopt;
  const std::string first = relative.begin()->string();
  if (!staging_name(first)) return std::nullopt;
  return staging / first;
}

std::shared_ptr<const transaction::Participant> make_staging_participant() {
  return std::make_shared<StagingParticipant>();
}

void remove_retired_staging(const transaction::FileEngine& engine, std::string_view transaction_id) {
  remove_staging_of(engine, "SELECT plan_json FROM file_transactions WHERE id=?1 AND status IN ('failed','rolled_back')",
                    transaction_id);
}

Result<void> sweep_staging(const transaction::FileEngine& engine) {
  const auto& paths = engine.paths();
  // The install folders first: with none there are no plans to read.
  std::error_code ec;
  std::filesystem::directory_iterator it(paths.staging(), ec);
  if (ec) return {};  // no staging folder, nothing to sweep
  std::vector<std::filesystem::path> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (staging_name(it->path().filename().string())) candidates.push_back(it->path());
  }
  if (candidates.empty()) return {};
  std::vector<std::string> plans;
  {
    auto conn = engine.db().conn();
    plans = TVL_TRY(conn->query_all<std::string>(
        "SELECT plan_json FROM file_transactions "
        "WHERE status IN ('planned','approved','applying','rolling_back','recovery_failed')"));
  }
  std::set<std::filesystem::path> kept;
  for (const auto& text : plans) {
    auto plan = transaction::from_json<transaction::FilePlan>(text);
    // A plan that no longer reads cannot name what it needs: keep every
    // directory rather than take one from under it.
    if (!plan) return {};
    kept.merge(dirs_of(paths, *plan));
  }
  for (const auto& dir : candidates)
    if (!kept.contains(dir)) remove_dir(dir);
  return {};
}

}  // namespace tvl::install
