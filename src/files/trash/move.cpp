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
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/paths/paths.h"
#include "files/trash/trash.h"
#include "files/trash/trash_impl.h"
#include "platform/env/env.h"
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
  return AppError::denied(fmt::format("不能通过通用回收站移走 Mods 库目录或库文件：{}", paths::display_path(path)))
      .keyed("trash.mod_library", {{"path", paths::display_path(path)}});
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
// `real_roots` holds what resolving each root gave (none where it failed);
// both, and the manager's places, are worked out once for all the paths of
// a request.
class ManagerPlaces {
 public:
  ManagerPlaces(const storage::AppPaths& layout, std::span<const fs::path> roots)
      : data_(layout.root()), backups_(layout.backups()), trash_(layout.trash()), roots_(roots) {
    real_roots_.reserve(roots.size());
    for (const auto& root : roots) {
      auto canonical = paths::canonicalize_lenient(root);
      real_roots_.push_back(canonical ? std::optional<fs::path>(std::move(*canonical)) : std::nullopt);
    }
    for (std::string_view name : {"manager.db", "manager.db-wal", "manager.db-shm"}) databases_.push_back(data_ / name);
  }

  bool hold(const fs::path& path) const {
    if (paths::starts_with(data_, path)) return true;
    for (const auto& root : roots_)
      if (paths::starts_with(root, path)) return true;
    for (const auto& canonical : real_roots_)
      if (canonical && paths::starts_with(*canonical, path)) return true;
    if (detail::inside(path, backups_) || detail::inside(path, trash_)) return true;
    for (const auto& database : databases_)
      if (paths::same_path(path, database)) return true;
    return false;
  }

 private:
  const fs::path& data_;
  const fs::path backups_;
  const fs::path trash_;
  std::span<const fs::path> roots_;
  std::vector<std::optional<fs::path>> real_roots_;
  std::vector<fs::path> databases_;
};

// Helper threads for a request's independent file work (its sources'
// readings, its manifests) from kSharedWork items: one fewer than the CPUs
// this process may use, at least one and at most kWorkHelpers, beside the
// calling thread. More would only take turns with it (and, for the
// manifests, at the trash folder's lock).
constexpr std::size_t kSharedWork = 256;
constexpr std::size_t kWorkRun = 32;
constexpr std::size_t kWorkHelpers = 3;

std::size_t work_helpers(std::size_t items) {
  return items >= kSharedWork ? std::clamp<std::size_t>(runtime::hardware_threads() - 1, 1, kWorkHelpers) : 0;
}

// A folder of one request's paths, proven once by the full path guard to be
// its own resolution inside the allowed roots and then held open: a plain
// name inside it is judged through the descriptor (one fstatat, no link
// followed), which is what the guard and the link check of that path would
// read from "/" again. A folder the guard does not pass as itself holds
// nothing, and its paths take the full guard one by one, whose refusal is
// the one reported. At most kHeldFolders are held at once: the caller
// lets them go (`full`, `release`) once it is done with their descriptors.
constexpr std::size_t kHeldFolders = 64;

class RequestFolders {
 public:
  RequestFolders(const storage::AppPaths& layout, std::span<const fs::path> roots) : layout_(layout), roots_(roots) {}

  // Whether `folder` is not held and there is no room to hold it.
  bool full(std::string_view folder) const {
    return folder != last_ && folders_.size() >= kHeldFolders && !folders_.contains(folder);
  }

  // Closes every held folder.
  void release() {
    folders_.clear();
    last_.clear();
    last_fd_ = -1;
  }

  // The held folder, or -1 (also when `full`).
  int held(std::string_view folder) {
    if (folder == last_) return last_fd_;
    auto found = folders_.find(folder);
    if (found == folders_.end()) {
      if (folders_.size() >= kHeldFolders) return -1;
      std::optional<safe_fs::Fd> fd;
      auto guarded = layout_.guard_file_path(fs::path(folder), roots_, false);
      if (guarded && guarded->native() == folder) {
        if (auto opened = safe_fs::platform::directory(fs::path(folder), safe_fs::OnMissing::Fail))
          fd = std::move(*opened);
      }
      found = folders_.emplace(std::string(folder), std::move(fd)).first;
    }
    last_ = folder;
    last_fd_ = found->second ? found->second->get() : -1;
    return last_fd_;
  }

