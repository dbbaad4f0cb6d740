/*
 * Guards access to skill files under the data root and decides which registry rows and trash items
 * may be acted on. File texts are read only between two runs of checked_path, which refuses links
 * and paths that leave the root. The database look-ups are written once in detail against a
 * DbAccess, and the public forms taking a db::Db forward to them. An uninstall is tied to one
 * trash item and the hash of its manifest; reading its payload path later repeats the whole
 * binding and compares it with the stored one.
 */
#include "games/skills/access.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths/paths.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"
#include "games/skills/skills_impl.h"
#include "games/skills/system.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::skills {
namespace {

constexpr std::string_view kRegistryRow =
    "SELECT name,description,location,source,enabled,created_at FROM skills WHERE name=?1";
constexpr std::string_view kPluginExists = "SELECT EXISTS(SELECT 1 FROM plugins WHERE slug=?1)";
// The inner join means a deployment whose transaction row is gone does not hold the name.
constexpr std::string_view kLivePluginDeployment =
    "SELECT EXISTS(SELECT 1 FROM active_plugin_deployments p JOIN file_transactions f ON f.id=p.transaction_id "
    "WHERE p.slug=?1 AND f.status NOT IN ('rolled_back','failed'))";
// The left join keeps deployments without a transaction row, giving them the status 'missing', so
// callers see them too.
constexpr std::string_view kDeploymentRows =
    "SELECT d.transaction_id,d.name,d.install_path,d.desired_enabled,coalesce(f.status,'missing') "
    "FROM skills_deployments d LEFT JOIN file_transactions f ON f.id=d.transaction_id ORDER BY d.rowid DESC";
// Two rows are enough to tell a single item from several; trash_binding refuses any count but one.
constexpr std::string_view kTrashItems =
    "SELECT id,original_path,trash_path,transaction_id,size,is_dir,game_id,label,reason,created_at "
    "FROM trash_items WHERE transaction_id=?1 LIMIT 2";
// Rows already off are left out so that the count of changed rows tells whether anything was
// switched; source and location keep other owners' rows untouched.
constexpr std::string_view kDisable =
    "UPDATE skills SET enabled=0 WHERE name=?1 AND source='external' AND location=?2 AND enabled<>0";

bool lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<prefix>_" and 32 lower-case hexadecimal digits.
bool id_of_form(std::string_view id, std::string_view prefix) {
  // The 33 is the underscore plus 32 digits, so a "trash" id has 38 characters. The length is
  // tested first, which keeps the index in range, and an id that passes holds no separator or dot
  // and can serve as one path component.
  return id.size() == prefix.size() + 33 && id.starts_with(prefix) && id[prefix.size()] == '_' &&
         lower_hex(id.substr(prefix.size() + 1));
}

AppError lstat_error(int err, const fs::path& path) { return AppError::io_errno(err, error::op("lstat", path)); }

}  // namespace

