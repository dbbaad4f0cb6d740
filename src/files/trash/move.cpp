// Moving paths into the trash: the request record, the engine participant,
// source resolution, item drafts, recording, the planner and the apply-time
// check of plans that move paths into the trash.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/paths/paths.h"
#include "files/trash/trash.h"
#include "files/trash/trash_impl.h"
#include "platform/runtime/shared_work.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/write_lock.h"

namespace tvl::trash {

using transaction::FileEngine;
using transaction::FileOp;
using transaction::FilePlan;

// ---- records -------------------------------------------------------------------

Result<void> json_read(json::Node in, TrashRequest& out) {
  out = TrashRequest{};
  json::ObjectReader r(in, "TrashRequest", json::Unknown::Ignore);
  r.required("paths", out.paths).optional("game_id", out.game_id).optional("reason", out.reason);
  return r.finish();
}

void json_write(json::Writer& w, const TrashRequest& r) {
  w.begin_object().field("paths", r.paths).field("game_id", r.game_id).field("reason", r.reason).end_object();
}

// ---- the engine participant ------------------------------------------------------------

namespace {

// The ownership checks need the install tables' view, which the install
// subsystem provides through `checks`.
class TrashParticipant final : public transaction::Participant {
 public:
  explicit TrashParticipant(OwnershipChecks checks) : checks_(std::move(checks)) {}

  Result<void> check_apply(const FileEngine& engine, const FilePlan& plan, transaction::PlanKind) const override {
    TVL_TRY(validate_apply(engine, plan, checks_));
    return validate_restore_apply(engine, plan, checks_);
  }

