// FileEngine: the path guard, plan building, plan storage and approval,
// retention locations, journal preparation and the fixed row queries.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "platform/env/env.h"
#include "platform/runtime/shared_work.h"
#include "platform/runtime/sync.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/guard_memo.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "files/transaction/write_lock.h"
#include "files/transaction/transaction_impl.h"
#include "platform/util/util.h"

namespace tvl::transaction {

namespace {

constexpr std::string_view kInterruptedCount =
    "SELECT count(*) FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed')";
constexpr std::string_view kPlanLookup =
    "SELECT plan_json FROM file_transactions WHERE id=?1 AND (kind != ?2 OR ?3)";

// The plan last stored with many entries, as it was built, beside the text
// stored for it. Reading a plan back (to apply it, mostly right after its
// review) parses its stored text; when that text is byte for byte the one
// kept here, the plan built from it is handed out instead of parsing a large
// text again. Any other text (a plan stored since, a row rewritten, as a
// review requirement does) is parsed as always: the stored plan stays what
// counts, and is what the reviewed answer showed (the same writer made it).
// Smaller plans parse faster than they are copied here.
constexpr std::size_t kKeptPlanEntries = 256;

class KeptPlan {
 public:
  void keep(const FilePlan& plan, std::string_view text) {
    if (plan.entries.size() < kKeptPlanEntries) return;
    auto copy = std::make_shared<Kept>(Kept{plan, std::string(text)});
    FileEngine::SourceReadings gone;
    std::lock_guard lock(mutex_);
    kept_ = std::move(copy);
    gone = std::move(readings_);
  }

  // Readings of the kept plan's sources, one per entry.
  void hold(const std::string& id, FileEngine::SourceReadings readings) {
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->plan.id == id && readings->size() == kept_->plan.entries.size()) readings_.swap(readings);
  }

  // The plan kept for `id`, when `text` is the one stored with it; with
  // `readings`, also those held beside it.
  std::optional<FilePlan> find(const std::string& id, std::string_view text,
                               FileEngine::SourceReadings* readings = nullptr) const {
    std::shared_ptr<const Kept> kept;
    FileEngine::SourceReadings held;
    {
      std::lock_guard lock(mutex_);
      kept = kept_;
      held = readings_;
    }
    if (!kept || kept->plan.id != id || kept->text != text) return std::nullopt;
    if (readings) *readings = std::move(held);
    return kept->plan;
  }

  // find, for the apply that reads the plan for the last time: the kept
  // plan leaves the slot and is handed over whole rather than copied (and
  // the copy freed again) where no reader still holds it.
  std::optional<FilePlan> take(const std::string& id, std::string_view text, FileEngine::SourceReadings* readings) {
    std::shared_ptr<Kept> kept;
    FileEngine::SourceReadings held;
    {
      std::lock_guard lock(mutex_);
      if (!kept_ || kept_->plan.id != id || kept_->text != text) return std::nullopt;
      kept = std::move(kept_);
      held = std::move(readings_);
    }
    if (readings) *readings = std::move(held);
    // Out of the slot, no reader can take it up again: one that took it
    // before holds a count of its own, and is then given a copy.
    if (kept.use_count() == 1) return std::move(kept->plan);
    return kept->plan;
  }

  // Lets the plan go once it is applied: it is not read back again.
  void forget(const std::string& id) {
    std::shared_ptr<const Kept> gone;
    FileEngine::SourceReadings readings;
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->plan.id == id) {
      gone = std::move(kept_);
      readings = std::move(readings_);
    }
  }

 private:
  struct Kept {
    FilePlan plan;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::shared_ptr<Kept> kept_;
  FileEngine::SourceReadings readings_;
};

KeptPlan& kept_plan() {
  static KeptPlan kept;
  return kept;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `a` and `b` name two entries of one folder as spelled: the same
// text up to a last separator, each with a name after it (so that their
// parent_path() is the same).
bool same_folder(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t cut = x.rfind('/');
  return cut != std::string::npos && cut + 1 < x.size() && y.size() > cut + 1 && y.rfind('/') == cut &&
         std::string_view(x).substr(0, cut) == std::string_view(y).substr(0, cut);
}

// `base` / `names`... as one path: built as one text and split into its
// components once, where each `/` would split a new path again. The names
// are single plain components.
fs::path joined(const fs::path& base, std::initializer_list<std::string_view> names) {
  std::string text = base.native();
  for (const std::string_view name : names) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
  }
  return fs::path(std::move(text));
}

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// What ::stat (links followed) said of each path asked, kept for one
// pass over a plan: its entries mostly share their folders, and each
// would otherwise ask for the same folders again. Used only within one
// call, before anything of the plan is changed.
class StatMemo {
 public:
  // The stat of `path`, or none when it failed.
  const std::optional<struct stat>& of(const fs::path& path) { return of(std::string_view(path.native())); }
  // The same for a path's text, which a path already asked for is not
  // copied for.
  const std::optional<struct stat>& of(std::string_view path) {
    auto it = seen_.find(path);
    if (it != seen_.end()) return it->second;
    std::string text(path);
    struct stat st {};
    std::optional<struct stat> got;
    if (::stat(text.c_str(), &st) == 0) got = st;
    return seen_.emplace(std::move(text), got).first->second;
  }

 private:
  std::unordered_map<std::string, std::optional<struct stat>, detail::TextHash, std::equal_to<>> seen_;
};

// Paths of a plan, asked whether a path overlaps one of them as
// has_path_overlap decides it. Plan paths are mostly plain absolute texts
// (no empty, "." or ".." component, no trailing separator), for which a
// path's ancestors are its prefixes that end before a separator: those are
// kept as texts, each path with the ancestors ("folders") not yet noted,
// and looked up by hash, without splitting every path into components. A
// path overlaps when it is one of them, when it is a folder of one (one
// lies below it), or when one of its own ancestors is one; those are looked
// at from the top down only while they are folders of some path, since
// below a prefix that is none no path can lie. Once any other path is met,
// the questions go to the component-wise set.
class OverlapSet {
 public:
  void insert(const fs::path& path) {
    if (components_) {
      components_->insert(path);
    } else if (paths::is_plain_absolute(path.native())) {
      const std::string_view text(path.native());
      texts_.insert(path.native());
      // From the nearest ancestor up, until one is noted (then all above it are).
      for (std::size_t cut = text.rfind('/'); cut != std::string_view::npos && cut > 0; cut = text.rfind('/', cut - 1)) {
        const std::string_view up = text.substr(0, cut);
        if (folders_.contains(up)) break;
        folders_.emplace(up);
      }
    } else {
      split();
      components_->insert(path);
    }
  }

  bool overlaps(const fs::path& path) {
    const std::string& s = path.native();
    if (!components_ && !paths::is_plain_absolute(s)) split();
    if (components_) return has_path_overlap(*components_, path);
    const std::string_view text(s);
    if (texts_.contains(text) || folders_.contains(text)) return true;
    for (std::size_t cut = text.find('/', 1); cut != std::string_view::npos; cut = text.find('/', cut + 1)) {
      const std::string_view up = text.substr(0, cut);
      if (texts_.contains(up)) return true;
      if (!folders_.contains(up)) return false;
    }
    return false;
  }