 private:
  const storage::AppPaths& layout_;
  std::span<const fs::path> roots_;
  std::map<std::string, std::optional<safe_fs::Fd>, std::less<>> folders_;
  std::string last_;
  int last_fd_ = -1;
};

// The folder of a plain absolute path's text (none for another path).
std::optional<std::string_view> plain_folder(std::string_view text) {
  if (!paths::is_plain_absolute(text)) return std::nullopt;
  const std::size_t cut = text.rfind('/');
  if (cut == 0) return std::nullopt;
  return text.substr(0, cut);
}

// The order a request's paths are checked in: empty for the request's own,
// which is kept unless its paths lie in more folders than are held at once
// and the paths of a folder are not all side by side. Then each folder's
// paths come together, the folders in the order of their first path, so
// that every folder is proven and held once however the paths are mixed.
std::vector<std::size_t> checking_order(std::span<const std::string> inputs) {
  std::unordered_map<std::string_view, std::size_t> groups;
  std::vector<std::size_t> group_of(inputs.size());
  bool mixed = false;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto folder = plain_folder(inputs[i]).value_or(std::string_view());
    const auto [at, added] = groups.try_emplace(folder, groups.size());
    group_of[i] = at->second;
    if (!added && i > 0 && group_of[i] != previous) mixed = true;
    previous = group_of[i];
  }
  if (!mixed || groups.size() <= kHeldFolders) return {};
  std::vector<std::size_t> order(inputs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return group_of[a] < group_of[b]; });
  return order;
}

AppError unreadable(int err, const fs::path& path) {
  return AppError::io_errno(
      err, error::op("lstat", path),
      fmt::format("{}: {}", std::error_code(err, std::system_category()).message(), paths::display_path(path)))
      .about(path);
}