 private:
  const OwnershipChecks checks_;
};

}  // namespace

std::shared_ptr<const transaction::Participant> make_participant(OwnershipChecks checks) {
  return std::make_shared<const TrashParticipant>(std::move(checks));
}

// ---- helpers shared with the listing side ---------------------------------------------

namespace detail {

bool inside(const fs::path& path, const fs::path& dir) { return paths::starts_with(path, dir); }

AppError mods_refusal(const fs::path& path) {
  return AppError::denied(fmt::format("不能通过通用回收站移走 Mods 库目录或库文件：{}", paths::display_path(path)));
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace detail

// ---- resolution ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kInstallOwnMoves =
    "SELECT EXISTS(SELECT 1 FROM install_transactions t WHERE t.transaction_id=?1 AND (\n"
    "                t.action='uninstall' OR (t.action='install' AND EXISTS(\n"
    "                    SELECT 1 FROM install_replacements r WHERE r.transaction_id=t.transaction_id\n"
    "                    AND r.replacement_install_id=t.install_id))))";

constexpr std::string_view kInsertItem =
    "INSERT INTO trash_items (id,original_path,trash_path,size,is_dir,game_id,transaction_id,label,reason,created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

// The data folder or an ancestor, a registered root or an ancestor, the
// manager's own parking and trash areas, and the database files: moving any
// of them would take the manager's state (or a whole game) with it.
// `real_roots` holds what resolving each root gave (none where it failed),
// resolved once for all the paths of a request.
bool manager_internal(const storage::AppPaths& layout, std::span<const fs::path> roots,
                      std::span<const std::optional<fs::path>> real_roots, const fs::path& path) {
  const fs::path& data = layout.root();
  if (paths::starts_with(data, path)) return true;
  for (const auto& root : roots)
    if (paths::starts_with(root, path)) return true;
  for (const auto& canonical : real_roots)
    if (canonical && paths::starts_with(*canonical, path)) return true;
  if (detail::inside(path, layout.backups()) || detail::inside(path, layout.trash())) return true;
  for (std::string_view name : {"manager.db", "manager.db-wal", "manager.db-shm"})
    if (paths::same_path(path, data / name)) return true;
  return false;
}

// A folder of one request's paths, proven once by the full path guard to be
// its own resolution inside the allowed roots and then held open: a plain
// name inside it is judged through the descriptor (one fstatat, no link
// followed), which is what the guard and the link check of that path would
// read from "/" again. A folder the guard does not pass as itself, or one
// past the few held, holds nothing, and its paths take the full guard one
// by one, whose refusal is the one reported.
class RequestFolders {
 public:
  RequestFolders(const storage::AppPaths& layout, std::span<const fs::path> roots) : layout_(layout), roots_(roots) {}

  // The held folder, or -1.
  int held(const std::string& folder) {
    if (folder == last_) return last_fd_;
    auto found = folders_.find(folder);
    if (found == folders_.end()) {
      if (folders_.size() >= kHeld) return -1;
      std::optional<safe_fs::Fd> fd;
      auto guarded = layout_.guard_file_path(fs::path(folder), roots_, false);
      if (guarded && guarded->native() == folder) {
        if (auto opened = safe_fs::platform::directory(fs::path(folder), safe_fs::OnMissing::Fail))
          fd = std::move(*opened);
      }
      found = folders_.emplace(folder, std::move(fd)).first;
    }
    last_ = folder;
    last_fd_ = found->second ? found->second->get() : -1;
    return last_fd_;
  }

 private:
  static constexpr std::size_t kHeld = 64;
  const storage::AppPaths& layout_;
  std::span<const fs::path> roots_;
  std::map<std::string, std::optional<safe_fs::Fd>> folders_;
  std::string last_;
  int last_fd_ = -1;
};

AppError unreadable(int err, const fs::path& path) {
  return AppError::io_errno(
      err, error::op("lstat", path),
      fmt::format("{}: {}", std::error_code(err, std::system_category()).message(), paths::display_path(path)));
}

// resolve_sources; with `read`, also the fingerprint of each regular file
// judged through its held folder, read through the same descriptor (none
// for the others, which the plan reads itself).
Result<std::vector<fs::path>> resolve_read(const FileEngine& engine, std::span<const std::string> inputs,
                                           std::vector<std::optional<transaction::Fingerprint>>* read) {
  const auto roots = TVL_TRY(engine.roots());
  auto retained = TVL_TRY(engine.retention_check());
  const auto& layout = engine.paths();
  std::vector<std::optional<fs::path>> real_roots;
  real_roots.reserve(roots.size());
  for (const auto& root : roots) {
    auto canonical = paths::canonicalize_lenient(root);
    real_roots.push_back(canonical ? std::optional<fs::path>(std::move(*canonical)) : std::nullopt);
  }
  RequestFolders folders(layout, roots);
  std::vector<fs::path> out;
  out.reserve(inputs.size());
  if (read) read->assign(inputs.size(), std::nullopt);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path path(inputs[i]);
    const std::string& text = path.native();
    struct stat st {};
    int dir = -1;
    std::string name;
    if (paths::is_plain_absolute(text)) {
      const std::size_t cut = text.rfind('/');
      if (cut > 0) {
        dir = folders.held(text.substr(0, cut));
        name = text.substr(cut + 1);
      }
    }
    fs::path canonical;
    if (dir >= 0) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(unreadable(errno, path));
      if (S_ISLNK(st.st_mode)) return fail(AppError::denied("不能移动符号链接"));
      // A plain name that is no link, in a folder that is its own
      // resolution: the path resolves to itself, and only the name rules
      // of the guard are left to ask.
      TVL_TRY(layout.refuse_credential_places(path));
      canonical = path;
    } else {
      if (::lstat(path.c_str(), &st) != 0) return fail(unreadable(errno, path));
      // A link would move the link and leave the user believing the target
      // went to the trash; the canonical target is never guessed for them.
      if (S_ISLNK(st.st_mode)) return fail(AppError::denied("不能移动符号链接"));
      canonical = TVL_TRY(layout.guard_file_path(path, roots, false));
    }
    if (TVL_TRY(retained.holds(canonical))) return fail(AppError::denied("不能移走事务保留目录"));
    if (manager_internal(layout, roots, real_roots, canonical))
      return fail(AppError::denied("不能移动管理器内部数据或已登记的根目录"));
    if (read && dir >= 0 && S_ISREG(st.st_mode)) {
      // What fails here is left to the plan's own reading, and its error.
      struct stat opened {};
      if (auto fd = safe_fs::platform::open_regular_seen(dir, name, canonical, st, &opened)) {
        if (auto hex = util::sha256_reader(fd->get()))
          (*read)[i] = transaction::Fingerprint{"file", static_cast<std::uint64_t>(opened.st_size), std::move(*hex)};
      }
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace

Result<std::vector<fs::path>> resolve_sources(const FileEngine& engine, std::span<const std::string> inputs) {
  return resolve_read(engine, inputs, nullptr);
}

namespace {

// The draft of the item that moves `source` away, its size and kind still
// unknown.
TrashDraft unsized_draft(const storage::AppPaths& paths, const env::Env& env, const TrashRequest& request,
                         const fs::path& source) {
  TrashItem item;
  item.id = util::new_id("trash");
  const fs::path payload = paths.trash_entry(item.id) / "payload";
  item.original_path = paths::display_path(source);
  item.trash_path = paths::display_path(payload);
  item.game_id = request.game_id;
  item.label = paths::display_path(source.filename());
  item.reason = request.reason;
  item.created_at = util::timestamp(env);
  return TrashDraft{FileOp::move(source, payload), std::move(item)};
}

void take_size(TrashItem& item, const transaction::Fingerprint& fingerprint) {
  item.size = fingerprint.size;
  item.is_dir = fingerprint.kind == "dir";
}

}  // namespace

Result<std::vector<TrashDraft>> draft_trash(const storage::AppPaths& paths, const env::Env& env,
                                            const TrashRequest& request, std::span<const fs::path> sources) {
  if (sources.size() != request.paths.size())
    return fail(AppError::invalid("trash sources do not match the requested paths"));
  std::vector<TrashDraft> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path& source = sources[i];
    const auto fingerprint = TVL_TRY(transaction::fingerprint_checked(source));
    if (!fingerprint) return fail(AppError::not_found(request.paths[i]));
    out.push_back(unsized_draft(paths, env, request, source));
    take_size(out.back().item, *fingerprint);
  }
  return out;
}

Result<std::vector<TrashDraft>> prepare_trash(const FileEngine& engine, const TrashRequest& request) {
  const auto sources = TVL_TRY(resolve_sources(engine, request.paths));
  return draft_trash(engine.paths(), engine.env(), request, sources);
}

void discard_trash_entries(const storage::AppPaths& paths, std::span<const TrashDraft> drafts) {
  for (const auto& draft : drafts) {
    const fs::path entry = paths.trash_entry(draft.item.id);
    std::error_code ignored;
    fs::remove(entry / "manifest.json", ignored);
    fs::remove(entry, ignored);
  }
}

namespace {

// From this many items their manifests are written on a few helper threads
// while the calling thread inserts the rows: each is a folder and a file of
// its own, and the rows need nothing of them.
constexpr std::size_t kSharedManifests = 256;
constexpr std::size_t kManifestRun = 32;
constexpr std::size_t kManifestThreads = 4;

// The item's folder made inside the open trash folder, and its manifest
// written there atomically, without a flush of its own. The folder is the
// item's own and new, so the manifest is written whole under a fixed
// temporary name (made exclusively, no link followed) and renamed to its
// name without replacing anything: nothing can be there to keep.
Result<void> write_manifest(const storage::AppPaths& layout, int trash, const TrashItem& item) {
  static const std::string temporary = ".manifest.json.new";
  const std::string manifest = TVL_TRY(transaction::to_pretty_json(item));
  const fs::path entry = layout.trash_entry(item.id);
  const auto folder = TVL_TRY(safe_fs::platform::open_dir_at(trash, entry.filename().native(), safe_fs::OnMissing::Create));
  {
    const auto file = TVL_TRY(safe_fs::platform::create_new_at(folder.get(), temporary));
    TVL_TRY(util::write_all(file.get(), manifest));
  }
  if (::renameat2(folder.get(), temporary.c_str(), folder.get(), "manifest.json", RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(entry / "manifest.json"))));
    return fail(AppError::io_errno(err, error::op("renameat2", entry / "manifest.json")));
  }
  return {};
}

}  // namespace

Result<void> record_prepared(const FileEngine& engine, db::Connection& conn, const std::string& transaction_id,
                             std::span<TrashDraft> drafts) {
  // Each manifest is written without a flush of its own; one flush of the
  // trash's file system makes them all durable before the caller commits
  // the rows, so a crash before it leaves rows of none of them. The trash
  // folder is opened once (made when missing, no link followed) and each
  // item's folder is made inside it. The first failing item, in order, is
  // the error reported, whether its manifest or its row failed.
  if (drafts.empty()) return {};
  const auto& layout = engine.paths();
  const fs::path trash = layout.trash();
  for (auto& draft : drafts) {
    if (layout.trash_entry(draft.item.id).parent_path() != trash)
      return fail(AppError::invalid("trash item id names no folder of the trash"));
    draft.item.transaction_id = transaction_id;
  }
  const auto held = TVL_TRY(safe_fs::platform::directory(trash, safe_fs::OnMissing::Create));

  std::vector<std::optional<Result<void>>> written(drafts.size());
  std::atomic<std::size_t> next{0};
  const auto write_some = [&] {
    for (std::size_t run; (run = next.fetch_add(kManifestRun)) < drafts.size();)
      for (std::size_t i = run; i < std::min(drafts.size(), run + kManifestRun); ++i)
        written[i].emplace(write_manifest(layout, held.get(), drafts[i].item));
  };
  // The rows, in order, while the helpers write; the first failure stops them.
  std::size_t inserted = 0;
  const auto insert_rows = [&]() -> Result<void> {
    auto insert = TVL_TRY(conn.prepare(kInsertItem));
    for (const auto& draft : drafts) {
      const TrashItem& item = draft.item;
      insert.reset();
      TVL_TRY(insert.bind_all(item.id, item.original_path, item.trash_path, item.size, item.is_dir, item.game_id,
                              item.transaction_id, item.label, item.reason, item.created_at));
      TVL_TRY(insert.run());
      ++inserted;
    }
    return {};
  };
  Result<void> rows;
  const std::size_t helpers =
      drafts.size() >= kSharedManifests ? std::min(runtime::hardware_threads(), kManifestThreads) : 0;
  runtime::run_shared_after(helpers, [&] { rows = insert_rows(); }, write_some);
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (!*written[i]) return fail(std::move(*written[i]).error());
    if (i == inserted) return fail(rows.error());
  }
  const fs::path flushed[] = {trash};
  return util::sync_volumes(flushed);
}