 private:
  using Texts = detail::TextSet;

  // Until the first path that is not plain, the texts are all the paths.
  void split() {
    components_.emplace();
    for (const auto& text : texts_) components_->insert(fs::path(text));
    texts_.clear();
    folders_.clear();
  }

  Texts texts_;
  Texts folders_;
  std::optional<PathSet> components_;
};

// The nearest existing directory at or above `path` (links followed, as a
// plain is-directory test does).
std::optional<std::pair<fs::path, dev_t>> existing_directory_at_or_above(const fs::path& path, StatMemo& stats) {
  for (fs::path p = path;; p = p.parent_path()) {
    const auto& st = stats.of(p);
    if (st && S_ISDIR(st->st_mode)) return std::make_pair(p, st->st_dev);
    if (p.empty() || p == p.parent_path()) return std::nullopt;
  }
}

// The nearest existing directory at or above each folder a plan's paths
// lie in, and its volume, kept by the folder's text: a plan's paths mostly
// share their folders, and a plain absolute folder's ancestors are the
// prefixes of its text, looked at without making a path of each. Folders
// the caller found missing already (a plan's builder, under the write lock)
// are not asked again.
class FolderVolumes {
 public:
  explicit FolderVolumes(const detail::TextSet* missing = nullptr) : missing_(missing) {}

  // As existing_directory_at_or_above(path.parent_path()), the directory
  // as its text.
  const std::optional<std::pair<std::string, dev_t>>& of_parent(const fs::path& path) {
    const std::string& text = path.native();
    if (!paths::is_plain_absolute(text) || text.size() < 2) {
      auto found = existing_directory_at_or_above(path.parent_path(), stats_);
      other_ = found ? std::optional(std::make_pair(found->first.native(), found->second)) : std::nullopt;
      return other_;
    }
    return of_folder(up_of(text));
  }

 private:
  static std::string_view up_of(std::string_view text) {
    const std::size_t cut = text.rfind('/');
    return cut == 0 ? text.substr(0, 1) : text.substr(0, cut);
  }

  const std::optional<std::pair<std::string, dev_t>>& of_folder(std::string_view folder) {
    if (auto it = seen_.find(folder); it != seen_.end()) return it->second;
    std::optional<std::pair<std::string, dev_t>> found;
    std::string text(folder);
    struct stat st {};
    if ((!missing_ || !missing_->contains(text)) && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.emplace(text, st.st_dev);
    else if (folder != "/")
      found = of_folder(up_of(folder));
    return seen_.emplace(std::move(text), std::move(found)).first->second;
  }

  const detail::TextSet* missing_;
  std::map<std::string, std::optional<std::pair<std::string, dev_t>>, std::less<>> seen_;
  StatMemo stats_;
  std::optional<std::pair<std::string, dev_t>> other_;
};

// Where a registered root keeps the parked objects of `path`: the root
// itself, unless the path's folder is another volume mounted below the root.
// A rename cannot cross volumes, so the objects are parked on that volume,
// in its topmost folder below the root.
fs::path retention_base(const fs::path& root, const fs::path& path, StatMemo& stats) {
  const auto near = existing_directory_at_or_above(path.parent_path(), stats);
  if (!near || !paths::starts_with(near->first, root)) return root;
  const auto& rs = stats.of(root);
  if (!rs || rs->st_dev == near->second) return root;
  fs::path base = near->first;
  while (!paths::same_path(base, root)) {
    const fs::path up = base.parent_path();
    const auto& st = stats.of(up);
    if (!st || st->st_dev != near->second) break;
    base = up;
  }
  return base;
}

// The managed root `path` lies in: the deepest, the later of equally deep
// ones; none when it lies in none. `depths` are the roots' component counts
// when the caller counted them already.
const fs::path* managing_root(std::span<const fs::path> managed, const fs::path& path,
                              std::span<const std::size_t> depths = {}) {
  const fs::path* best = nullptr;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < managed.size(); ++i) {
    const auto& root = managed[i];
    if (!paths::starts_with(path, root)) continue;
    const std::size_t depth = i < depths.size() ? depths[i] : component_count(root);
    if (!best || depth >= best_depth) {  // the later of equally deep roots wins
      best = &root;
      best_depth = depth;
    }
  }
  return best;
}

// The folder the parked objects of `path` go in, `best` being the managed
// root it lies in (managing_root): the transaction's own folder there. It
// depends on the path's folder alone (and on the stats kept), never on its
// name.
Result<fs::path> retention_folder_in(const storage::AppPaths& layout, const fs::path* best,
                                     bool local_agent_authority, const fs::path& path,
                                     std::string_view transaction_id, StatMemo& stats) {
  if (best) {
    if (paths::same_path(*best, layout.root())) return joined(layout.backups(), {transaction_id});
    return joined(retention_base(*best, path, stats), {".tvl-retained", transaction_id});
  }
  if (!local_agent_authority) return fail(AppError::path_escape(paths::display_path(path)));
  auto ancestor = existing_directory_at_or_above(path.parent_path(), stats);
  if (!ancestor) return fail(AppError::invalid("外部路径没有可用的父目录"));
  return joined(ancestor->first, {".tvl-retained", transaction_id});
}

// FileEngine::retention_location with the managed roots (the data folder
// and the registered roots) read and the folders' stats kept by the caller.
Result<fs::path> retention_location_in(const storage::AppPaths& layout, std::span<const fs::path> managed,
                                       bool local_agent_authority, const fs::path& path,
                                       std::string_view transaction_id, std::string_view name, StatMemo& stats) {
  const fs::path* best = managing_root(managed, path);
  return joined(TVL_TRY(retention_folder_in(layout, best, local_agent_authority, path, transaction_id, stats)),
                {name});
}

}  // namespace

namespace detail {

namespace {

// A stored text that names no status or kind is a damaged row, reported in
// the words the database layer uses for a column it cannot read.
AppError unreadable_column(std::string_view what, std::string_view text) {
  return AppError::db(error::SqliteError{0, 0, fmt::format("Invalid column value: unknown {} `{}`", what, text)});
}

// A plan's source that is not there: its path as the text the agent and
// the log read, told in words in the window.
AppError gone_source(const fs::path& source) {
  const std::string shown = paths::display_path(source);
  return AppError::not_found(shown).keyed("io.path_missing", {{"path", shown}});
}

}  // namespace

Result<TransactionStatus> stored_status(std::string_view text) {
  if (auto status = transaction_status_from_text(text)) return *status;
  return fail(unreadable_column("transaction status", text));
}

Result<PlanKind> stored_kind(std::string_view text) {
  if (auto kind = plan_kind_from_text(text)) return *kind;
  return fail(unreadable_column("plan kind", text));
}

Result<Fingerprint> builtin_archive_source_fingerprint(const FileOp& op, const fs::path& source,
                                                       const fs::path& target) {
  TVL_TRY(archive_ops::validate_names(source));
  auto fingerprint = TVL_TRY(fingerprint_checked(source));
  if (!fingerprint) return fail(gone_source(source));
  if (op.op == Op::Compress) {
    const std::string name = lower_ascii(target.filename().native());
    if (!name.ends_with(".zip") && !name.ends_with(".7z"))
      return fail(AppError::invalid("压缩目标必须以 .zip 或 .7z 结尾"));
    if (fingerprint->kind != "dir") return fail(AppError::invalid("压缩源必须是目录"));
  } else if (fingerprint->kind != "file") {
    return fail(AppError::invalid("解压源必须是归档文件"));
  }
  return *fingerprint;
}

Result<Fingerprint> archive_source_fingerprint(const FileEngine& engine, const FileOp& op, const fs::path& source,
                                               const fs::path& target, FormatCheck format) {
  if (const ArchiveOps* ops = engine.archive_ops())
    return ops->source_fingerprint(engine.paths(), op, source, target, format);
  return builtin_archive_source_fingerprint(op, source, target);
}

}  // namespace detail