// The sha256 of an open regular file's bytes up to the size its descriptor
// showed when it was opened, with one buffer and one hasher for all the
// files of a request: a file is read up to that size and not asked once
// more for its end. None when the file ends short of it or cannot be read.
class SeenReader {
 public:
  std::optional<std::string> hash(int fd, std::uint64_t size) {
    if (buffer_.empty()) buffer_.resize(util::kHashBufferBytes);
    for (std::uint64_t left = size; left > 0;) {
      const ssize_t n = ::read(fd, buffer_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (void)hasher_.finish_hex();  // resets it for the next file
        return std::nullopt;
      }
      hasher_.update(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
      left -= static_cast<std::uint64_t>(n);
    }
    return hasher_.finish_hex();
  }

 private:
  std::vector<std::uint8_t> buffer_;
  util::Sha256 hasher_;
};

// resolve_sources; with `read`, also the fingerprint of each regular file
// judged through its held folder, read through the same descriptor (none
// for the others, which the plan reads itself), and with `held` what each
// of those readings saw of its file where it is held (see HeldReading).
Result<std::vector<fs::path>> resolve_read(const FileEngine& engine, std::span<const std::string> inputs,
                                           std::vector<std::optional<transaction::Fingerprint>>* read,
                                           std::vector<std::optional<transaction::HeldReading>>* held = nullptr) {
  const auto roots = TVL_TRY(engine.roots());
  auto retained = TVL_TRY(engine.retention_check());
  const auto& layout = engine.paths();
  const ManagerPlaces internal(layout, roots);
  RequestFolders folders(layout, roots);
  // The regular files judged through a held folder, read once every path
  // has passed its checks.
  struct Reading {
    std::size_t index;
    int dir;
    std::string name;
    struct stat seen;
  };
  std::vector<Reading> readings;
  std::vector<fs::path> out(inputs.size());
  if (read) read->assign(inputs.size(), std::nullopt);
  if (read && held) held->assign(inputs.size(), std::nullopt);
  // Each reading is a file of its own, through a folder held until its
  // readings are done: from many, they are shared with helpers. What fails
  // is left to the plan's own reading, and its error.
  const auto read_pending = [&] {
    std::atomic<std::size_t> next{0};
    const auto read_some = [&] {
      SeenReader reader;
      for (std::size_t run; (run = next.fetch_add(kWorkRun)) < readings.size();) {
        for (std::size_t k = run; k < std::min(readings.size(), run + kWorkRun); ++k) {
          const Reading& r = readings[k];
          struct stat opened {};
          const auto started = held ? transaction::file_clock() : std::nullopt;
          auto fd = safe_fs::platform::open_regular_seen(r.dir, r.name, out[r.index], r.seen, &opened);
          if (!fd) continue;
          const auto size = static_cast<std::uint64_t>(opened.st_size);
          if (auto hex = reader.hash(fd->get(), size)) {
            (*read)[r.index] = transaction::Fingerprint{"file", size, std::move(*hex)};
            if (struct stat after {}; started && ::fstat(fd->get(), &after) == 0)
              (*held)[r.index] = transaction::HeldReading::of(opened, after, *started);
          }
        }
      }
    };
    if (!readings.empty()) runtime::run_shared(work_helpers(readings.size()) + 1, read_some);
    readings.clear();
  };
  const auto check = [&](std::size_t i) -> Result<void> {
    fs::path path(inputs[i]);
    const std::string& text = path.native();
    struct stat st {};
    int dir = -1;
    std::string name;
    if (const auto folder = plain_folder(text)) {
      // With every held folder taken, the ones held so far are read
      // through and let go: a request of many folders holds a few at once.
      if (folders.full(*folder)) {
        read_pending();
        folders.release();
      }
      dir = folders.held(*folder);
      name = text.substr(folder->size() + 1);
    }
    fs::path canonical;
    if (dir >= 0) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(unreadable(errno, path));
      if (S_ISLNK(st.st_mode)) return fail(AppError::denied("不能移动符号链接"));
      // A plain name that is no link, in a folder that is its own
      // resolution: the path resolves to itself, and only the name rules
      // of the guard are left to ask.
      TVL_TRY(layout.refuse_credential_places(path));
      canonical = std::move(path);
    } else {
      if (::lstat(path.c_str(), &st) != 0) return fail(unreadable(errno, path));
      // A link would move the link and leave the user believing the target
      // went to the trash; the canonical target is never guessed for them.
      if (S_ISLNK(st.st_mode)) return fail(AppError::denied("不能移动符号链接"));
      canonical = TVL_TRY(layout.guard_file_path(path, roots, false));
    }
    if (TVL_TRY(retained.holds(canonical))) return fail(AppError::denied("不能移走事务保留目录"));
    if (internal.hold(canonical))
      return fail(AppError::denied("不能移动管理器内部数据或已登记的根目录"));
    if (read && dir >= 0 && S_ISREG(st.st_mode)) readings.push_back(Reading{i, dir, std::move(name), st});
    out[i] = std::move(canonical);
    return {};
  };
  const auto order = checking_order(inputs);
  if (order.empty()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) TVL_TRY(check(i));
  } else {
    // The refusal reported is the first in the request's order: paths after
    // one found refused need no check.
    std::optional<std::pair<std::size_t, AppError>> refused;
    for (const std::size_t i : order) {
      if (refused && i > refused->first) continue;
      if (auto checked = check(i); !checked) refused.emplace(i, std::move(checked).error());
    }
    if (refused) return fail(std::move(refused->second));
  }
  read_pending();
  return out;
}

}  // namespace

Result<std::vector<fs::path>> resolve_sources(const FileEngine& engine, std::span<const std::string> inputs) {
  return resolve_read(engine, inputs, nullptr);
}