Result<FilePlan> plan_trash(const FileEngine& engine, const TrashRequest& request, const OwnershipChecks& checks) {
  auto guard = transaction::write_lock();
  // The sources are read here, through the folders their checks hold, and
  // the plan carries what was read instead of reading them again.
  std::vector<std::optional<transaction::Fingerprint>> read;
  const auto sources = TVL_TRY(resolve_read(engine, request.paths, &read));
  if (!request.paths.empty()) {
    const fs::path mods = engine.paths().mods();
    // The library has its own removal flow that keeps its catalog in step;
    // the generic trash would leave entries pointing at nothing.
    for (const auto& source : sources)
      if (paths::overlaps(source, mods)) return fail(detail::mods_refusal(source));
    if (checks.verify_unowned_paths) TVL_TRY(checks.verify_unowned_paths(engine, sources));
  }
  // The plan's fingerprint of each source (read above, or by the plan
  // itself) gives the item its size and kind: the sources are read once,
  // not once for the drafts and again for the plan.
  if (sources.size() != request.paths.size())
    return fail(AppError::invalid("trash sources do not match the requested paths"));
  std::vector<TrashDraft> drafts;
  drafts.reserve(sources.size());
  for (const auto& source : sources) drafts.push_back(unsized_draft(engine.paths(), engine.env(), request, source));
  std::vector<FileOp> ops;
  ops.reserve(drafts.size());
  for (const auto& d : drafts) ops.push_back(d.op);
  const auto summary = error::NativeMessage::make("plan.move_to_trash");
  auto built = engine.build_plan_with_sources(ops, summary.message, transaction::PathRules::Internal, nullptr, read);
  if (!built) {
    // A source gone since it was resolved is named as the request named it.
    TVL_TRY(draft_trash(engine.paths(), engine.env(), request, sources));
    return fail(built.error());
  }
  FilePlan plan = std::move(*built);
  plan.summary_message = summary;
  if (plan.entries.size() != drafts.size()) return fail(AppError::invalid("trash plan does not match its items"));
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto& source = plan.entries[i].source;
    if (!source) return fail(AppError::not_found(request.paths[i]));
    take_size(drafts[i].item, *source);
  }

  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(FileEngine::persist_plan_kind(*conn, plan, transaction::PlanKind::Internal));
  TVL_TRY(record_prepared(engine, *conn, plan.id, drafts));
  TVL_TRY(tx.commit());
  return plan;
}

Result<void> validate_apply(const FileEngine& engine, const FilePlan& plan, const OwnershipChecks& checks) {
  const auto& layout = engine.paths();
  const fs::path trash = layout.trash();
  std::vector<fs::path> sources;
  for (const auto& e : plan.entries)
    if (e.operation.op == transaction::Op::Move && detail::inside(e.operation.dst, trash))
      sources.push_back(e.operation.src);
  if (sources.empty()) return {};

  bool install_owned = false;
  {
    auto conn = engine.db().conn();
    install_owned = TVL_TRY(conn->query_row<bool>(kInstallOwnMoves, plan.id));
  }
  // Uninstalls and replacements move an install's own files, including
  // those it placed in the library; their planners did the ownership work.
  if (install_owned) return {};

  const fs::path mods = layout.mods();
  for (const auto& source : sources)
    if (paths::overlaps(source, mods)) return fail(detail::mods_refusal(source));
  if (checks.verify_unowned_paths) TVL_TRY(checks.verify_unowned_paths(engine, sources));
  return {};
}

}  // namespace tvl::trash