struct FileEngine::Shared {
  Shared(db::Db d, storage::AppPaths p, const env::Env& e, std::shared_ptr<const ArchiveOps> a)
      : db(std::move(d)),
        paths(std::move(p)),
        env(&e),
        archive_ops(std::move(a)),
        participants(std::make_shared<const Participants>()),
        signal(std::make_shared<runtime::Notify>()) {}
  db::Db db;
  storage::AppPaths paths;
  const env::Env* env;
  std::shared_ptr<const ArchiveOps> archive_ops;
  // Replaced whole under the mutex when a participant is added, so that a
  // caller iterating its copy never sees the list change.
  mutable std::mutex participants_mutex;
  std::shared_ptr<const Participants> participants;
  mutable std::mutex handler_mutex;
  McpChangeHandler handler;
  bool handler_set = false;
  std::shared_ptr<runtime::Notify> signal;
  // The transactions an apply or rollback of this process is running.
  std::mutex live_mutex;
  std::multiset<std::string> live;
  // Work run behind an answer (run_behind), each with whether it is done;
  // last, so that it is asked to stop and waited for before anything else
  // goes.
  std::mutex behind_mutex;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> behind;
};

void FileEngine::run_behind(std::function<void(std::stop_token)> work) const {
  const std::lock_guard lock(shared_->behind_mutex);
  std::erase_if(shared_->behind, [](const auto& b) { return b.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    shared_->behind.emplace_back(done, std::jthread([work = std::move(work), done](std::stop_token stop) {
                                   work(std::move(stop));
                                   *done = true;
                                 }));
  } catch (const std::system_error&) {
    // No thread to be had: the work is done now.
    work(std::stop_token{});
  }
}

FileEngine::LiveRun::LiveRun(std::shared_ptr<Shared> shared, std::string id)
    : shared_(std::move(shared)), id_(std::move(id)) {
  const std::lock_guard lock(shared_->live_mutex);
  shared_->live.insert(id_);
}

FileEngine::LiveRun::~LiveRun() {
  const std::lock_guard lock(shared_->live_mutex);
  shared_->live.erase(shared_->live.find(id_));
}

FileEngine::FileEngine(db::Db db, storage::AppPaths paths, const env::Env& env,
                       std::shared_ptr<const ArchiveOps> archive_ops)
    : shared_(std::make_shared<Shared>(std::move(db), std::move(paths), env, std::move(archive_ops))) {}

const db::Db& FileEngine::db() const { return shared_->db; }
const storage::AppPaths& FileEngine::paths() const { return shared_->paths; }
const env::Env& FileEngine::env() const { return *shared_->env; }
const ArchiveOps* FileEngine::archive_ops() const { return shared_->archive_ops.get(); }
const std::shared_ptr<runtime::Notify>& FileEngine::organizer_signal() const { return shared_->signal; }

FileEngine FileEngine::with_local_agent_authority(bool on) const { return FileEngine(shared_, on); }

void FileEngine::add_participant(std::shared_ptr<const Participant> participant) const {
  std::lock_guard lock(shared_->participants_mutex);
  auto next = std::make_shared<Participants>(*shared_->participants);
  next->push_back(std::move(participant));
  shared_->participants = std::move(next);
}

std::shared_ptr<const FileEngine::Participants> FileEngine::participants() const {
  std::lock_guard lock(shared_->participants_mutex);
  return shared_->participants;
}

void FileEngine::set_plugin_mcp_change_handler(McpChangeHandler handler) const {
  std::lock_guard lock(shared_->handler_mutex);
  if (shared_->handler_set) {
    std::fputs("plugin MCP change handler installed twice\n", stderr);
    std::abort();
  }
  shared_->handler = std::move(handler);
  shared_->handler_set = true;
}

FileEngine::McpChangeHandler FileEngine::plugin_mcp_change_handler() const {
  std::lock_guard lock(shared_->handler_mutex);
  return shared_->handler;
}

// ---- roots and guards --------------------------------------------------------------

Result<std::vector<fs::path>> FileEngine::roots() const {
  if (pinned_roots_) return *pinned_roots_;
  auto conn = db().conn();
  auto rows = TVL_TRY(conn->query_all<std::string>("SELECT root_path FROM games UNION SELECT path FROM game_user_roots"));
  std::vector<fs::path> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.emplace_back(std::move(r));
  return out;
}

namespace detail {

GuardedPlaces::GuardedPlaces(const storage::AppPaths& layout)
    : paths(&layout),
      downloads(layout.downloads()),
      staging(layout.staging()),
      mods(layout.mods()),
      plugins(layout.plugins()),
      skills(layout.skills()) {}

Result<void> guarded_refusals(const storage::AppPaths& paths, bool local_agent_authority, const fs::path& resolved,
                              std::span<const std::optional<fs::path>> real_roots) {
  return guarded_refusals(GuardedPlaces(paths), local_agent_authority, resolved, real_roots);
}

Result<void> guarded_refusals(const GuardedPlaces& places, bool local_agent_authority, const fs::path& resolved,
                              std::span<const std::optional<fs::path>> real_roots) {
  const storage::AppPaths& paths = *places.paths;
  const fs::path& data = paths.root();

  if (local_agent_authority && !paths::starts_with(resolved, data)) {
    const auto& control = paths.control_root();
    if (paths::starts_with(data, resolved) || (control && paths::overlaps(resolved, *control)))
      return fail(AppError::denied("不能移动或覆盖管理器存储目录及其上级目录"));
  }

  if (paths::starts_with(resolved, places.downloads) || paths::starts_with(resolved, places.staging)) {
    const std::string raw = resolved.filename().native();
    if (!raw.empty() && paths::is_utf8(raw)) {
      const std::string name = lower_ascii(raw);
      if ((name.size() >= 5 && name.ends_with(".part")) || (name.size() >= 9 && name.ends_with(".rejected")))
        return fail(AppError::denied("未完成或隔离的载荷只能通过回收站工具移走，不能部署"));
    }
  }

  // Each name of the path, read from its text: the other components ("/",
  // the empty one after a trailing separator) can never be that name.
  const std::string_view text = resolved.native();
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (utf8::ascii_iequals(text.substr(pos, end - pos), ".tvl-retained"))
      return fail(AppError::denied("不能修改事务保留目录"));
    pos = end + 1;
  }

  if (paths::starts_with(resolved, places.mods))
    return fail(AppError::denied(fmt::format("通用文件计划不能使用 Mods 库内路径：{}", paths::display_path(resolved)))
                    .keyed("files.in_mod_library", {{"path", paths::display_path(resolved)}}));

  if (paths::starts_with(resolved, data)) {
    const bool allowed = paths::strictly_inside(resolved, places.staging) ||
                         paths::strictly_inside(resolved, places.downloads) ||
                         paths::strictly_inside(resolved, places.plugins) || paths::strictly_inside(resolved, places.skills);
    if (!allowed)
      return fail(
          AppError::denied(fmt::format("管理器内部路径不可由文件工具修改: {}", paths::display_path(resolved)))
              .keyed("files.internal_path", {{"path", paths::display_path(resolved)}}));
  }

  for (const auto& canonical : real_roots)
    if (canonical && paths::starts_with(*canonical, resolved))
      return fail(AppError::denied("不能移动或覆盖已登记的游戏根目录"));
  return {};
}

Result<fs::path> guard_with_real_roots(const storage::AppPaths& paths, bool local_agent_authority,
                                       const fs::path& path, PathRules rules, std::span<const fs::path> roots,
                                       std::vector<std::optional<fs::path>>* real_roots_out) {
  std::vector<std::optional<fs::path>> real_roots;
  const fs::path resolved = TVL_TRY(paths.guard_file_path(path, roots, local_agent_authority, real_roots));
  if (rules == PathRules::Internal) return resolved;
  // The guard resolved each root already; only one it could not resolve
  // (missing, say) is resolved leniently here.
  real_roots.resize(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (real_roots[i]) continue;
    if (auto lenient = paths::canonicalize_lenient(roots[i])) real_roots[i] = std::move(*lenient);
  }
  TVL_TRY(guarded_refusals(paths, local_agent_authority, resolved, real_roots));
  if (real_roots_out) *real_roots_out = std::move(real_roots);
  return resolved;
}

Result<fs::path> stable_path_with_real_roots(const FileEngine& engine, const fs::path& path, PathRules rules,
                                             std::vector<std::optional<fs::path>>* real_roots) {
  const auto registered = TVL_TRY(engine.roots());
  auto guarded = guard_with_real_roots(engine.paths(), engine.local_agent_authority(), path, rules, registered,
                                       real_roots);
  if (!guarded) {
    // A path that is spelled inside the data folder or a registered root
    // but resolves outside them went through a link swapped in above it:
    // refused by the path the plan recorded, never by where the link leads.
    if (guarded.error().is(error::Kind::PathEscape) && paths::is_plain_absolute(path.string())) {
      bool spelled_inside = paths::starts_with(path, engine.paths().root());
      for (const auto& root : registered) spelled_inside = spelled_inside || paths::starts_with(path, root);
      if (spelled_inside) return fail(unstable_path(path));
    }
    return fail(std::move(guarded).error());
  }
  const fs::path resolved = std::move(*guarded);
  if (paths::same_path(resolved, path)) return resolved;
  return fail(unstable_path(path));
}

AppError unstable_path(const fs::path& path) {
  const std::string shown = paths::display_path(path);
  return AppError::conflict(fmt::format("计划路径的链接或父目录已改变: {}", shown))
      .keyed("transaction.unstable_path", {{"path", shown}});
}

}  // namespace detail