namespace detail {

// Only joins the path; checking the name and looking for links is left to the callers.
fs::path standard_location(const storage::AppPaths& paths, std::string_view name) {
  return paths.root() / "skills" / std::string(name) / "SKILL.md";
}

std::string path_text(const fs::path& path) { return paths::display_path(path); }

Result<std::vector<std::string>> directory_names(const fs::path& directory) {
  const safe_fs::Fd dir = TVL_TRY(safe_fs::platform::directory(directory, safe_fs::OnMissing::Fail));
  auto reader = TVL_TRY(safe_fs::platform::DirReader::open(dir.get()));
  std::vector<std::string> names;
  // An empty item ends the listing, while an item holding an error fails the call, so a listing
  // cut short is never returned as complete.
  while (auto item = reader.next()) {
    if (!*item) return fail(std::move(*item).error());
    names.push_back(std::move((*item)->name));
  }
  return names;
}

Result<std::optional<SkillInfo>> registry_row(const DbAccess& db, std::string_view name) {
  using Row = std::tuple<std::string, std::string, std::string, std::string, bool, std::string>;
  auto row = TVL_TRY(
      db.with([&](db::Connection& conn) { return conn.query_optional<Row>(kRegistryRow, name); }));
  // No row is a success with an empty optional, distinct from a failed query.
  if (!row) return std::optional<SkillInfo>{};
  auto& [n, description, location, source, enabled, created_at] = *row;
  SkillInfo info;
  info.name = std::move(n);
  info.description = std::move(description);
  info.location = fs::path(std::move(location));
  info.source = std::move(source);
  info.enabled = enabled;
  info.created_at = std::move(created_at);
  return std::optional<SkillInfo>(std::move(info));
}

// Ownership is settled from the strongest claim down: system skills, then plugins and their live
// deployments, then the registry row itself.
Result<std::optional<SkillInfo>> standalone_owner(const DbAccess& db, const storage::AppPaths& paths,
                                                  std::string_view name) {
  TVL_TRY(plugins::validate_slug(name));
  if (system_skill(name)) return fail(AppError::conflict("不能接管系统 Skill 名称"));
  const bool plugin = TVL_TRY(db.with([&](db::Connection& conn) { return conn.query_row<bool>(kPluginExists, name); }));
  const bool deployment =
      plugin ? false
             : TVL_TRY(db.with([&](db::Connection& conn) { return conn.query_row<bool>(kLivePluginDeployment, name); }));
  if (plugin || deployment) return fail(AppError::conflict("名称属于游戏插件或其待处理部署"));
  auto row = TVL_TRY(registry_row(db, name));
  // Having no row is accepted: the name is free, and the caller receives an empty optional.
  if (row && (row->source != "external" || !paths::same_path(row->location, standard_location(paths, name))))
    return fail(AppError::conflict("Skill 来源/位置不属于独立 Skill，拒绝接管"));
  return row;
}

// Three sources must agree: the database row, the values the caller expects, and the manifest on
// disk. The returned hash fixes the manifest text for later comparison.
Result<BoundTrash> trash_binding(const DbAccess& db, const storage::AppPaths& paths, std::string_view transaction_id,
                                 const fs::path& location, std::uint64_t size) {
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, bool,
                         std::optional<std::string>, std::string, std::string, std::string>;
  const auto rows = TVL_TRY(
      db.with([&](db::Connection& conn) { return conn.query_all<Row>(kTrashItems, transaction_id); }));
  if (rows.size() != 1) return fail(invalid("Skill 卸载必须绑定单个标准回收站项目"));
  const auto& [id, original, trash_path, txid, item_size, is_dir, game_id, label, reason, created_at] = rows.front();
  transaction::TrashItem item;
  item.id = id;
  item.original_path = original;
  item.trash_path = trash_path;
  item.transaction_id = txid;
  // A negative size becomes 0 only to fit the unsigned field. The test below looks at item_size
  // itself, so a row with -5 cannot pass for an empty file.
  item.size = item_size < 0 ? 0 : static_cast<std::uint64_t>(item_size);
  item.is_dir = is_dir;
  item.game_id = game_id;
  item.label = label;
  item.reason = reason;
  item.created_at = created_at;
  // The id becomes a folder name just below, so its form is checked first.
  if (!id_of_form(item.id, "trash")) return fail(invalid("Skill 回收站 ID 无效"));

  const fs::path entry = paths.trash_entry(item.id);
  const fs::path payload = TVL_TRY(checked_path(paths, entry / "payload"));
  // The payload path is derived from the id, and the stored trash_path must equal it; the stored
  // path is never followed by itself. Folders and items tied to a game are refused.
  if (!paths::same_path(fs::path(item.original_path), location) ||
      !paths::same_path(fs::path(item.trash_path), payload) || item_size < 0 || item.size != size || item.is_dir ||
      item.game_id)
    return fail(AppError::conflict("Skill 回收站项目不匹配原文件/目标/大小"));

  // The text that is parsed and compared is the same one that is hashed, so the hash stands for
  // exactly what was checked.
  const std::string manifest = TVL_TRY(read_text(paths, entry / "manifest.json", true));
  const auto recorded = TVL_TRY(transaction::from_json<transaction::TrashItem>(manifest));
  if (!(recorded == item)) return fail(AppError::conflict("Skill 标准回收站 manifest 与持久记录不一致"));
  return BoundTrash{TrashBinding{item.id, util::sha256_bytes(manifest)}, payload};
}

Result<fs::path> trash_payload(const DbAccess& db, const storage::AppPaths& paths, const DeploymentRow& row,
                               const DeploymentRecord& record) {
  if (!record.trash) return fail(invalid("Skill 卸载缺少标准回收站凭据"));
  // The expected size is the byte length of the markdown kept in the deployment record.
  auto fresh =
      TVL_TRY(trash_binding(db, paths, row.transaction_id, fs::path(row.install_path), record.content.markdown.size()));
  // The hash catches what the item comparison cannot: a manifest that was only re-indented still
  // parses to the same item but has another SHA-256.
  if (fresh.binding.id != record.trash->id || fresh.binding.manifest_sha256 != record.trash->manifest_sha256)
    return fail(AppError::conflict("Skill 回收站凭据或 manifest SHA-256 已改变"));
  return std::move(fresh.payload);
}

}  // namespace detail

