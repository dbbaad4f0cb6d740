#pragma once
// tvl::storage — the data folder: its layout and the guarded resolution of
// paths that users, the agent or stored records name.
//
// Owns `AppPaths`: the canonical data folder (`root`), the optional separate
// control root (the per-user application data directory, when the data
// folder was moved elsewhere), the fixed managed directories inside the data
// folder, and the checks every file-touching feature makes before acting:
// `stable_directory` (a managed directory is still the real directory, not a
// link or a file), `guard_file_path` (inside the allowed roots, never into
// the credential directory "private", the control root or any ".env" file,
// each compared ignoring ASCII case).
//
// The root is kept canonical: resolved once when AppPaths is made, so that a
// data folder reached through a link (a home directory behind a symlink)
// compares equal with the canonical paths found under it later.
//
// Layout of the data folder: "downloads" (with "incoming" and "Playwright"),
// "Mods", "staging", "backups", "trash", "plugins", "skills", "logs" and the
// database "manager.db". The control root holds "private" (0700) with the
// control database, the credential store, its key file and "mcp-runtime".
//
// Thread safety: AppPaths is immutable after start-up and shared read-only
// without a lock. Its checks are not atomic with later file operations; the
// operations of safe_fs repeat their own no-follow and identity checks.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace tvl::env {
struct UserDirs;
}

namespace tvl::storage {

// The managed directories, in the order they are created.
inline constexpr std::string_view kManagedDirectories[] = {
    "downloads", "Mods", "downloads/incoming", "downloads/Playwright", "staging",
    "backups",   "trash", "plugins",           "skills",               "logs",
};
inline constexpr std::string_view kDatabaseFile = "manager.db";
inline constexpr std::string_view kPrivateDirectory = "private";
// The identifier the per-user application data directory is named after.
inline constexpr std::string_view kAppIdentifier = "com.brennix.tvl";

class AppPaths {
 public:
  // Normalises the folder lexically, creates it and its ancestors, stores
  // its canonical form, and opens (creating) the ten managed directories
  // without following links. The first failure is returned (Io).
  static Result<AppPaths> create(const std::filesystem::path& data_folder);

  // Records a control root that differs from the data folder
  // (component-wise); one equal to `root` leaves none.
  AppPaths with_control_root(const std::filesystem::path& control_root) &&;

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::filesystem::path>& control_root() const { return control_root_; }

  std::filesystem::path downloads() const { return root_ / "downloads"; }
  std::filesystem::path incoming() const { return root_ / "downloads" / "incoming"; }
  std::filesystem::path playwright() const { return root_ / "downloads" / "Playwright"; }
  std::filesystem::path mods() const { return root_ / "Mods"; }
  std::filesystem::path staging() const { return root_ / "staging"; }
  std::filesystem::path backups() const { return root_ / "backups"; }
  std::filesystem::path snapshots() const { return root_ / "backups" / "snapshots"; }
  std::filesystem::path trash() const { return root_ / "trash"; }
  std::filesystem::path plugins() const { return root_ / "plugins"; }
  std::filesystem::path skills() const { return root_ / "skills"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  std::filesystem::path database() const { return root_ / kDatabaseFile; }

  // Proves that `directory` is a real directory whose canonical path is the
  // path itself; else Denied "管理器目录已被链接或其他文件替换: {path}".
  Result<void> stable_directory(const std::filesystem::path& directory) const;

  // Resolves a path before any operation on it: inside `root` or a healthy
  // registered root (or anywhere with `allow_outside`), and never into the
  // credential places, however their names are cased (Denied
  // "凭据目录和 .env 不可通过文件或 Agent 工具访问").
  // A registered root that is missing or replaced by a link refuses paths
  // inside it (Denied "已登记管理根缺失或已被链接替换: {root}"). The
  // resolved path is what callers use from then on.
  Result<std::filesystem::path> guard_file_path(const std::filesystem::path& path,
                                                std::span<const std::filesystem::path> registered_roots,
                                                bool allow_outside) const;
  // The same, also handing back what resolving each registered root gave
  // on the way (`real_roots[i]` for `registered_roots[i]`; none where that
  // resolution failed), so that a caller with further root checks does not
  // resolve them a second time. Filled only when the guard succeeds.
  Result<std::filesystem::path> guard_file_path(const std::filesystem::path& path,
                                                std::span<const std::filesystem::path> registered_roots,
                                                bool allow_outside,
                                                std::vector<std::optional<std::filesystem::path>>& real_roots) const;

  // A file of the manager's own folders that a page or the agent names: the
  // data folder and each of `folders` still their real directories, the
  // path as given (absolute, lexically normal) past the guard unchanged, so
  // reached through no link, and a regular file inside one of `folders`,
  // judged on the given path before anything resolves it and again on its
  // canonical form. Returns the canonical path; nothing at the path is
  // NotFound (the path), anything but a regular file `not_regular`.
  Result<std::filesystem::path> kept_file(const std::filesystem::path& path,
                                          std::span<const std::filesystem::path> folders,
                                          const error::AppError& not_regular) const;

  // The name rules of guard_file_path alone, for a path already resolved
  // (reached through no link): never into the credential places, however
  // their names are cased.
  Result<void> refuse_credential_places(const std::filesystem::path& resolved) const;

  // `root` first, then the extra roots in order.
  std::vector<std::filesystem::path> managed_roots(std::span<const std::filesystem::path> extra) const;
  // True when the path and the data folder (or the control root) overlap.
  bool overlaps_storage(const std::filesystem::path& path) const;
  std::filesystem::path trash_entry(std::string_view item) const { return trash() / item; }

 private:
  explicit AppPaths(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::optional<std::filesystem::path> control_root_;
};

// True for ".env" and ".env.*" in any ASCII case (".envrc" and "x.env" are
// not); bytes that are not UTF-8 are never an env name.
bool env_name(std::string_view component);

// The folder joined with "downloads" and "incoming".
std::filesystem::path incoming_downloads(const std::filesystem::path& data_folder);

// The per-user data directory joined with the identifier: the user
// directories' `data` ($XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; see env::UserDirs). Invalid "无法确定用户数据目录" when
// there is none.
Result<std::filesystem::path> user_data_directory(std::string_view identifier, const env::UserDirs& dirs);

}  // namespace tvl::storage
