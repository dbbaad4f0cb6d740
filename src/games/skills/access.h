#pragma once
// Skill file access and ownership: the path guard every skill file path
// passes, the fixed places of skill files and their guarded readers, the
// registry row, the rule that decides whether a name may be handled as a
// standalone skill, the deployment rows with their transactions' status,
// the scratch file of a planned install, the binding of an uninstall to its
// one trash item, and the two small operations on a standalone skill's row
// and directory.
//
// Places (data root = `storage::AppPaths::root`):
//   standalone skill  <root>/skills/<name>/SKILL.md, alone in its folder
//   plugin skill      <root>/plugins/games/<slug>/SKILL.md beside adapter.json
//   scratch file      <root>/staging/skill-scratch/<operation id>/<name>/SKILL.md
//   uninstall trash   <root>/trash/<trash id>/{payload, manifest.json}
//
// Locks: none of the skills lock or the write lock; callers hold them as
// their operations say. Each database statement takes the database mutex
// alone, never across a file access. Blocking; call from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "games/skills/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::skills {

namespace fs = std::filesystem;

// Files of a skill directory and the trash manifests read with the limit.
inline constexpr std::uint64_t kManifestLimit = 65536;

// The path itself once proven absolute, inside the data root, without ".."
// (PathEscape carrying the path), with no symbolic link among its existing
// components (Denied "拒绝 Skill 路径中的符号链接") and resolving to itself
// (Denied "Skill 路径已被重定向"). Missing trailing components are allowed.
Result<fs::path> checked_path(const storage::AppPaths& paths, const fs::path& path);

// The checked <root>/skills/<name>/SKILL.md; the name passes the slug rule.
Result<fs::path> location(const storage::AppPaths& paths, std::string_view name);

// A regular file (Invalid "Skill/适配文件须为普通文件") without any execute
// bit (Denied "不接受带执行权限的 Skill 资产"), read as UTF-8 without links;
// `limit` refuses files over kManifestLimit bytes.
Result<std::string> read_text(const storage::AppPaths& paths, const fs::path& path, bool limit);

// The content of the standalone skill `name`: its folder a real directory
// (Invalid "Skill 所在位置不是普通目录") holding exactly "SKILL.md" (Denied
// "Skill 目录含未声明资产；仅接受规定的声明文件"), a valid skill text of the name.
Result<Content> read_standalone(const storage::AppPaths& paths, std::string_view name);

// The `skills` row of the name as a list row (kind unknown, not valid), or
// none.
Result<std::optional<SkillInfo>> registry_row(const db::Db& db, std::string_view name);

// The registry row (or none) when the name may be handled as a standalone
// skill: a valid slug, no system skill (Conflict "不能接管系统 Skill 名称"),
// no adapter package nor plugin deployment that is not rolled back or failed
// (Conflict "名称属于游戏插件或其待处理部署"), and a row, if any, of source
// "external" at the standard place (Conflict
// "Skill 来源/位置不属于独立 Skill，拒绝接管").
Result<std::optional<SkillInfo>> standalone_owner(const db::Db& db, const storage::AppPaths& paths,
                                                  std::string_view name);

// One deployment row with the status of its file transaction ("missing"
// when the transaction row is gone).
struct DeploymentRow {
  std::string transaction_id;
  std::string name;
  std::string install_path;
  bool desired_enabled = true;
  std::string status;
  bool operator==(const DeploymentRow&) const = default;

  // "applying", "rolling_back" or "recovery_failed": never trusted while it
  // lasts.
  bool pending() const;
};

// Every deployment row, newest first.
Result<std::vector<DeploymentRow>> deployment_rows(const db::Db& db);

// The checked scratch file of an install; the operation id must be "skill_"
// and 32 lower-case hexadecimal digits (Invalid "Skill 操作 ID 无效").
Result<fs::path> scratch_path(const storage::AppPaths& paths, std::string_view operation_id, std::string_view name);

struct BoundTrash {
  TrashBinding binding;
  fs::path payload;
};

// The one standard trash item of the transaction that receives `location`
// (`size` bytes), proven against its row and its manifest: Invalid
// "Skill 卸载必须绑定单个标准回收站项目", Invalid "Skill 回收站 ID 无效",
// Conflict "Skill 回收站项目不匹配原文件/目标/大小", Conflict
// "Skill 标准回收站 manifest 与持久记录不一致".
Result<BoundTrash> trash_binding(const db::Db& db, const storage::AppPaths& paths, std::string_view transaction_id,
                                 const fs::path& location, std::uint64_t size);

// The payload path of a stored uninstall, bound again and equal to the
// binding it stored (Invalid "Skill 卸载缺少标准回收站凭据", Conflict
// "Skill 回收站凭据或 manifest SHA-256 已改变").
Result<fs::path> trash_payload(const db::Db& db, const storage::AppPaths& paths, const DeploymentRow& row,
                               const DeploymentRecord& record);

// Switches an enabled standalone registry row of the name off: true when a
// row changed. The deployment rows' wanted state is left as the user chose.
Result<bool> disable(const db::Db& db, const storage::AppPaths& paths, std::string_view name);

// True when the skill file's folder is missing or empty, false when it holds
// anything; Invalid "Skill 目录被普通文件替换" when something else stands there.
Result<bool> absent(const storage::AppPaths& paths, const fs::path& skill_file);

}  // namespace tvl::skills