Result<fs::path> FileEngine::guard_with_roots(const storage::AppPaths& paths, bool local_agent_authority,
                                              const fs::path& path, PathRules rules, std::span<const fs::path> roots) {
  return detail::guard_with_real_roots(paths, local_agent_authority, path, rules, roots, nullptr);
}

Result<FileEngine> FileEngine::with_pinned_roots() const {
  FileEngine pinned = *this;
  pinned.pinned_roots_ = std::make_shared<const std::vector<fs::path>>(TVL_TRY(roots()));
  return pinned;
}

Result<fs::path> FileEngine::resolve_file_path(const fs::path& path) const {
  const auto registered = TVL_TRY(roots());
  return paths().guard_file_path(path, registered, local_agent_authority_);
}

Result<fs::path> FileEngine::stable_path(const fs::path& path, PathRules rules) const {
  return detail::stable_path_with_real_roots(*this, path, rules, nullptr);
}

Result<bool> FileEngine::has_external_paths(std::span<const PlannedEntry> entries) const {
  if (entries.empty()) return false;
  const auto registered = TVL_TRY(roots());
  const auto managed = paths().managed_roots(registered);
  const auto inside_managed = [&](const fs::path& p) {
    for (const auto& root : managed)
      if (paths::starts_with(p, root)) return true;
    return false;
  };
  for (const auto& e : entries) {
    if (!inside_managed(e.operation.dst)) return true;
    if (e.operation.has_source() && !inside_managed(e.operation.src)) return true;
  }
  return false;
}

// ---- plans ----------------------------------------------------------------------------

namespace {

// check_plan_space, with the folders `missing` names taken as missing.
Result<void> plan_space(const FileEngine& engine, const FilePlan& plan, const detail::TextSet* missing) {
  struct Volume {
    fs::path directory;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
  };
  std::map<dev_t, Volume> volumes;
  FolderVolumes folders(missing);
  for (const auto& e : plan.entries) {
    const std::uint64_t bytes = e.source ? e.source->size : 0;
    if (bytes == 0) continue;
    const auto& target = folders.of_parent(e.operation.dst);
    if (!target) continue;
    const dev_t device = target->second;
    if (e.operation.op == Op::Move) {
      // A rename on one volume writes no data.
      const auto& from = folders.of_parent(e.operation.src);
      if (from && from->second == device) continue;
    }
    auto& v = volumes.try_emplace(device, Volume{fs::path(folders.of_parent(e.operation.dst)->first)}).first->second;
    v.bytes = saturating_add(v.bytes, bytes);
    v.entries += 1;
  }
  for (const auto& [device, v] : volumes) {
    (void)device;
    auto budget = TVL_TRY(safe_fs::DiskBudget::open(v.directory, engine.env()));
    TVL_TRY(budget.require(saturating_add(v.bytes, v.entries * kPlanEntrySpaceMargin)));
  }
  return {};
}

}  // namespace

