/*
 * Compares what an install recorded with what is on disk and turns the result into one recommended
 * action. inspect_install gives each file a state, by identity where the caller supplies proof and
 * by reading it otherwise, then weighs those states against other live installs and replacement
 * links. A second chain proves manifests: checked_manifest vets the paths, uninstall_sources adds
 * status and ownership, and verify_missing_manifest matches the result to the original install
 * plan. The history module reaches the same manifest and key rules through history_hooks.
 */
#include "mods/install_inspection/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction_install_history/transaction_install_history.h"
#include "platform/env/env.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "mods/install_replacement/ownership.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install {

namespace {

// A fixed sentence of the text catalog in zh-CN, as records keep it; the
// window finds the sentence in the catalog and shows it in its language.
std::string said(std::string_view key) { return error::NativeMessage::make(key).message; }


namespace fs = std::filesystem;
namespace history = transaction::install_history;
using replacement::conflict;
using replacement::KeySet;
using replacement::path_key;

// The kind is fixed to "file", so a path that now holds something of another kind does not compare
// equal, whatever its size.
transaction::Fingerprint expected_of(const InstalledFile& file) { return {"file", file.size, file.sha256}; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

FileState unreadable(std::string reason) { return {"unreadable", std::nullopt, {std::move(reason)}}; }

// Another active install of the same game with the keys of its files. `install` points into the
// vector read by inspect_install, which must stay unchanged while these are in use.
struct Live {
  const InstalledMod* install;
  KeySet keys;
};

history::InstalledMod mirror(const InstalledMod& m) {
  history::InstalledMod out{m.id, m.game_id, m.status, {}};
  for (const auto& f : m.files) out.files.push_back({fs::path(f.path), f.sha256, f.size, f.before});
  return out;
}

struct Link {
  std::string transaction_id;
  std::string install_id;
};

// Finds the newest committed replacement in which the install stands in `column`, and returns the
// install in `other`. Column names cannot be bound as SQL parameters, so they are formatted in and
// must be fixed names from the code; the install id is bound. No match is an empty optional, not
// an error.
Result<std::optional<Link>> replacement_link(const transaction::FileEngine& engine, std::string_view column,
                                             std::string_view other, std::string_view install_id) {
  const std::string sql = fmt::format(
      "SELECT ir.transaction_id, ir.{} FROM install_replacements ir JOIN file_transactions ft ON ft.id=ir.transaction_id"
      " WHERE ir.{}=?1 AND ft.status='committed' ORDER BY ft.created_at DESC, ft.rowid DESC LIMIT 1",
      other, column);
  auto conn = engine.db().conn();
  auto row = TVL_TRY((conn->query_optional<std::tuple<std::string, std::string>>(sql, install_id)));
  if (!row) return std::optional<Link>{};
  return std::optional<Link>{Link{std::get<0>(*row), std::get<1>(*row)}};
}

// Returns a fresh record, so assigning it wipes ids set earlier: transaction and successor ids
// have to be filled in afterwards.
InstallReconciliation recommend(std::string action, std::string reason) {
  InstallReconciliation r;
  r.recommended_action = std::move(action);
  r.reasons.push_back(std::move(reason));
  return r;
}

}  // namespace

void json_write(json::Writer& w, const InstallFileInspection& f) {
  w.begin_object()
      .field("path", f.path)
      .field("expectedFingerprint", f.expected_fingerprint)
      .field("currentFingerprint", f.current_fingerprint)
      .field("state", f.state)
      .field("replaced", f.replaced)
      .field("otherInstallIds", f.other_install_ids)
      .field("reasons", f.reasons)
      .end_object();
}

void json_write(json::Writer& w, const InstallInspection& i) {
  w.begin_object()
      .field("installId", i.install_id)
      .field("gameId", i.game_id)
      .field("status", i.status)
      .field("canUninstall", i.can_uninstall)
      .field("files", i.files)
      .field("reconciliation", i.reconciliation)
      .end_object();
}

// Gives one of four states: owned, modified, missing or unreadable. Failures to reach or read the
// file become the state unreadable with a reason, not an error, so one bad file does not end the
// inspection of the others.
FileState inspect_file_state(const transaction::FileEngine& engine, const fs::path& path,
                             const transaction::Fingerprint& expected, std::span<const fs::path> managed_roots) {
  auto guarded = engine.paths().guard_file_path(path, managed_roots, false);
  if (!guarded) {
    // A recorded path lies in a root: if it now resolves out of the allowed
    // folders, a folder on its way was swapped for a link. Say so of the
    // recorded path; where the link leads is no path of ours to name.
    const bool recorded_inside =
        paths::strictly_inside(path, engine.paths().root()) ||
        std::ranges::any_of(managed_roots, [&](const fs::path& root) { return paths::strictly_inside(path, root); });
    if (guarded.error().is(error::Kind::PathEscape) && recorded_inside)
      return unreadable(said("inspection.file_link_changed"));
    return unreadable("当前文件不可读取: " + guarded.error().display());
  }
  // The guard can succeed and still answer with another path, when a link leads to a place that is
  // also allowed. The file found there is not the recorded one, so it is not fingerprinted.
  if (*guarded != path) return unreadable(said("inspection.file_link_changed"));
  auto print = transaction::fingerprint_checked(path);
  if (!print) return unreadable("当前文件不可读取: " + print.error().display());
  if (!*print) return {"missing", std::nullopt, {said("inspection.file_gone")}};
  const auto& current = **print;
  if (current == expected) return {"owned", current, {}};
  return {"modified", current, {said("inspection.file_changed")}};
}

namespace {

// "owned" for a file that is still the object the engine placed, at the
// recorded size, with the fingerprint its copy had (see InspectionLimits);
// no state (read the file) for anything else. The file is looked at in its
// folder, held in `dirs` (an install's files mostly share folders), which
// was opened without links and is proven to be at its path. `stable`, when
// given, is the engine's remembered guard, which answers as the path guard
// does for an engine without the local agent's authority: the files of one
// folder then cost one lstat each, not a walk of the whole path.
FileState proven_state(const transaction::FileEngine& engine, const ProvenCopies& proven, const fs::path& path,
                       const transaction::Fingerprint& expected, std::span<const fs::path> managed_roots,
                       safe_fs::platform::DirCache& dirs, transaction::FileEngine::StablePaths* stable) {
  const auto copy = proven.find(path);
  // The copy must have had the very content the manifest expects. If the record and the journal
  // disagree, the empty state sends the file to be read instead.
  if (copy == proven.end() || !(copy->second.content == expected)) return {};
  if (stable) {
    if (!stable->check(path)) return {};
  } else if (auto guarded = engine.paths().guard_file_path(path, managed_roots, false); !guarded || *guarded != path) {
    return {};
  }
  const auto up = dirs.parent(path);
  if (!up) return {};
  auto identity = safe_fs::platform::identity_at(up->dir, up->name);
  // A file put in place of the original under the same name is a different object, so it fails
  // here even if its content is equal, and is then read like a file without proof.
  if (!identity || !*identity || **identity != copy->second.identity) return {};
  struct stat st {};
  // Looks at the entry itself, not at a link's target, and asks for a regular file of the recorded
  // length. The content is not read: the fingerprint returned below is the recorded one, which the
  // engine's proof has yet to confirm.
  if (::fstatat(up->dir, up->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != expected.size)
    return {};
  return {"owned", expected, {}};
}

}  // namespace

Result<InstallInspection> inspect_install(const transaction::FileEngine& engine, std::string_view install_id) {
  return inspect_install(engine, install_id, InspectionLimits{});
}

Result<InstallInspection> inspect_install(const transaction::FileEngine& engine, std::string_view install_id,
                                          const InspectionLimits& limits) {
  std::optional<std::string> game_id;
  {
    auto conn = engine.db().conn();
    game_id = TVL_TRY(conn->query_optional<std::string>("SELECT game_id FROM installs WHERE id=?1", install_id));
  }
  if (!game_id) return std::unexpected(AppError::not_found(std::string(install_id)).keyed("install.missing", {}));
  const auto installs = TVL_TRY(read_installs(engine.db(), *game_id, true, install_id));
  const auto self = std::find_if(installs.begin(), installs.end(), [&](const auto& m) { return m.id == install_id; });
  // The record can vanish between the two reads, as the database handle was given back in between.
  if (self == installs.end())
    return std::unexpected(AppError::not_found(std::string(install_id)).keyed("install.missing", {}));
  const InstalledMod& install = *self;
  const auto roots = TVL_TRY(engine.roots());

  std::vector<Live> live;
  for (const auto& other : installs) {
    if (other.id == install.id || !active(other.status)) continue;
    Live l{&other, {}};
    for (const auto& f : other.files) l.keys.insert(path_key(f.path));
    live.push_back(std::move(l));
  }

  InstallInspection out;
  out.install_id = install.id;
  out.game_id = install.game_id;
  out.status = install.status;
  std::set<std::string> blocking;
  safe_fs::platform::DirCache dirs;
  std::optional<transaction::FileEngine::StablePaths> stable;
  // Only proven_state uses this guard, so it is built only when there is proof to use; with the
  // agent's authority that function takes the full path guard instead.
  if (limits.proven && !engine.local_agent_authority()) stable.emplace(engine);
  for (const auto& file : install.files) {
    // Checked between files, so a cancel waits at most for the one file being read.
    if (limits.token && limits.token->is_cancelled()) return std::unexpected(AppError::cancelled());
    InstallFileInspection entry;
    entry.path = file.path;
    entry.expected_fingerprint = expected_of(file);
    FileState state = limits.proven ? proven_state(engine, *limits.proven, fs::path(file.path),
                                                   entry.expected_fingerprint, roots, dirs, stable ? &*stable : nullptr)
                                    : FileState{};
    if (state.state.empty())
      state = inspect_file_state(engine, fs::path(file.path), entry.expected_fingerprint, roots);
    entry.state = std::move(state.state);
    entry.current_fingerprint = std::move(state.current);
    entry.reasons = std::move(state.reasons);
    const std::string key = path_key(file.path);
    for (const auto& l : live)
      if (replacement::overlaps(l.keys, key)) entry.other_install_ids.push_back(l.install->id);
    if (file.before) entry.reasons.emplace_back(said("inspection.file_replaced"));
    if (!entry.other_install_ids.empty())
      entry.reasons.push_back("与其他安装共享路径: " + joined(entry.other_install_ids, ", "));
    if (install.status != "enabled") entry.reasons.push_back(fmt::format("安装状态为 {}，不能直接卸载", install.status));
    entry.replaced = file.before.has_value();
    blocking.insert(entry.other_install_ids.begin(), entry.other_install_ids.end());
    out.files.push_back(std::move(entry));
  }
  // all_of is true for an empty list, so an install without files would pass as both all owned and
  // all missing; the branches that rely on it test for emptiness first.
  const auto all = [&](std::string_view state) {
    return std::all_of(out.files.begin(), out.files.end(), [&](const auto& f) { return f.state == state; });
  };
  const auto any = [&](std::string_view state) {
    return std::any_of(out.files.begin(), out.files.end(), [&](const auto& f) { return f.state == state; });
  };
  const bool any_replaced = std::any_of(out.files.begin(), out.files.end(), [](const auto& f) { return f.replaced; });
  // Each condition can veto on its own: ten owned files of an enabled install still give false if
  // one of them overwrote an original or is shared with a live install.
  out.can_uninstall = !out.files.empty() && install.status == "enabled" && !any_replaced && blocking.empty() &&
                      all("owned");
  const std::vector<std::string> blocking_ids(blocking.begin(), blocking.end());

  const auto predecessor = TVL_TRY(replacement_link(engine, "replacement_install_id", "replaced_install_id", install.id));
  const auto successor = TVL_TRY(replacement_link(engine, "replaced_install_id", "replacement_install_id", install.id));
  // A committed replacement counts only while its new install is enabled; one uninstalled since no
  // longer holds the paths.
  const bool successor_active =
      successor && std::any_of(live.begin(), live.end(), [&](const Live& l) {
        return l.install->id == successor->install_id && l.install->status == "enabled";
      });

  InstallReconciliation& r = out.reconciliation;
  // The first branch that holds decides, so the order is the priority. An enabled install that is
  // itself a replacement and also shares paths gets rollback_replacement, and the sharing installs
  // are still listed by the assignment at the end.
  if (install.status != "enabled") {
    r = recommend("review_install_state", fmt::format("安装状态为 {}，不能直接协调", install.status));
  } else if (predecessor) {
    r = recommend("rollback_replacement",
                  fmt::format("这是替换事务中的新版本，优先回滚以恢复旧安装 {}", predecessor->install_id));
    r.rollback_transaction_id = predecessor->transaction_id;
  } else if (successor_active) {
    r = recommend("rollback_successor",
                  fmt::format("当前路径被较新的替换安装 {} 占用，优先回滚该替换事务", successor->install_id));
    r.rollback_transaction_id = successor->transaction_id;
    r.successor_install_id = successor->install_id;
  } else if (!blocking_ids.empty()) {
    std::vector<history::InstallFileInspection> inspections;
    for (const auto& f : out.files) inspections.push_back({fs::path(f.path), f.state, f.other_install_ids});
    std::vector<history::InstalledMod> others;
    for (const auto& l : live)
      if (blocking.contains(l.install->id)) others.push_back(mirror(*l.install));
    // Only the installs that share a path are handed over, in the history module's own types. A
    // failure here does not fail the inspection: its text becomes part of the review_shared_paths
    // reason.
    auto shared = history::shared_install_rollback(engine, mirror(install), inspections, others, history_hooks());
    if (shared) {
      r = recommend("rollback_install", said("inspection.shared_last_writer"));
      r.rollback_transaction_id = *shared;
      return out;  // blockingInstallIds stays empty
    }
    r = recommend("review_shared_paths",
                  fmt::format("共享路径无法直接卸载：{}。请核对关联安装 {}，从可回滚的安装开始处理",
                              shared.error().display(), joined(blocking_ids, ", ")));
  } else if (any_replaced) {
    // An uninstall would not bring the overwritten originals back, so the advice is to roll back
    // the install transaction. That needs a committed one and files that are all still as placed.
    const auto committed = TVL_TRY(committed_install_transaction(engine.db(), install.id));
    if (committed && all("owned")) {
      r = recommend("rollback_install", said("inspection.overwrote_original"));
      r.rollback_transaction_id = *committed;
    } else {
      r = recommend("review_file_state", said("inspection.original_changed"));
    }
  } else if (!out.files.empty() && all("owned")) {
    r = recommend("safe_uninstall", said("inspection.all_owned"));
  } else if (!out.files.empty() && all("missing")) {
    // Being gone from disk is not enough to drop the record; the manifest must also match the
    // install transaction. A failed proof becomes a review with its reason.
    if (auto proof = verify_missing_manifest(engine, install))
      r = recommend("forget_missing_files",
                    "安装清单中的文件均已不存在，没有需要恢复的原文件。若用户明确要求删除，可仅移除管理记录，无需卸载或回滚");
    else
      r = recommend("review_file_state", "文件均已缺失，但不能安全移除记录：" + proof.error().display());
  } else if (any("modified")) {
    // Modified outranks missing, and missing outranks unreadable: one file of each kind gives
    // inspection.some_modified.
    r = recommend("review_file_state", said("inspection.some_modified"));
  } else if (any("missing")) {
    r = recommend("review_file_state", said("inspection.some_missing"));
  } else {
    r = recommend("review_file_state", said("inspection.some_unreadable"));
  }
  r.blocking_install_ids = blocking_ids;
  return out;
}

// Returns the manifest sorted by path once its root and each file have passed, or refuses it whole
// at the first bad entry. The allowed roots are the game's own folder and the user roots
// registered for that game.
Result<std::map<fs::path, InstalledFile>> checked_manifest(const transaction::FileEngine& engine,
                                                           const InstalledMod& install) {
  const auto game = TVL_TRY(games::get_game(engine.db(), install.game_id));
  const auto user_roots = TVL_TRY(game_roots::registered_user_roots(engine.db(), install.game_id));
  std::vector<fs::path> game_roots;
  for (const auto& [_, path] : user_roots) game_roots.push_back(path);
  game_roots.push_back(game.root_path);
  const auto& layout = engine.paths();

  const AppError bad_root = conflict("安装清单的根目录不在该游戏的登记范围内");
  const fs::path root(install.install_root);
  // Refuses an install root that overlaps the engine's own folders in either direction the overlap
  // test covers, before a file of the manifest is looked at.
  if (paths::overlaps(root, layout.root()) || (layout.control_root() && paths::overlaps(root, *layout.control_root())))
    return std::unexpected(bad_root);
  // A path of the manifest that resolves out of the allowed folders passes
  // a link on its way: refused as one, never naming where the link leads.
  const auto guard = [&](const fs::path& path, const AppError& refusal) -> Result<fs::path> {
    auto guarded = layout.guard_file_path(path, game_roots, false);
    if (!guarded && guarded.error().is(error::Kind::PathEscape)) return std::unexpected(refusal);
    return guarded;
  };
  const auto guarded_root = TVL_TRY(guard(root, bad_root));
  if (guarded_root != root) return std::unexpected(bad_root);
  if (std::none_of(game_roots.begin(), game_roots.end(), [&](const fs::path& r) { return paths::starts_with(root, r); }))
    return std::unexpected(bad_root);

  const AppError bad_file = conflict("安装清单含链接、重复路径或超出安装根的文件");
  std::set<std::string> keys;
  std::map<fs::path, InstalledFile> out;
  for (const auto& file : install.files) {
    const fs::path path(file.path);
    // With the root game/mods, the file game/mods/a.pak passes, while game/mods itself and
    // game/other/a.pak are refused.
    if (paths::same_path(path, root) || !paths::starts_with(path, root)) return std::unexpected(bad_file);
    const auto guarded = TVL_TRY(guard(path, bad_file));
    // insert reports false for a key already seen, which catches two entries whose paths differ as
    // text but share one key; the map below, ordered by path, would keep both.
    if (guarded != path || !keys.insert(path_key(path)).second) return std::unexpected(bad_file);
    out.emplace(path, file);
  }
  return out;
}

// Yields the files an uninstall may take away, each with the fingerprint it must have. The paths
// are vetted before ownership is asked, and the install itself is excluded from that search, as it
// would otherwise conflict with its own files.
Result<ExclusiveSources> uninstall_sources(const transaction::FileEngine& engine, const InstalledMod& install) {
  if (install.status != "enabled" || install.files.empty())
    return std::unexpected(conflict("安装状态已变化或清单为空，不能直接卸载"));
  // `before` means the install overwrote a file. Removing the new one would leave that original
  // lost, so such an install is sent to a rollback.
  if (std::any_of(install.files.begin(), install.files.end(), [](const auto& f) { return f.before.has_value(); }))
    return std::unexpected(conflict("此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件")
                               .keyed("install.uninstall_replaced_files", {}));
  const auto manifest = TVL_TRY(checked_manifest(engine, install));
  KeySet claimed;
  for (const auto& [path, _] : manifest) claimed.insert(path_key(path));
  TVL_TRY(replacement::verify_ownership(engine, claimed, {install.id, std::nullopt}, std::nullopt));
  ExclusiveSources out;
  for (const auto& [path, file] : manifest) out.emplace(path, expected_of(file));
  return out;
}

// Proves from the records alone that dropping the install loses nothing: one committed install
// transaction, no change in flight, and a plan that only added the listed files. It does not look
// for the files on disk; inspect_install calls it once they are all missing.
Result<void> verify_missing_manifest(const transaction::FileEngine& engine, const InstalledMod& install) {
  auto sources = TVL_TRY(uninstall_sources(engine, install));
  std::optional<std::string> txn;
  {
    auto conn = engine.db().conn();
    // With one row per group, max() simply returns that row's value. No install transaction or two
    // of them, another status or another game give no row, so the check below refuses them alike.
    txn = TVL_TRY(conn->query_optional<std::string>(
        "SELECT max(it.transaction_id) FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id"
        " WHERE it.install_id=?1 AND it.action='install' GROUP BY it.install_id"
        " HAVING count(*)=1 AND max(ft.status)='committed' AND max(ft.game_id)=?2",
        install.id, install.game_id));
    if (!txn) return std::unexpected(conflict("无法核对此游戏唯一的已提交安装事务"));
    // The first half looks at file transactions of all games, not just this one; the second finds
    // a committed uninstall, whose files may still return from the trash.
    const bool busy = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))"
        " OR EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id"
        " WHERE it.install_id=?1 AND it.action='uninstall' AND ft.status='committed')",
        install.id));
    if (busy) return std::unexpected(conflict("请先核对文件事务及回收站恢复记录"));
  }
  const auto plan = TVL_TRY(engine.get_plan(*txn));
  const AppError mismatch = conflict("原安装事务与独占新增文件清单不符");
  if (plan.id != *txn) return std::unexpected(mismatch);
  for (const auto& entry : plan.entries) {
    if (entry.operation.op != transaction::Op::Copy || entry.before || !entry.source) return std::unexpected(mismatch);
    auto it = sources.find(entry.operation.dst);
    if (it == sources.end() || !(*entry.source == it->second)) return std::unexpected(mismatch);
    // Each match is struck off, so a second copy to the same path finds nothing and is refused.
    // With files a and b recorded but only a in the plan, b is left over and the test after the
    // loop refuses.
    sources.erase(it);
  }
  if (!sources.empty()) return std::unexpected(mismatch);
  return {};
}