namespace {

// The time stamps of a request's items from `env`'s clock, each written out
// once per millisecond however many items share it.
class Stamps {
 public:
  explicit Stamps(const env::Env& env) : env_(env) {}

  const std::string& now() {
    const auto when = env_.wall_now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    if (!text_ || ms != ms_) {
      ms_ = ms;
      text_ = util::format_timestamp(when);
    }
    return *text_;
  }

 private:
  const env::Env& env_;
  std::int64_t ms_ = 0;
  std::optional<std::string> text_;
};

// The draft of the item that moves `source` away into the trash folder
// `trash`, its size and kind still unknown.
TrashDraft unsized_draft(const fs::path& trash, std::string id, Stamps& stamps, const TrashRequest& request,
                         fs::path source) {
  TrashItem item;
  item.id = std::move(id);
  // trash / id / "payload", made in one go.
  std::string text = trash.native();
  if (!text.ends_with('/')) text += '/';
  text += item.id;
  text += "/payload";
  fs::path payload(std::move(text));
  item.original_path = paths::display_path(source);
  item.trash_path = paths::display_path(payload);
  item.game_id = request.game_id;
  item.label = paths::display_path(source.filename());
  item.reason = request.reason;
  item.created_at = stamps.now();
  return TrashDraft{FileOp::move(std::move(source), std::move(payload)), std::move(item)};
}

void take_size(TrashItem& item, const transaction::Fingerprint& fingerprint) {
  item.size = fingerprint.size;
  item.is_dir = fingerprint.kind == "dir";
}

}  // namespace

Result<std::vector<TrashDraft>> draft_trash(const storage::AppPaths& paths, const env::Env& env,
                                            const TrashRequest& request, std::span<const fs::path> sources) {
  if (sources.size() != request.paths.size())
    // fault: the caller resolves one source per requested path
    return fail(AppError::invalid("trash sources do not match the requested paths"));
  std::vector<TrashDraft> out;
  out.reserve(sources.size());
  const fs::path trash = paths.trash();
  // Their random bytes drawn at once, not once an item.
  auto ids = util::new_ids("trash", sources.size());
  Stamps stamps(env);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path& source = sources[i];
    const auto fingerprint = TVL_TRY(transaction::fingerprint_checked(source));
    if (!fingerprint) return fail(AppError::not_found(request.paths[i]));
    out.push_back(unsized_draft(trash, std::move(ids[i]), stamps, request, source));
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



// The item's folder made inside the open trash folder, and its manifest
// written there atomically, without a flush of its own. The folder is the
// item's own and new, so the manifest is written whole under a fixed
// temporary name (made exclusively, no link followed) and renamed to its
// name without replacing anything: nothing can be there to keep.
Result<void> write_manifest(const storage::AppPaths& layout, int trash, const TrashItem& item) {
  static const std::string temporary = ".manifest.json.new";
  const std::string manifest = TVL_TRY(transaction::to_pretty_json(item));
  const auto folder = TVL_TRY(safe_fs::platform::open_dir_at(trash, item.id, safe_fs::OnMissing::Create));
  {
    const auto file = TVL_TRY(safe_fs::platform::create_new_at(folder.get(), temporary));
    TVL_TRY(util::write_all(file.get(), manifest));
  }
  if (::renameat2(folder.get(), temporary.c_str(), folder.get(), "manifest.json", RENAME_NOREPLACE) != 0) {
    const int err = errno;
    const fs::path written = layout.trash_entry(item.id) / "manifest.json";
    if (err == EEXIST)
      return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(written)))
                      .keyed("files.target_exists", {{"path", paths::display_path(written)}}));
    return fail(AppError::io_errno(err, error::op("renameat2", written)));
  }
  return {};
}