Result<FilePlan> FileEngine::build_plan_with_sources(std::span<const FileOp> ops, const std::string& summary,
                                                     PathRules rules, const std::map<fs::path, std::string>* sources,
                                                     std::span<const std::optional<Fingerprint>> read_sources) const {
  if (TVL_TRY(interrupted_count()) > 0) return fail(AppError::denied("存在待恢复的文件事务，请先恢复一致状态"));
  if (ops.empty()) return fail(AppError::invalid("文件计划至少需要一项操作"));
  std::vector<PlannedEntry> entries;
  try {
    entries.reserve(ops.size());
  } catch (const std::bad_alloc&) {
    return fail(AppError::invalid("没有足够内存生成文件计划"));
  } catch (const std::length_error&) {
    return fail(AppError::invalid("没有足够内存生成文件计划"));
  }
  const auto registered = TVL_TRY(roots());
  const auto& layout = paths();
  const bool authority = local_agent_authority_;
  const bool internal = rules == PathRules::Internal;
  // The roots just read serve every guard of the plan, and a folder guarded
  // once serves the names inside it (most entries share their folders).
  FileEngine pinned = *this;
  pinned.pinned_roots_ = std::make_shared<const std::vector<fs::path>>(registered);
  detail::GuardMemo guarded;
  // Building changes nothing on disk: a folder found missing holds nothing,
  // and a folder above many new ones (a trash item's, say) is held once it
  // passed, each name below it looked up from it instead of from "/".
  guarded.keep_missing_folders();
  guarded.hold_folders(true);
  // The sources' folders, held: neighbouring sources mostly share one.
  safe_fs::platform::DirCache source_dirs;

  OverlapSet touched;
  OverlapSet targets;
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const FileOp& op = ops[index];
    if ((op.op == Op::WriteText || op.is_archive()) && (!authority || internal))
      return fail(AppError::denied(fmt::format("只有桌面 Agent 的通用文件计划支持 {}", op_name(op.op)))
                      .keyed("files.agent_only_operation", {{"operation", std::string(op_name(op.op))}}));
    if (op.is_archive()) {
      TVL_TRY(archive_ops::validate_names(op.dst));
      TVL_TRY(archive_ops::validate_names(op.src));
      // The destination as given, before the guard resolves it: a link
      // there (even a dangling one) would otherwise be followed and the
      // archive written wherever it points.
      TVL_TRY(archive_ops::require_new_destination(op.dst));
    }
    std::optional<Fingerprint> text_fingerprint;
    if (op.op == Op::WriteText)
      text_fingerprint = Fingerprint{"file", op.content.size(), util::sha256_bytes(op.content)};

    bool target_missing = false;
    fs::path target = TVL_TRY(guarded.resolve(pinned, op.dst, rules, &target_missing));
    std::optional<fs::path> source;
    if (sources) {
      // fault: only the installer passes verified sources, always as copies
      if (op.op != Op::Copy) return fail(AppError::denied("模组库安装仅支持复制已验证文件"));
      if (!sources->contains(op.src) || !paths::starts_with(op.src, layout.mods()) ||
          !paths::same_path(target, op.dst))
        return fail(AppError::denied("模组库安装的来源或目标路径已变化"));
      source = TVL_TRY(stable_path(op.src, PathRules::Internal));
    } else if (op.has_source()) {
      // A source the caller has just read as a file needs no lstat of its
      // name again.
      const bool read_as_file = read_sources.size() == ops.size() && !op.is_archive() && read_sources[index] &&
                                read_sources[index]->kind == "file";
      source = TVL_TRY(guarded.resolve(pinned, op.src, rules, nullptr, read_as_file));
    }

    std::optional<Fingerprint> before;
    if (op.is_archive()) TVL_TRY(archive_ops::require_new_destination(target));
    else if (!target_missing) before = TVL_TRY(fingerprint_checked(target));

    std::optional<Fingerprint> source_fingerprint = text_fingerprint;
    const std::optional<Fingerprint>* read = nullptr;
    // Only where the source resolved to the path the caller read, and not
    // where the agent's own plans refuse protected names inside it.
    if (read_sources.size() == ops.size() && !op.is_archive() && (op.op == Op::Copy || op.op == Op::Move) &&
        (internal || !authority) && read_sources[index] && source && paths::same_path(*source, op.src))
      read = &read_sources[index];
    if (source) {
      if (op.is_archive()) {
        source_fingerprint =
            TVL_TRY(detail::archive_source_fingerprint(*this, op, *source, target, FormatCheck::Detect));
      } else if (read) {
        source_fingerprint = *read;
      } else {
        // The agent's own plans may not carry a key file away inside a folder.
        source_fingerprint = TVL_TRY(fingerprint_in(
            source_dirs, *source, authority && !internal ? ProtectedNames::Refuse : ProtectedNames::Allow));
        if (!source_fingerprint) return fail(detail::gone_source(*source));
      }
      if (paths::starts_with(target, *source) || paths::starts_with(*source, target))
        return fail(AppError::conflict("源路径与目标路径不能互相包含"));
    }

    if (op.op == Op::Copy && source_fingerprint->kind != "file")
      return fail(AppError::invalid("目录复制必须先展开成逐文件计划"));
    if (op.op == Op::Mkdir && before)
      return fail(AppError::conflict(fmt::format("目录已经存在: {}", paths::display_path(target)))
                      .keyed("files.folder_exists", {{"path", paths::display_path(target)}}));
    if (before && before->kind == "dir") return fail(AppError::conflict("不能覆盖整个目录，请使用逐文件计划"));

    // The target and, for a move, the source: both checked against what
    // the earlier entries touched, then added.
    const bool moves = op.op == Op::Move;
    if (touched.overlaps(target) || (moves && touched.overlaps(*source)))
      return fail(AppError::conflict("同一计划不能重复修改或包含另一个操作路径"));
    touched.insert(target);
    if (moves) touched.insert(*source);
    targets.insert(target);

    FileOp resolved{op.op, source ? std::move(*source) : op.src, std::move(target), op.content};

    const auto sum = checked_add(total, source_fingerprint ? source_fingerprint->size : 0);
    // fault: no plan holds files whose sizes overflow 64 bits
    if (!sum) return fail(AppError::invalid("文件计划的总字节数无法表示"));
    total = *sum;

    std::string impact = before ? "overwrite" : (op.op == Op::Move ? "move" : "add");
    entries.push_back(PlannedEntry{std::move(resolved), std::move(before), std::move(source_fingerprint),
                                   std::move(impact)});
  }

  TVL_TRY(archive_ops::validate_plan_overlaps(entries));
  for (const auto& e : entries)
    if (e.operation.has_source() && targets.overlaps(e.operation.src))
      return fail(AppError::conflict("复制源不能同时被本计划修改"));

  bool review = false;
  const fs::path downloads = layout.downloads();
  const fs::path staging = layout.staging();
  for (const auto& e : entries)
    if (e.operation.has_source() &&
        (paths::starts_with(e.operation.src, downloads) || paths::starts_with(e.operation.src, staging)))
      review = true;

  FilePlan plan{util::new_id("txn"), summary, std::move(entries), total, util::timestamp(env()), review};
  // A plan that cannot fit is refused now rather than failing half-applied.
  // The folders the guards found missing are missing still.
  TVL_TRY(plan_space(*this, plan, &guarded.missing_folders()));
  return plan;
}

Result<void> FileEngine::check_plan_space(const FilePlan& plan) const { return plan_space(*this, plan, nullptr); }

Result<FilePlan> FileEngine::plan_file_ops(std::span<const FileOp> ops, const std::string& summary) const {
  auto guard = write_lock();
  return plan_file_ops_keyed(ops, summary, std::nullopt);
}

Result<FilePlan> FileEngine::plan_file_ops(std::span<const FileOp> ops, const error::NativeMessage& summary) const {
  auto guard = write_lock();
  return plan_file_ops_keyed(ops, summary.message, summary);
}

Result<FilePlan> FileEngine::plan_file_ops_locked(std::span<const FileOp> ops, const error::NativeMessage& summary,
                                                  std::span<const std::optional<Fingerprint>> read_sources) const {
  return plan_file_ops_keyed(ops, summary.message, summary, read_sources);
}