Result<mod_management::InstallVerdict> inspection_verdict(const transaction::FileEngine& engine,
                                                          std::string_view install_id) {
  auto inspection = TVL_TRY(inspect_install(engine, install_id));
  return mod_management::InstallVerdict{std::move(inspection.game_id),
                                        std::move(inspection.reconciliation.recommended_action),
                                        std::move(inspection.reconciliation.reasons)};
}

// Lends the history module this file's manifest check and key function as callbacks. The lambdas
// capture nothing, so the hooks stay valid after this function returns.
history::Hooks history_hooks() {
  history::Hooks hooks;
  hooks.checked_manifest = [](const transaction::FileEngine& engine,
                              const history::InstalledMod& mirrored) -> Result<std::map<fs::path, history::InstalledFile>> {
    // The install is read again by its id because the mirrored form has no install root, which
    // checked_manifest needs.
    const auto install = TVL_TRY(get_install(engine.db(), mirrored.id));
    const auto manifest = TVL_TRY(checked_manifest(engine, install));
    std::map<fs::path, history::InstalledFile> out;
    for (const auto& [path, f] : manifest) out.emplace(path, history::InstalledFile{path, f.sha256, f.size, f.before});
    return out;
  };
  // Both modules must build keys the same way, or a shared path would not be recognised as shared.
  hooks.path_key = [](const fs::path& path) { return path_key(path); };
  return hooks;
}

}  // namespace tvl::install
