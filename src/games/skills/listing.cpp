/*
 * Answers listing and reading requests by merging built-in skills with registry rows that are
 * checked afresh against disk and database on each call. Both entry points take the skills lock,
 * then obtain the write guard from detail::reconciled and keep it until they return, so no file or
 * row moves between reconciliation and inspection. A registry row goes through inspect, which
 * picks the plugin or the standalone checks by whether a plugins row bears its name. Those checks
 * fill the SkillInfo in place and return the skill text, so a refused row still shows what was
 * learned before the refusal.
 */
#include "games/skills/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/plugins/plugins.h"
#include "games/skills/access.h"
#include "games/skills/lock.h"
#include "games/skills/reconcile.h"
#include "games/skills/skills_impl.h"
#include "games/skills/system.h"

namespace tvl::skills {
namespace {

// The column order must stay that of the Row tuple in inspect_row, which is unpacked by position.
constexpr std::string_view kPluginRow =
    "SELECT source,install_path,adapter_json,validated,enabled FROM plugins WHERE slug=?1";

struct PluginRow {
  std::string source;
  fs::path install_path;
  std::string adapter_json;
  bool validated = false;
  bool enabled = false;
};

// An adapter package's folder holds exactly its manifest and its skill:
// anything else would be taken over unseen with the package.
Result<void> package_directory(const storage::AppPaths& paths, const fs::path& dir) {
  TVL_TRY(checked_path(paths, dir));
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a folder fails the directory test below
  // instead of being entered.
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", dir)));
  if (!S_ISDIR(st.st_mode)) return fail(invalid("包路径不是普通目录").keyed("plugin.package_not_folder", {}));
  const auto names = TVL_TRY(detail::directory_names(dir));
  for (const auto& name : names)
    if (name != "adapter.json" && name != "SKILL.md")
      return fail(AppError::denied("声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件").keyed("plugin.package_extra_files", {}));
  // The loop has let through only the two permitted names, and names in a folder are unique, so a
  // count of two proves both are there. A folder with SKILL.md alone passes the loop and is
  // refused here with a count of one.
  if (names.size() < 2) return fail(invalid("声明包必须恰好包含两个文件").keyed("plugin.package_two_files", {}));
  return {};
}

Result<std::string> inspect_plugin(const transaction::FileEngine& engine, SkillInfo& info, const PluginRow& plugin) {
  const auto& paths = engine.paths();
  // The skill counts as on only when its own row and its package are both on: true with a disabled
  // package gives false. This is set before the checks, so an invalid row shows it too.
  info.enabled = info.enabled && plugin.enabled;
  const fs::path package = paths.plugins() / "games" / info.name;
  // Rows that disagree about place or source are refused before any package file is read. For a
  // skill named demo the folder must be games/demo under the plugins path and the location its
  // SKILL.md.
  if (!paths::same_path(plugin.install_path, package) || !paths::same_path(info.location, package / "SKILL.md") ||
      info.source != plugin.source)
    return fail(AppError::conflict("插件 Skill 的位置/来源/校验状态不匹配"));
  if (plugin.source != "external") return fail(AppError::denied("未知插件 Skill 来源"));
  // Set before the validation check so that an unvalidated package is still listed as a plugin
  // skill; the refusals above leave the kind as it came in.
  info.kind = SkillKind::Plugin;
  if (!plugin.validated) return fail(AppError::denied("关联插件未通过完整性校验"));
  TVL_TRY(package_directory(paths, package));
  std::string skill_text = TVL_TRY(read_text(paths, info.location, false));
  const std::string adapter_text = TVL_TRY(read_text(paths, package / "adapter.json", false));
  const auto parsed = TVL_TRY(plugins::parse_package(info.name, adapter_text, skill_text));
  // The manifest on disk is compared with the one stored at registration, so an adapter.json
  // edited afterwards makes the skill invalid even though it still parses.
  if (!TVL_TRY(plugins::matches_registered_adapter(plugin.adapter_json, parsed.adapter)))
    return fail(AppError::conflict("插件 Skill 对应适配包与登记内容不一致"));
  info.description = parsed.skill.description;
  return skill_text;
}

Result<std::string> inspect_standalone(const transaction::FileEngine& engine, SkillInfo& info) {
  const auto& paths = engine.paths();
  TVL_TRY(standalone_owner(engine.db(), paths, info.name));
  info.kind = SkillKind::Standalone;
  Content content = TVL_TRY(read_standalone(paths, info.name));
  // Ownership is proven by the hash of the text just read: one changed byte gives another hash,
  // and the row is refused although an older install was committed.
  if (!TVL_TRY(committed_content(engine, info.name, content.sha256)))
    return fail(AppError::conflict("独立 Skill 缺少匹配的已提交部署"));
  const auto rows = TVL_TRY(deployment_rows(engine.db()));
  // One unfinished transaction of this name is enough to refuse the row, even when the file
  // matches a committed install.
  if (std::any_of(rows.begin(), rows.end(),
                  [&](const DeploymentRow& r) { return r.name == info.name && r.pending(); }))
    return fail(AppError::conflict("Skill 文件事务待恢复"));
  const auto meta = TVL_TRY(content.validate(info.name));
  info.description = meta.description;
  // A member of a local is not moved implicitly on return, so without the move the whole text
  // would be copied.
  return std::move(content.markdown);
}

Result<std::string> inspect_row(const transaction::FileEngine& engine, SkillInfo& info) {
  TVL_TRY(plugins::validate_slug(info.name));
  using Row = std::tuple<std::string, std::string, std::string, bool, bool>;
  auto plugin = TVL_TRY(engine.db().conn()->query_optional<Row>(kPluginRow, info.name));
  // A plugins row takes precedence: once one exists, a failed plugin check is final and the
  // standalone checks are not tried.
  if (!plugin) return inspect_standalone(engine, info);
  auto& [source, install_path, adapter_json, validated, enabled] = *plugin;
  return inspect_plugin(engine, info,
                        PluginRow{std::move(source), fs::path(std::move(install_path)), std::move(adapter_json),
                                  validated, enabled});
}


}  // namespace

// Validity and issues brought in by the row are discarded, and valid turns true only after the
// whole chain of checks has passed. Markdown is therefore set exactly when valid is true, which
// get_skill relies on when it dereferences it.
Inspection inspect(const transaction::FileEngine& engine, SkillInfo row) {
  Inspection out;
  out.info = std::move(row);
  out.info.valid = false;
  out.info.issues.clear();
  auto text = inspect_row(engine, out.info);
  if (!text) {
    // The display text is taken first because the next line moves the error away.
    out.info.issues.push_back(text.error().display());
    out.failure = std::move(text).error();
    return out;
  }
  out.info.valid = true;
  out.markdown = std::move(*text);
  return out;
}

Result<transaction::WriteGuard> detail::reconciled(const transaction::FileEngine& engine, const PluginReconcile& plugins) {
  // Runs before the write lock is taken because the callback takes that lock itself. An empty
  // std::function tests false and is skipped; calling it would throw.
  if (plugins) TVL_TRY(plugins(engine));
  auto write_guard = transaction::write_lock();
  // The report is dropped: untrusted names were already switched off in the registry, and inspect
  // finds each row's problem again. Only a failure of the run itself stops the caller.
  TVL_TRY(reconcile_locked(engine));
  return write_guard;
}

Result<std::vector<SkillInfo>> list_skills(const transaction::FileEngine& engine, const PluginReconcile& plugins) {
  auto skills_guard = skills_lock();
  auto write_guard = TVL_TRY(detail::reconciled(engine, plugins));
  // Read after reconciliation, so that rows it has just registered are included.
  const auto names = TVL_TRY(engine.db().conn()->query_all<std::string>("SELECT name FROM skills ORDER BY name"));
  std::vector<SkillInfo> out;
  for (const auto& entry : system_skills()) {
    const bool enabled = TVL_TRY(SystemSkill::enabled(entry.name, engine.db()));
    out.push_back(TVL_TRY(SystemSkill::info(entry, enabled)));
  }
  for (const auto& name : names) {
    // The system entry is already in the list, so a registry row of the same name would appear
    // twice.
    if (system_skill(name)) continue;
    auto row = TVL_TRY(registry_row(engine.db(), name));
    if (!row) return fail(AppError::not_found(name).keyed("skill.not_found", {{"name", name}}));
    out.push_back(inspect(engine, std::move(*row)).info);
  }
  return out;
}

Result<SkillDetail> get_skill(const transaction::FileEngine& engine, std::string_view name,
                              const PluginReconcile& plugins) {
  auto skills_guard = skills_lock();
  TVL_TRY(plugins::validate_slug(name));
  if (const SystemSkill* entry = system_skill(name)) {
    const bool enabled = TVL_TRY(SystemSkill::enabled(entry->name, engine.db()));
    return SkillDetail{TVL_TRY(SystemSkill::info(*entry, enabled)), std::string(entry->markdown)};
  }
  auto write_guard = TVL_TRY(detail::reconciled(engine, plugins));
  auto row = TVL_TRY(registry_row(engine.db(), name));
  if (!row) return fail(AppError::not_found(std::string(name)).keyed("skill.not_found", {{"name", std::string(name)}}));
  auto inspected = inspect(engine, std::move(*row));
  if (!inspected.info.valid) {
    std::string joined;
    for (const auto& issue : inspected.info.issues) {
      if (!joined.empty()) joined += "; ";
      joined += issue;
    }
    // The refusal is Denied whatever kind of error the check raised, so a Conflict from inspection
    // also reaches the caller as Denied, with only its key and arguments kept.
    AppError refusal = AppError::denied(std::move(joined));
    // Shown as the failed check is shown (a bare text has no key to carry).
    if (!inspected.failure) return fail(std::move(refusal));
    const auto shown = inspected.failure->presentation();
    if (shown.key == "error.raw") return fail(std::move(refusal));
    return fail(std::move(refusal).keyed(shown.key, {shown.args.begin(), shown.args.end()}));
  }
  return SkillDetail{std::move(inspected.info), std::move(*inspected.markdown)};
}

}  // namespace tvl::skills