Result<FilePlan> FileEngine::plan_file_ops_keyed(std::span<const FileOp> ops, const std::string& summary,
                                                 std::optional<error::NativeMessage> keyed,
                                                 std::span<const std::optional<Fingerprint>> read_sources) const {
  FilePlan plan = TVL_TRY(build_plan_with_sources(ops, summary, PathRules::Guarded, nullptr, read_sources));
  plan.summary_message = std::move(keyed);
  PlanKind kind = PlanKind::Files;
  if (local_agent_authority_) {
    bool special = false;
    for (const auto& e : plan.entries)
      if (e.operation.op == Op::WriteText || e.operation.is_archive()) special = true;
    if (special || TVL_TRY(has_external_paths(plan.entries))) {
      plan.requires_review = true;
      kind = PlanKind::LocalAgentFiles;
    }
  }
  auto conn = db().conn();
  TVL_TRY(persist_plan_kind(*conn, plan, kind));
  return plan;
}

Result<FilePlan> FileEngine::build_locked_library_plan(std::span<const FileOp> ops, const std::string& summary,
                                                       const std::map<fs::path, std::string>& sources,
                                                       std::span<const std::optional<Fingerprint>> read_sources) const {
  return with_local_agent_authority(false).build_plan_with_sources(ops, summary, PathRules::Guarded, &sources,
                                                                   read_sources);
}

Result<void> FileEngine::persist_plan_kind(db::Connection& conn, const FilePlan& plan, PlanKind kind) {
  TVL_TRY(persist_plan_kind_text(conn, plan, kind));
  return {};
}

Result<std::string> FileEngine::persist_plan_kind_text(db::Connection& conn, const FilePlan& plan, PlanKind kind) {
  std::string text = TVL_TRY(to_json(plan));
  TVL_TRY(conn.execute(
      "INSERT INTO file_transactions (id,kind,status,summary,plan_json,created_at) VALUES (?1,?2,'planned',?3,?4,?5)",
      plan.id, to_text(kind), plan.summary, text, plan.created_at));
  kept_plan().keep(plan, text);
  return text;
}

Result<void> FileEngine::persist_plan(db::Connection& conn, const FilePlan& plan, PathRules rules) {
  return persist_plan_kind(conn, plan, rules == PathRules::Internal ? PlanKind::Internal : PlanKind::Files);
}

Result<FilePlan> FileEngine::get_plan(const std::string& id) const { return get_plan(id, nullptr); }

void FileEngine::keep_source_readings(const std::string& plan_id, std::vector<std::optional<HeldReading>> readings) {
  kept_plan().hold(plan_id, std::make_shared<const std::vector<std::optional<HeldReading>>>(std::move(readings)));
}

Result<FilePlan> FileEngine::get_plan(const std::string& id, SourceReadings* readings, std::string* stored) const {
  std::optional<std::string> text;
  {
    auto conn = db().conn();
    text = TVL_TRY(
        conn->query_optional<std::string>(kPlanLookup, id, to_text(PlanKind::LocalAgentFiles), local_agent_authority_));
  }
  if (!text) return fail(AppError::not_found(id).keyed("transaction.change_gone", {}));
  // Only the apply asks for the readings, and it reads the plan last.
  if (auto kept = readings ? kept_plan().take(id, *text, readings) : kept_plan().find(id, *text)) {
    // The kept plan's text was written from it when it was stored.
    if (stored) *stored = std::move(*text);
    return std::move(*kept);
  }
  return from_json<FilePlan>(*text);
}

namespace detail {
void forget_kept_plan(const std::string& id) { kept_plan().forget(id); }
}  // namespace detail

Result<FilePlan> FileEngine::require_review(const std::string& id) const {
  auto guard = write_lock();
  FilePlan plan = TVL_TRY(get_plan(id));
  plan.requires_review = true;
  const std::string text = TVL_TRY(to_json(plan));
  auto conn = db().conn();
  const auto changed =
      TVL_TRY(conn->execute("UPDATE file_transactions SET plan_json=?1 WHERE id=?2 AND status='planned'", text, id));
  if (changed != 1) return fail(AppError::conflict("只能为尚未批准的计划设置审查要求"));
  return plan;
}

Result<void> FileEngine::approve_plan(const std::string& id) const {
  auto conn = db().conn();
  const auto changed = TVL_TRY(conn->execute(
      "UPDATE file_transactions SET status='approved' WHERE id=?1 AND status='planned' AND (kind != ?2 OR ?3)", id,
      to_text(PlanKind::LocalAgentFiles), local_agent_authority_));
  if (changed != 1) return fail(AppError::conflict("计划不存在或不再等待审批"));
  return {};
}

// ---- retention and journal ---------------------------------------------------------------

Result<fs::path> FileEngine::retention_location(const fs::path& path, std::string_view transaction_id,
                                                std::string_view name) const {
  const auto registered = TVL_TRY(roots());
  StatMemo stats;
  return retention_location_in(paths(), paths().managed_roots(registered), local_agent_authority_, path,
                               transaction_id, name, stats);
}

Result<std::vector<JournalEntry>> FileEngine::prepare_journal(const FilePlan& plan,
                                                              std::string_view transaction_id) const {
  std::vector<JournalEntry> journal;
  journal.reserve(plan.entries.size());
  const auto managed = paths().managed_roots(TVL_TRY(roots()));
  std::vector<std::size_t> depths;
  depths.reserve(managed.size());
  for (const auto& root : managed) depths.push_back(component_count(root));
  StatMemo stats;
  // The folder the parked objects go in depends on the path's folder and
  // root alone (the stats are kept, so the answer is the same): the last
  // one is kept for the targets and another for the sources, which mostly
  // share their folders with their neighbours; in the data folder it is
  // the same for every folder.
  struct Kept {
    const fs::path* root = nullptr;
    std::string folder;
    fs::path at;
  };
  std::optional<Kept> kept_target, kept_source;
  // Made once: the layout makes it anew at each call.
  const fs::path backups = paths().backups();
  const auto retention = [&](std::optional<Kept>& kept, const fs::path& path,
                             std::string_view name) -> Result<fs::path> {
    const fs::path* best = managing_root(managed, path, depths);
    const std::string& text = path.native();
    const std::size_t cut = text.rfind('/');
    if (!paths::is_plain_absolute(text) || cut == std::string::npos || cut == 0)
      return joined(TVL_TRY(retention_folder_in(paths(), best, local_agent_authority_, path, transaction_id, stats)),
                    {name});
    const bool anywhere = best && paths::same_path(*best, paths().root());
    const std::string_view folder = anywhere ? std::string_view() : std::string_view(text).substr(0, cut);
    if (!kept || kept->root != best || kept->folder != folder) {
      fs::path at = TVL_TRY(retention_folder_in(paths(), best, local_agent_authority_, path, transaction_id, stats));
      kept = Kept{best, std::string(folder), std::move(at)};
    }
    return joined(kept->at, {name});
  };
  // Neighbouring entries mostly share their folder, and with it the folders
  // missing above it (the stats are kept, so the answer is the same).
  const std::vector<fs::path>* last_created = nullptr;
  const fs::path* last_target = nullptr;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& planned = plan.entries[i];
    const fs::path& target = planned.operation.dst;
    JournalEntry record;
    if (last_target && same_folder(*last_target, target)) {
      record.created_dirs = *last_created;
    } else if (const std::string& text = target.native(); paths::is_plain_absolute(text)) {
      // A plain path's folders are the prefixes of its text that end
      // before a separator, nearest first, down to "/".
      for (std::size_t cut = text.rfind('/'); cut != std::string::npos;) {
        const std::string_view p = cut == 0 ? std::string_view("/") : std::string_view(text).substr(0, cut);
        if (stats.of(p)) break;
        record.created_dirs.emplace_back(p);
        if (cut == 0) break;
        cut = text.rfind('/', cut - 1);
      }
    } else {
      for (fs::path p = target.parent_path(); !p.empty(); p = p.parent_path()) {
        if (stats.of(p)) break;
        record.created_dirs.push_back(p);
        if (p == p.parent_path()) break;
      }
    }
    record.entry = planned;
    // The text itself is in the plan; the journal only needs to know where
    // it goes, and must not keep a second copy of what may be large.
    if (record.entry.operation.op == Op::WriteText) record.entry.operation.content.clear();
    const std::string index = std::to_string(i);
    record.backup = joined(backups, {transaction_id, index + ".original"});
    record.undo = TVL_TRY(retention(kept_target, target, index + "-undone"));
    if (planned.operation.op == Op::Move)
      record.source_park = TVL_TRY(retention(kept_source, planned.operation.src, index + "-source"));
    if (planned.before) record.overwrite_park = TVL_TRY(retention(kept_target, target, index + "-original"));
    record.state = JournalState::Pending;
    record.renames = std::vector<JournalRename>{};
    journal.push_back(std::move(record));
    last_created = &journal.back().created_dirs;
    last_target = &planned.operation.dst;
  }
  return journal;
}