// Whether an item id names one folder directly inside the trash folder.
bool names_one_folder(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// What recording a request's items ended with: `stored` false when the
// step run before the rows (storing the plan) failed, which is then the
// error, and no manifest is left to be trusted.
struct Recorded {
  Result<void> result;
  bool stored = true;
};

// record_prepared, with `before_rows` (when given) run on the calling
// thread, on `conn`, before the rows while the manifests are being
// written. The manifests are flushed by whichever thread writes the last of
// them, while the rows may still be going in; the calling thread, done with
// the rows, writes manifests too. A failing item stops the items after it
// (those under way finish), never one before it, so the first failing
// item in order is always found and reported, its manifest's error before
// its row's.
Recorded record_items(const FileEngine& engine, db::Connection& conn, const std::string& transaction_id,
                      std::span<TrashDraft> drafts, const std::function<Result<void>()>& before_rows) {
  // Each manifest is written without a flush of its own; one flush of the
  // trash's file system, once all are written, makes them durable before
  // the caller commits the rows, so a crash before it leaves rows of none of
  // them. The trash folder is opened once (made when missing, no link
  // followed) and each item's folder is made inside it.
  if (drafts.empty()) {
    if (!before_rows) return {};
    auto done = before_rows();
    const bool stored = done.has_value();
    return {std::move(done), stored};
  }
  const auto& layout = engine.paths();
  const fs::path trash = layout.trash();
  for (auto& draft : drafts) {
    // fault: item ids are made by this module
    if (!names_one_folder(draft.item.id)) return {fail(AppError::invalid("trash item id names no folder of the trash"))};
    draft.item.transaction_id = transaction_id;
  }
  auto held = safe_fs::platform::directory(trash, safe_fs::OnMissing::Create);
  if (!held) return {fail(std::move(held).error())};
  const int folder = held->get();

  const std::size_t count = drafts.size();
  std::vector<std::optional<Result<void>>> written(count);
  // Items past `stop` are not written: it falls to a failing item (its row
  // or its manifest). None is begun once the plan could not be stored.
  std::atomic<std::size_t> stop{count};
  std::atomic<bool> abandoned{false};
  const auto stop_at = [&](std::size_t i) {
    for (std::size_t now = stop.load(); i < now && !stop.compare_exchange_weak(now, i);) {
    }
  };
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> left{count};
  std::optional<Result<void>> flushed;
  const auto write_some = [&] {
    for (std::size_t run; (run = next.fetch_add(kWorkRun)) < count;) {
      const std::size_t end = std::min(count, run + kWorkRun);
      for (std::size_t i = run; i < end; ++i) {
        if (abandoned.load() || i > stop.load()) continue;
        written[i].emplace(write_manifest(layout, folder, drafts[i].item));
        if (!*written[i]) stop_at(i);
      }
      // The last run's writer flushes them all, once nothing failed.
      if (left.fetch_sub(end - run) == end - run && stop.load() == count && !abandoned.load()) {
        if (::syncfs(folder) == 0)
          flushed.emplace();
        else
          flushed.emplace(fail(AppError::io_errno(errno, error::op("syncfs", trash))));
      }
    }
  };
  // Before the rows, the step the caller gave; then the rows, in order; the
  // first failure stops the manifests after it.
  bool stored = true;
  std::size_t inserted = 0;
  const auto insert_rows = [&]() -> Result<void> {
    if (before_rows) {
      if (auto done = before_rows(); !done) {
        stored = false;
        abandoned.store(true);
        return done;
      }
    }
    auto insert = conn.prepare(kInsertItem);
    if (!insert) {
      stop_at(0);
      return fail(std::move(insert).error());
    }
    // No row is needed from a failed manifest on: that failure is the one
    // reported.
    for (; inserted < count && inserted < stop.load(); ++inserted) {
      const TrashItem& item = drafts[inserted].item;
      insert->reset();
      auto row = insert->bind_all(item.id, item.original_path, item.trash_path, item.size, item.is_dir, item.game_id,
                                  item.transaction_id, item.label, item.reason, item.created_at);
      if (row) row = insert->run();
      if (!row) {
        stop_at(inserted);
        return row;
      }
    }
    return {};
  };
  Result<void> rows;
  // Each manifest is a folder and a file of its own, and the rows need
  // nothing of them: from many items, helpers write them while this thread
  // inserts the rows, and then joins them.
  runtime::run_shared_after(work_helpers(count), [&] { rows = insert_rows(); }, write_some);
  if (!stored) return {std::move(rows), false};
  for (std::size_t i = 0; i < count; ++i) {
    if (written[i] && !*written[i]) return {fail(std::move(*written[i]).error())};
    // fault: every item of the plan has its row
    if (i == inserted) return {rows ? fail(AppError::invalid("trash rows stopped short of their items")) : std::move(rows)};
  }
  // fault: every item of the plan has its row
  if (!flushed) return {fail(AppError::invalid("trash manifests were not flushed"))};
  return {std::move(*flushed)};
}

}  // namespace

