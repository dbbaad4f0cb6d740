// The path guard remembered over one plan's paths.

#include "files/transaction/guard_memo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "store/storage/storage.h"

namespace tvl::transaction::detail {

void GuardMemo::note(const fs::path& path) { passed_.insert(normal_key(path)); }

Result<bool> GuardMemo::passes(const FileEngine& engine, std::string_view key, PathRules rules, bool* missing,
                               bool read_as_file, bool& noted) {
  noted = passed_.contains(key);
  bool passed = noted;
  if (!passed) {
    const std::size_t cut = key.rfind('/');
    if (cut != std::string_view::npos && cut + 1 < key.size()) {
      const std::string_view parent = cut == 0 ? std::string_view("/") : key.substr(0, cut);
      if (plain_name(engine, parent, key.substr(cut + 1))) {
        bool folder_missing = false;
        // Looked up once: nothing below adds the folder itself.
        bool parent_passed = passed_.contains(parent);
        if (!parent_passed && (folder_below_passed(engine, parent, &folder_missing) ||
                               engine.stable_path(fs::path(parent), PathRules::Internal))) {
          passed_.emplace(parent);
          parent_passed = true;
        }
        if (keep_missing_) {
          if (folder_missing) missing_.emplace(parent);
          else folder_missing = parent_passed && missing_.contains(parent);
        }
        // A name in a folder just found missing is missing too, and one the
        // caller has just read as a file is there and no link: an lstat
        // would only say so again.
        struct stat st {};
        const bool found = !folder_missing && (read_as_file || lstat_key(key, st) == 0);
        const int err = folder_missing ? ENOENT : errno;
        // What is missing is judged by its folder unless a registered root
        // is missing there: the full guard refuses what lies inside one.
        const bool no_link =
            found ? read_as_file || !S_ISLNK(st.st_mode) : err == ENOENT && no_root_at_or_below(engine, key);
        if (parent_passed && no_link) {
          passed = true;
          if (missing) *missing = !found;
        }
      }
    }
  }
  if (passed && (rules == PathRules::Internal || real_roots_)) {
    if (rules == PathRules::Guarded) {
      if (!places_) places_.emplace(engine.paths());
      TVL_TRY(detail::guarded_refusals(*places_, engine.local_agent_authority(), fs::path(key), *real_roots_));
    }
    return true;
  }
  if (missing) *missing = false;
  return false;
}

void GuardMemo::noted_full(std::string key, PathRules rules, std::vector<std::optional<fs::path>> real_roots) {
  if (rules == PathRules::Guarded && !real_roots_) real_roots_ = std::move(real_roots);
  passed_.insert(std::move(key));
}

Result<void> GuardMemo::check(const FileEngine& engine, const fs::path& path, PathRules rules, bool* missing,
                              bool read_as_file) {
  std::string made;
  const std::string_view key = normal_view(path, made);
  bool noted = false;
  if (TVL_TRY(passes(engine, key, rules, missing, read_as_file, noted))) {
    if (!noted) passed_.emplace(key);
    return {};
  }
  std::vector<std::optional<fs::path>> real_roots;
  TVL_TRY(detail::stable_path_with_real_roots(engine, path, rules, &real_roots));
  noted_full(std::string(key), rules, std::move(real_roots));
  return {};
}

Result<fs::path> GuardMemo::resolve(const FileEngine& engine, const fs::path& path, PathRules rules, bool* missing,
                                    bool read_as_file) {
  std::string made;
  const std::string_view key = normal_view(path, made);
  bool noted = false;
  if (TVL_TRY(passes(engine, key, rules, missing, read_as_file, noted))) {
    if (!noted) passed_.emplace(key);
    return fs::path(key);
  }
  const auto registered = TVL_TRY(engine.roots());
  std::vector<std::optional<fs::path>> real_roots;
  fs::path resolved = TVL_TRY(detail::guard_with_real_roots(engine.paths(), engine.local_agent_authority(), path,
                                                            rules, registered, &real_roots));
  // What the guard resolved to is its own resolution.
  noted_full(normal_key(resolved), rules, std::move(real_roots));
  return resolved;
}

bool GuardMemo::folder_below_passed(const FileEngine& engine, std::string_view folder, bool* missing) {
  const std::size_t cut = folder.rfind('/');
  if (cut == std::string_view::npos || cut == 0 || cut + 1 >= folder.size()) return false;
  const std::string_view up = folder.substr(0, cut);
  const std::string_view name = folder.substr(cut + 1);
  if (name == "..") return false;
  // As plain_name judges it, with its own memory: plain_name's is the
  // folder of the files (new folders side by side share the one above).
  if (name.empty() || name.front() == '.') return false;
  const bool again = up == last_up_;
  if (!again) {
    last_up_plain_ = plain_parent(engine, up);
    last_up_ = up;
  }
  if (!last_up_plain_) return false;
  if (!passed_.contains(up)) {
    if (!engine.stable_path(fs::path(up), PathRules::Internal)) return false;
    passed_.emplace(up);
  }
  // Held from its second folder on: opening it walks its whole path, which
  // a lone folder below it would pay for nothing. Opened without following
  // links, after it passed: the folder that did.
  if (hold_ && again && up != held_path_ && up != "/") {
    auto opened = safe_fs::platform::directory(fs::path(up), safe_fs::OnMissing::Fail);
    held_ = opened ? std::move(*opened) : safe_fs::Fd();
    held_path_ = held_ ? std::string(up) : std::string();
  }
  struct stat st {};
  folder_text_.assign(folder);
  folder_seen_ = false;
  if (lstat_key(folder_text_, st) == 0) {
    folder_seen_ = S_ISDIR(st.st_mode);
    folder_dev_ = st.st_dev;
    return folder_seen_;
  }
  // A name missing there resolves to itself, as the full guard resolves a
  // missing path below its nearest existing folder (a trash item's new
  // folder, made only when its plan is stored).
  const bool passed = errno == ENOENT && no_root_at_or_below(engine, folder);
  if (missing) *missing = passed;
  return passed;
}

bool GuardMemo::no_root_at_or_below(const FileEngine& engine, std::string_view missing) {
  if (!roots_) {
    auto registered = engine.roots();
    if (!registered) return false;
    roots_ = std::move(*registered);
  }
  // A root at or below a normal path spells each of its names, so its text
  // is no shorter: the shorter ones are passed without splitting either.
  std::optional<fs::path> path;
  for (const auto& root : *roots_) {
    if (root.native().size() < missing.size()) continue;
    if (!path) path.emplace(missing);
    if (paths::starts_with(root, *path)) return false;
  }
  return true;
}

void GuardMemo::hold_folders(bool on) {
  hold_ = on;
  if (on) return;
  held_.reset();
  held_path_.clear();
}

int GuardMemo::lstat_key(std::string_view key, struct stat& st) const {
  const std::size_t n = held_path_.size();
  if (held_ && key.size() > n + 1 && key[n] == '/' && key.compare(0, n, held_path_) == 0)
    return ::fstatat(held_.get(), key.data() + n + 1, &st, AT_SYMLINK_NOFOLLOW);
  return ::lstat(key.data(), &st);
}

std::string GuardMemo::normal_key(const fs::path& path) {
  return paths::is_plain_absolute(path.native()) ? path.native() : path.lexically_normal().native();
}

std::string_view GuardMemo::normal_view(const fs::path& path, std::string& made) {
  if (paths::is_plain_absolute(path.native())) return path.native();
  made = path.lexically_normal().native();
  return made;
}

bool GuardMemo::plain_name(const FileEngine& engine, std::string_view parent, std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // Neighbouring entries mostly share their folder.
  if (parent == last_parent_) return last_plain_;
  last_plain_ = plain_parent(engine, parent);
  last_parent_ = parent;
  return last_plain_;
}

bool GuardMemo::plain_parent(const FileEngine& engine, std::string_view parent) {
  // The credential rules compare without case.
  if (!folded_root_) {
    const auto& layout = engine.paths();
    folded_root_ = fs::path(utf8::ascii_lower(layout.root().native()));
    if (const auto& control = layout.control_root()) folded_control_ = fs::path(utf8::ascii_lower(control->native()));
  }
  // A folder at or above one of those two is spelled within its text (the
  // keys are normal texts): a longer one lies at or above neither.
  if (parent.size() > folded_root_->native().size() &&
      (!folded_control_ || parent.size() > folded_control_->native().size()))
    return true;
  const fs::path here(utf8::ascii_lower(parent));
  if (paths::starts_with(*folded_root_, here)) return false;
  if (folded_control_ && paths::starts_with(*folded_control_, here)) return false;
  return true;
}

}  // namespace tvl::transaction::detail

namespace tvl::transaction {

FileEngine::StablePaths::StablePaths(const FileEngine& engine)
    : engine_(&engine), memo_(std::make_unique<detail::GuardMemo>()) {}
FileEngine::StablePaths::~StablePaths() = default;

Result<void> FileEngine::StablePaths::check(const fs::path& path) {
  return memo_->check(*engine_, path, PathRules::Internal);
}

Result<void> FileEngine::StablePaths::check_read(const fs::path& path) {
  return memo_->check(*engine_, path, PathRules::Internal, nullptr, true);
}

}  // namespace tvl::transaction