namespace {

// A journal stored whole (one array of records) this long or longer is
// decoded in two halves side by side: most of a large rollback's start.
constexpr std::size_t kHalvedDecodeFrom = std::size_t{1} << 20;

// The index of a comma between two elements of the array `text` opens with,
// the first at or past its middle; none when there is none or the array
// closes before it.
std::optional<std::size_t> middle_comma(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const std::size_t half = text.size() / 2;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return std::nullopt;
    } else if (c == ',' && depth == 1 && i >= half) {
      return i;
    }
  }
  return std::nullopt;
}

// The records of a journal stored whole. Split at a comma between two of
// its records, the text before it closed and the text after it opened are
// each an array of their own; as the parser reads JSON (no comma doubled,
// leading or trailing, each value on its own) both read, neither empty,
// only when the whole does, and their records are the whole's, in its
// order. Whatever fails is
// decoded whole again, so that its error is the one the whole text gives.
Result<std::vector<JournalEntry>> decode_records(std::string_view text) {
  const auto whole = [&] { return from_json<std::vector<JournalEntry>>(text); };
  if (text.size() < kHalvedDecodeFrom || runtime::hardware_threads() < 2) return whole();
  const auto comma = middle_comma(text);
  if (!comma) return whole();
  std::string before(text.substr(0, *comma));
  before += ']';
  std::string after = "[";
  after.append(text.substr(*comma + 1));
  std::optional<Result<std::vector<JournalEntry>>> first, second;
  std::atomic<bool> taken{false};
  runtime::run_shared_after(
      1, [&] { first.emplace(from_json<std::vector<JournalEntry>>(before)); },
      [&] {
        if (!taken.exchange(true)) second.emplace(from_json<std::vector<JournalEntry>>(after));
      });
  // An empty half is the whole text's comma out of place (after "[" or
  // before "]"), which the whole refuses.
  if (!*first || !*second || (*first)->empty() || (*second)->empty()) return whole();
  std::vector<JournalEntry> out = std::move(**first);
  out.insert(out.end(), std::make_move_iterator((*second)->begin()), std::make_move_iterator((*second)->end()));
  return out;
}

}  // namespace

Result<std::vector<JournalEntry>> FileEngine::decode_journal(db::Connection& conn, const std::string& transaction_id,
                                                             std::string_view journal_json) {
  if (journal_json.empty() || journal_json.front() != '{') return decode_records(journal_json);
  const auto header = TVL_TRY(from_json<ActiveJournal>(journal_json));
  auto st = TVL_TRY(conn.prepare("SELECT seq,entry_json FROM file_transaction_journal WHERE transaction_id=?1 ORDER BY seq"));
  TVL_TRY(st.bind_all(transaction_id));
  std::vector<JournalEntry> out;
  while (TVL_TRY(st.step())) {
    const auto [seq, text] = TVL_TRY((st.row<std::tuple<std::int64_t, std::string>>()));
    if (seq < 0 || static_cast<std::uint64_t>(seq) >= header.entry_count || static_cast<std::size_t>(seq) != out.size())
      // fault: the journal's rows are written by this program alone, in order
      return fail(AppError::conflict("文件事务日志条目不一致"));
    out.push_back(TVL_TRY(from_json<JournalEntry>(text)));
  }
  // fault: the journal's rows are written by this program alone, in order
  if (out.size() != header.entry_count || out.empty()) return fail(AppError::conflict("文件事务日志缺少条目"));
  return out;
}

Result<FileEngine> FileEngine::for_transaction(PlanKind kind) const {
  if (kind == PlanKind::LocalAgentFiles) {
    if (!local_agent_authority_) return fail(AppError::denied("此文件事务只能由桌面 Agent 或本地用户操作"));
    return with_local_agent_authority(true);
  }
  return with_local_agent_authority(false);
}

Result<std::vector<fs::path>> FileEngine::retained_paths() const {
  const auto registered = TVL_TRY(roots());
  std::vector<fs::path> out;
  for (const auto& root : registered) out.push_back(root / ".tvl-retained");
  PathSet folders(out.begin(), out.end());
  std::vector<fs::path> other_folders;
  const auto folder_of = [&](const fs::path& parked) {
    const fs::path folder = parked.parent_path().parent_path();
    if (folder.filename() == ".tvl-retained" && folders.insert(folder).second) other_folders.push_back(folder);
  };
  auto conn = db().conn();
  auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>("SELECT id,journal_json FROM file_transactions")));
  for (const auto& [id, journal_json] : rows) {
    const auto journal = TVL_TRY(decode_journal(*conn, id, journal_json));
    for (const auto& e : journal) {
      out.push_back(e.undo);
      folder_of(e.undo);
      if (e.source_park) {
        out.push_back(*e.source_park);
        folder_of(*e.source_park);
      }
      if (e.overwrite_park) {
        out.push_back(*e.overwrite_park);
        folder_of(*e.overwrite_park);
      }
    }
  }
  out.insert(out.end(), other_folders.begin(), other_folders.end());
  return out;
}