Result<void> record_prepared(const FileEngine& engine, db::Connection& conn, const std::string& transaction_id,
                             std::span<TrashDraft> drafts) {
  return record_items(engine, conn, transaction_id, drafts, {}).result;
}

Result<FilePlan> plan_trash(const FileEngine& engine, const TrashRequest& request, const OwnershipChecks& checks,
                            std::string* stored) {
  auto guard = transaction::write_lock();
  // The sources are read here, through the folders their checks hold, and
  // the plan carries what was read instead of reading them again.
  std::vector<std::optional<transaction::Fingerprint>> read;
  std::vector<std::optional<transaction::HeldReading>> held;
  auto sources = TVL_TRY(resolve_read(engine, request.paths, &read, &held));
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
    // fault: the caller resolves one source per requested path
    return fail(AppError::invalid("trash sources do not match the requested paths"));
  std::vector<TrashDraft> drafts;
  drafts.reserve(sources.size());
  const fs::path trash = engine.paths().trash();
  // Their random bytes drawn at once, not once an item.
  auto ids = util::new_ids("trash", sources.size());
  Stamps stamps(engine.env());
  // The sources go into their moves.
  for (std::size_t i = 0; i < sources.size(); ++i)
    drafts.push_back(unsized_draft(trash, std::move(ids[i]), stamps, request, std::move(sources[i])));
  // The moves go to the plan; the drafts keep their items for recording.
  std::vector<FileOp> ops;
  ops.reserve(drafts.size());
  for (auto& d : drafts) ops.push_back(std::move(d.op));
  const auto summary = error::NativeMessage::make("plan.move_to_trash");
  auto built = engine.build_plan_with_sources(ops, summary.message, transaction::PathRules::Internal, nullptr, read);
  if (!built) {
    // A source gone since it was resolved is named as the request named it.
    sources.clear();
    for (const auto& op : ops) sources.push_back(op.src);
    TVL_TRY(draft_trash(engine.paths(), engine.env(), request, sources));
    return fail(built.error());
  }
  FilePlan plan = std::move(*built);
  plan.summary_message = summary;
  // fault: the plan is built from these drafts, one entry each
  if (plan.entries.size() != drafts.size()) return fail(AppError::invalid("trash plan does not match its items"));
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto& source = plan.entries[i].source;
    if (!source) return fail(AppError::not_found(request.paths[i]));
    take_size(drafts[i].item, *source);
  }

  // The plan is stored while the manifests are being written, in the same
  // database transaction as the rows, committed only once the manifests
  // are flushed. A plan that could not be stored takes the manifests
  // written meanwhile away again, as if none had been begun.
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  auto recorded = record_items(engine, *conn, plan.id, drafts, [&] {
    auto text = FileEngine::persist_plan_kind_text(*conn, plan, transaction::PlanKind::Internal);
    if (!text) return Result<void>(fail(std::move(text).error()));
    if (stored) *stored = std::move(*text);
    return Result<void>();
  });
  if (!recorded.stored) discard_trash_entries(engine.paths(), drafts);
  TVL_TRY(std::move(recorded.result));
  TVL_TRY(tx.commit());
  // Its apply takes a source still as read here without reading it again.
  FileEngine::keep_source_readings(plan.id, std::move(held));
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