// Proves the path in two ways, by a walk over its components and by resolving it as a whole. The
// path may end in parts that do not exist yet, so callers that need the file must test for it
// themselves.
Result<fs::path> checked_path(const storage::AppPaths& paths, const fs::path& path) {
  const fs::path& root = paths.root();
  TVL_TRY(paths.stable_directory(root));
  bool dotdot = false;
  // ".." is refused by name, because a path such as <root>/../x still begins with the components
  // of the root.
  for (const auto& component : path)
    if (component == "..") dotdot = true;
  if (!path.is_absolute() || dotdot || !paths::starts_with(path, root))
    return fail(AppError::path_escape(paths::display_path(path)).keyed("skill.path_outside", {{"path", paths::display_path(path)}}));

  // Each existing component is looked at itself: a link anywhere below the
  // data root could point the skill file at any file of the user's.
  const fs::path below = path.lexically_relative(root);
  fs::path walked = root;
  for (const auto& component : below) {
    // A trailing slash yields an empty component, and the root itself yields "."; neither names a
    // further entry.
    if (component.empty() || component == ".") continue;
    walked /= component;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      const int err = errno;
      // Nothing can exist below the first missing component, so the walk ends there. Other errors,
      // such as a refused permission, fail the check.
      if (err == ENOENT) break;
      return fail(lstat_error(err, walked));
    }
    if (S_ISLNK(st.st_mode)) return fail(AppError::denied("拒绝 Skill 路径中的符号链接"));
  }

  const fs::path allowed[] = {root};
  // Resolving the whole path must give back the same path; being somewhere inside the root is not
  // enough, since a redirect to another place in it would pass that test.
  const fs::path resolved = TVL_TRY(paths::ensure_within(path, allowed));
  if (!paths::same_path(resolved, path)) return fail(AppError::denied("Skill 路径已被重定向"));
  return path;
}

Result<fs::path> location(const storage::AppPaths& paths, std::string_view name) {
  TVL_TRY(plugins::validate_slug(name));
  return checked_path(paths, detail::standard_location(paths, name));
}