namespace {

constexpr std::string_view kRetainedFolder = ".tvl-retained";

// Transactions whose stored journal text names `needle`: a cheap first sieve,
// every hit is decoded and checked exactly.
constexpr std::string_view kJournalsNaming =
    "SELECT id FROM file_transactions WHERE instr(journal_json,?1)>0 "
    "UNION SELECT transaction_id FROM file_transaction_journal WHERE instr(entry_json,?1)>0";

// True when one of the entry's parking places satisfies `match`.
template <class Match>
bool parks_where(const JournalEntry& e, Match&& match) {
  return match(e.undo) || (e.source_park && match(*e.source_park)) || (e.overwrite_park && match(*e.overwrite_park));
}

}  // namespace

Result<FileEngine::RetentionCheck> FileEngine::retention_check() const {
  const auto registered = TVL_TRY(roots());
  std::vector<fs::path> folders;
  folders.reserve(registered.size());
  for (const auto& root : registered) folders.push_back(root / kRetainedFolder);
  return RetentionCheck(*this, std::move(folders));
}

Result<bool> FileEngine::RetentionCheck::holds(const fs::path& path) {
  for (const auto& folder : folders_)
    if (paths::starts_with(path, folder)) return true;
  // Every parked place is <folder>/<transaction>/<name>, the folder being a
  // ".tvl-retained" or the data folder's "backups": only the path's own
  // ancestors of those forms can hold it.
  const fs::path backups = engine_->paths().backups();
  // A plain absolute path (a walk's, mostly) has its ancestors as prefixes
  // of its text, looked at without making a path of each.
  const std::string& text = path.native();
  if (paths::is_plain_absolute(text) && paths::is_plain_absolute(backups.native())) {
    const std::string_view whole(text);
    const auto up_of = [](std::string_view at) {
      const std::size_t cut = at.rfind('/');
      return cut == 0 ? at.substr(0, 1) : at.substr(0, cut);
    };
    for (std::string_view at = whole; at.size() > 1; at = up_of(at)) {
      const std::string_view name = at.substr(at.rfind('/') + 1);
      if (name == kRetainedFolder && TVL_TRY(parking_folder(fs::path(at)))) return true;
      const std::string_view up = up_of(at);
      if (up_of(up) == backups.native() && TVL_TRY(parked_in_backups(fs::path(at)))) return true;
    }
    return false;
  }
  for (fs::path at = path;;) {
    const fs::path up = at.parent_path();
    if (at.filename() == kRetainedFolder && TVL_TRY(parking_folder(at))) return true;
    if (!up.empty() && up != at && paths::same_path(up.parent_path(), backups) && TVL_TRY(parked_in_backups(at)))
      return true;
    if (up.empty() || up == at) return false;
    at = up;
  }
}

Result<bool> FileEngine::RetentionCheck::parking_folder(const fs::path& folder) {
  const std::string key = folder.lexically_normal().native();
  if (auto known = known_.find(key); known != known_.end()) return known->second;
  bool parks = false;
  // Journals hold their paths as JSON text, so a name that is not UTF-8
  // cannot be in any of them.
  const std::string parent = folder.parent_path().filename().native();
  if (paths::is_utf8(parent)) {
    std::string needle;
    {
      json::Writer w(needle);
      w.value("/" + parent + "/" + std::string(kRetainedFolder) + "/");
      TVL_TRY(w.finish());
    }
    // The quoted text without its closing quote; its opening one only when
    // the folder lies in "/" itself.
    needle.pop_back();
    if (!parent.empty()) needle.erase(0, 1);
    auto conn = engine_->db().conn();
    const auto ids = TVL_TRY(conn->query_all<std::string>(kJournalsNaming, needle));
    for (const auto& id : ids) {
      const auto text = TVL_TRY(conn->query_optional<std::string>(
          "SELECT journal_json FROM file_transactions WHERE id=?1", id));
      if (!text) continue;
      const auto journal = TVL_TRY(decode_journal(*conn, id, *text));
      for (const auto& e : journal)
        if (parks_where(e, [&](const fs::path& p) { return paths::same_path(p.parent_path().parent_path(), folder); }))
          parks = true;
      if (parks) break;
    }
  }
  known_.emplace(key, parks);
  return parks;
}

Result<bool> FileEngine::RetentionCheck::parked_in_backups(const fs::path& place) {
  const std::string transaction_id = place.parent_path().filename().native();
  auto conn = engine_->db().conn();
  const auto text = TVL_TRY(conn->query_optional<std::string>(
      "SELECT journal_json FROM file_transactions WHERE id=?1", transaction_id));
  if (!text) return false;
  const auto journal = TVL_TRY(decode_journal(*conn, transaction_id, *text));
  for (const auto& e : journal)
    if (parks_where(e, [&](const fs::path& p) { return paths::same_path(p, place); })) return true;
  return false;
}

// ---- row queries ----------------------------------------------------------------------------

Result<std::int64_t> FileEngine::interrupted_count() const {
  auto conn = db().conn();
  return conn->query_row<std::int64_t>(kInterruptedCount);
}

Result<std::int64_t> FileEngine::awaiting_recovery_count() const {
  // Held across the query, so that no run can start or finish between
  // reading the rows and telling which of them are live.
  const std::lock_guard lock(shared_->live_mutex);
  const auto ids = TVL_TRY(interrupted_ids());
  return static_cast<std::int64_t>(
      std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return !shared_->live.contains(id); }));
}

Result<std::vector<std::string>> FileEngine::interrupted_ids() const {
  auto conn = db().conn();
  return conn->query_all<std::string>(
      "SELECT id FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed') ORDER BY "
      "created_at DESC");
}

Result<TransactionState> FileEngine::transaction_state(const std::string& id) const {
  auto conn = db().conn();
  const auto row =
      TVL_TRY((conn->query_optional<std::tuple<std::string, std::string>>("SELECT status,kind FROM file_transactions WHERE id=?1", id)));
  if (!row) return fail(AppError::not_found(id).keyed("transaction.change_gone", {}));
  const auto& [status, kind] = *row;
  return TransactionState{TVL_TRY(detail::stored_status(status)), TVL_TRY(detail::stored_kind(kind))};
}

Result<RollbackRow> FileEngine::rollback_row(const std::string& id) const {
  auto conn = db().conn();
  auto row = TVL_TRY((conn->query_optional<std::tuple<std::string, std::string, std::string>>(
      "SELECT status,kind,journal_json FROM file_transactions WHERE id=?1", id)));
  // A change removed since the page listed it: not found, in words.
  if (!row) return fail(AppError::not_found("没有这项更改的记录，不能回滚").keyed("transaction.rollback_unknown", {}));
  auto& [status, kind, journal] = *row;
  return RollbackRow{TVL_TRY(detail::stored_status(status)), TVL_TRY(detail::stored_kind(kind)), std::move(journal)};
}

Result<bool> FileEngine::has_purged_trash(const std::string& transaction_id) const {
  auto conn = db().conn();
  return conn->query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM trash_items t JOIN trash_purges p ON p.item_id=t.id WHERE t.transaction_id=?1) OR "
      "EXISTS(SELECT 1 FROM trash_restore_links r JOIN trash_purges p ON p.item_id=r.item_id WHERE "
      "r.transaction_id=?1)",
      transaction_id);
}

}  // namespace tvl::transaction
