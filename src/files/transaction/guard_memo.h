#pragma once
// Private to the transaction module: the path guard remembered over the
// many paths of one plan, for building it and for applying it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/safe_fs.h"
#include "files/transaction/transaction_impl.h"

namespace tvl::transaction::detail {

// Hashes a text the same whether it is held as a string or only viewed:
// sets and maps of paths' texts keyed by it (with std::equal_to<>) are
// looked up without a copy of the text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Paths that passed the path guard during one build or apply of a plan. The
// guard resolves a path component by component; under the write lock a
// path the engine guarded once is not guarded again for the next step of
// the same plan, and a name inside a folder that passed needs only to be no
// link itself: the folder was resolved without links inside the allowed
// roots, and what the credential rules refuse below it starts with a dot or
// lies directly in the data folder or above the control root, which take
// the full guard. What PathRules::Guarded refuses besides is read from the
// path itself and from the registered roots as the first full guard of this
// memo resolved them (the write lock keeps their registration; a root
// replaced on disk shows in the resolution of every path inside it). Every
// step that changes something still goes through descriptors opened without
// following links, so a link swapped in meanwhile makes that step fail,
// never escape. Whenever the shortcut does not pass, the full guard runs
// and its refusal is the one reported.
class GuardMemo {
 public:
  // Notes a path that passed stable_path under any rules (Internal is the
  // weakest).
  void note(const fs::path& path);

  // For a memo that serves one build of a plan, which changes nothing on
  // disk while it runs (the write lock keeps the application's own changes
  // out): a folder the shortcut found missing is taken as missing for every
  // later name inside it, which then needs no lstat of its own. Off unless
  // asked for: an apply makes folders as it goes.
  void keep_missing_folders() { keep_missing_ = true; }
  // The folders found missing so far (with keep_missing_folders), as their
  // lexically normal texts.
  const TextSet& missing_folders() const { return missing_; }

  // For a phase that changes nothing on disk (an apply's pre-flight): the
  // folder above the folders judged by their parent is held open once it
  // passed, and the names below it are looked up from it, one or two steps
  // instead of the whole path each time. Off again (the folder let go)
  // before anything changes: a folder replaced later must be read anew.
  void hold_folders(bool on);

  // The volume of the folder `folder` (a normal text) as the shortcut's
  // last reading of a folder judged by its parent saw it (an lstat: a
  // folder, no link), when that reading was of `folder`; none otherwise.
  // Only as recent as that reading: for choosing how to do a step whose
  // own system calls still refuse what it does not expect.
  std::optional<dev_t> folder_volume(std::string_view folder) const {
    if (!folder_seen_ || folder != folder_text_) return std::nullopt;
    return folder_dev_;
  }

  // Room for about this many paths, so that a large plan's memo does not
  // grow by steps while it fills.
  void reserve(std::size_t paths) { passed_.reserve(paths); }

  // stable_path under `rules`, remembered. `missing`, when given, is set when
  // the shortcut found nothing at the path (a single lstat, ENOENT), which is
  // all a fingerprint of it would read. `read_as_file`: the caller has just
  // read the path as a regular file reached without a link (a fingerprint of
  // kind "file"), which the shortcut takes instead of its own lstat of the
  // name; the folder is judged as always.
  Result<void> check(const FileEngine& engine, const fs::path& path, PathRules rules = PathRules::Internal,
                     bool* missing = nullptr, bool read_as_file = false);

  // The path guard (FileEngine::guard_with_roots with the engine's roots and
  // authority) under `rules`, remembered: the resolved path. A path the
  // shortcut passes is its own resolution; `missing` and `read_as_file` as
  // for check.
  Result<fs::path> resolve(const FileEngine& engine, const fs::path& path, PathRules rules,
                           bool* missing = nullptr, bool read_as_file = false);

 private:
  // Whether the shortcut passes `key` (a normal key, the whole of a string,
  // so ending in a NUL) under `rules`; `noted` is set when the key had
  // passed before.
  Result<bool> passes(const FileEngine& engine, std::string_view key, PathRules rules, bool* missing,
                      bool read_as_file, bool& noted);
  // The full guard's result noted: the registered roots it resolved kept
  // for later shortcuts under PathRules::Guarded.
  void noted_full(std::string key, PathRules rules, std::vector<std::optional<fs::path>> real_roots);

  // The path as the memo compares it: lexically normal, which plan paths
  // mostly are as spelled (absolute, no empty, "." or ".." component, no
  // trailing separator), seen without building a new path.
  static std::string normal_key(const fs::path& path);
  // The same without a copy where the path is normal as spelled; `made`
  // holds the text otherwise.
  static std::string_view normal_view(const fs::path& path, std::string& made);

  // Whether `folder` is judged by its own parent, which passes the guard
  // (once): a plain name in it that is a folder and no link (as a file is
  // judged by its folder), or nothing at all where no registered root is.
  // Many new folders side by side, each holding one target, then cost one
  // lstat each. `missing`, when given, is set when it passed as a missing
  // name.
  bool folder_below_passed(const FileEngine& engine, std::string_view folder, bool* missing = nullptr);

  // Whether no registered root lies at the missing path `missing` or below
  // it (false when the roots cannot be read).
  bool no_root_at_or_below(const FileEngine& engine, std::string_view missing);

  // Whether `name` inside `parent` is judged by its parent alone.
  bool plain_name(const FileEngine& engine, std::string_view parent, std::string_view name);

  // Whether names inside `parent` are judged by it: it lies neither above
  // the data folder nor above the control root.
  bool plain_parent(const FileEngine& engine, std::string_view parent);

  // lstat of a normal key (ending in a NUL), from the held folder where
  // the key lies below it; 0, or -1 with errno set.
  int lstat_key(std::string_view key, struct stat& st) const;

  // Looked up by any text: most keys are the paths' own texts, which a
  // lookup then does not copy.
  TextSet passed_;
  // The last folder folder_below_passed read, made to end in a NUL for
  // lstat_key, and what that reading found: a folder on folder_dev_.
  std::string folder_text_;
  bool folder_seen_ = false;
  dev_t folder_dev_ = 0;
  // The folders found missing, when keep_missing_folders asked for them.
  bool keep_missing_ = false;
  TextSet missing_;
  // The registered roots, read once for the missing folders.
  std::optional<std::vector<fs::path>> roots_;
  // The registered roots as the first full guard under PathRules::Guarded
  // resolved them.
  std::optional<std::vector<std::optional<fs::path>>> real_roots_;
  std::optional<fs::path> folded_root_;
  std::optional<fs::path> folded_control_;
  std::optional<detail::GuardedPlaces> places_;
  // plain_parent's last answer, for plain_name and for folder_below_passed.
  std::string last_parent_;
  bool last_plain_ = false;
  std::string last_up_;
  bool last_up_plain_ = false;
  // The folder hold_folders keeps open, and its normal key.
  bool hold_ = false;
  std::string held_path_;
  safe_fs::Fd held_;
};

}  // namespace tvl::transaction::detail