Result<std::string> read_text(const storage::AppPaths& paths, const fs::path& path, bool limit) {
  TVL_TRY(checked_path(paths, path));
  struct stat st {};
  // checked_path accepts a missing file, so this is where absence becomes an error. lstat
  // describes the entry itself and does not follow a link.
  if (::lstat(path.c_str(), &st) != 0) return fail(lstat_error(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(invalid("Skill/适配文件须为普通文件"));
  // Skill assets are instructions to read, never programs: an execute bit
  // means someone meant to run it.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
    return fail(AppError::denied("不接受带执行权限的 Skill 资产"));
  std::string text =
      TVL_TRY(plugins::read_local_text(path, limit ? std::optional<std::uint64_t>(kManifestLimit) : std::nullopt));
  // Checked again after the read: if a component was replaced by a link meanwhile, the text is
  // dropped instead of returned.
  TVL_TRY(checked_path(paths, path));
  return text;
}

Result<Content> read_standalone(const storage::AppPaths& paths, std::string_view name) {
  TVL_TRY(plugins::validate_slug(name));
  // The folder is looked at before the file inside it, so that a file in
  // its place is named as such rather than as a failed look-up below it.
  const fs::path dir = TVL_TRY(checked_path(paths, detail::standard_location(paths, name).parent_path()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(lstat_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(invalid("Skill 所在位置不是普通目录"));
  const fs::path file = TVL_TRY(location(paths, name));
  const auto names = TVL_TRY(detail::directory_names(dir));
  // The count is tested first, so front() is not reached for an empty folder.
  if (names.size() != 1 || names.front() != "SKILL.md")
    return fail(AppError::denied("Skill 目录含未声明资产；仅接受规定的声明文件"));
  const std::string text = TVL_TRY(read_text(paths, file, false));
  return Content::make(name, text);
}

Result<std::optional<SkillInfo>> registry_row(const db::Db& db, std::string_view name) {
  return detail::registry_row(db, name);
}

Result<std::optional<SkillInfo>> standalone_owner(const db::Db& db, const storage::AppPaths& paths,
                                                  std::string_view name) {
  return detail::standalone_owner(db, paths, name);
}

// "missing" does not count as pending, nor do finished states such as 'rolled_back' and 'failed'.
bool DeploymentRow::pending() const {
  return status == "applying" || status == "rolling_back" || status == "recovery_failed";
}

Result<std::vector<DeploymentRow>> deployment_rows(const db::Db& db) {
  using Row = std::tuple<std::string, std::string, std::string, bool, std::string>;
  auto rows = TVL_TRY(db.conn()->query_all<Row>(kDeploymentRows));
  std::vector<DeploymentRow> out;
  out.reserve(rows.size());
  for (auto& [txid, name, install_path, desired, status] : rows)
    out.push_back(DeploymentRow{std::move(txid), std::move(name), std::move(install_path), desired, std::move(status)});
  return out;
}

Result<fs::path> scratch_path(const storage::AppPaths& paths, std::string_view operation_id, std::string_view name) {
  // Both the id and the name become folder names, so both are checked before the path is built.
  if (!id_of_form(operation_id, "skill")) return fail(invalid("Skill 操作 ID 无效"));
  TVL_TRY(plugins::validate_slug(name));
  return checked_path(paths, paths.staging() / "skill-scratch" / std::string(operation_id) / std::string(name) /
                                 "SKILL.md");
}

Result<BoundTrash> trash_binding(const db::Db& db, const storage::AppPaths& paths, std::string_view transaction_id,
                                 const fs::path& location, std::uint64_t size) {
  return detail::trash_binding(db, paths, transaction_id, location, size);
}

Result<fs::path> trash_payload(const db::Db& db, const storage::AppPaths& paths, const DeploymentRow& row,
                               const DeploymentRecord& record) {
  return detail::trash_payload(db, paths, row, record);
}

Result<bool> disable(const db::Db& db, const storage::AppPaths& paths, std::string_view name) {
  // SQL compares the location as plain text, so the path must be spelled by path_text. A row at
  // another place, or one already off, leaves the count at 0 and the result false.
  const std::string place = detail::path_text(detail::standard_location(paths, name));
  const auto changed = TVL_TRY(db.conn()->execute(kDisable, name, place));
  return changed > 0;
}

Result<bool> absent(const storage::AppPaths& paths, const fs::path& skill_file) {
  // The folder first: a file standing in its place is reported as such.
  const fs::path dir = TVL_TRY(checked_path(paths, skill_file.parent_path()));
  struct stat st {};
  // The path check lets a missing folder through, so ENOENT is an ordinary answer here and means
  // absent; any other error is reported.
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return fail(lstat_error(err, dir));
    TVL_TRY(checked_path(paths, skill_file));
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return fail(invalid("Skill 目录被普通文件替换"));
  TVL_TRY(checked_path(paths, skill_file));
  const auto names = TVL_TRY(detail::directory_names(dir));
  // Any entry counts, not just SKILL.md, so a folder with a stray file is not absent.
  return names.empty();
}

}  // namespace tvl::skills
