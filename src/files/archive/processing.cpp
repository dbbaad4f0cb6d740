// The listing model, the entry rules and the per-member engine.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive/archive_impl.h"
#include "files/archive/case_fold_impl.h"
#include "base/paths/paths.h"
#include "platform/runtime/shared_work.h"

namespace tvl::archive {

namespace fs = std::filesystem;
using detail::saturating_sub;

// ---- helpers ----------------------------------------------------------------------

namespace detail {

AppError io_text(std::string text) {
  return AppError::io(std::make_error_code(std::errc::io_error), std::move(text));
}

// Wraps an application error so that it can travel through code that passes I/O errors along. The
// filled `inner` is the mark by which the classifiers below leave such an error alone.
AppError io_carrying(AppError inner) {
  error::IoError e;
  e.code = inner.is(error::Kind::Cancelled) ? std::make_error_code(std::errc::operation_canceled)
                                            : std::make_error_code(std::errc::io_error);
  // The code is chosen first because this line moves `inner` away.
  e.inner = std::make_shared<const AppError>(std::move(inner));
  return AppError::io(std::move(e));
}

AppError short_of_space(std::uint64_t needed, std::uint64_t available) {
  return AppError::invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, available))
      .keyed("files.no_space", {{"needed", std::to_string(needed)}, {"available", std::to_string(available)}});
}

bool is_interrupted(const AppError& e) {
  return e.is(error::Kind::Io) && e.io_error() && e.io_error()->code == std::errc::interrupted;
}

// Short reads are normal and simply continue the loop; a read of 0 bytes before the buffer is full
// is the early end. An empty buffer succeeds without touching the stream.
Result<void> read_exact(const ReadFn& read, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read(buffer.subspan(done));
    if (!n) {
      if (is_interrupted(n.error())) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return fail(io_text("failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

AppError not_an_archive(std::string text) {
  return AppError::unsafe_archive(std::move(text)).keyed("archive.not_archive", {});
}

AppError damaged(std::string text) { return AppError::unsafe_archive(std::move(text)).keyed("archive.damaged", {}); }

namespace {

// An I/O error of the system's own (its text derived from the code), not a
// reader's words, nor a carried cancellation or shortage.
bool from_the_system(const AppError& e) {
  // The three tests separate the sources: a carried error has `inner`, a reader's own words fill
  // `message`, and what remains has nothing but a system code.
  const auto* io = e.io_error();
  return io != nullptr && io->inner == nullptr && io->message.empty() && !is_interrupted(e);
}

}  // namespace

AppError unreadable_if_os(AppError e) {
  if (!from_the_system(e)) return e;
  return AppError::other(fmt::format("无法读取归档文件: {}", e.display())).keyed("archive.unreadable", {});
}

// The counterpart of unreadable_if_os: it takes just the errors that have a message and no carried
// error, so applying both never relabels one error twice.
AppError damaged_if_reader_text(AppError e) {
  const auto* io = e.io_error();
  if (io == nullptr || io->inner != nullptr || io->message.empty()) return e;
  return damaged(io->message);
}

}  // namespace detail

AppError unsafe_archive(std::string_view text) { return AppError::unsafe_archive(std::string(text)); }

Result<void> check_declared(std::uint64_t& total, std::uint64_t size) {
  // The builtin stores the wrapped sum even when it reports overflow, so `total` is of no use
  // after a failure and the caller has to stop.
  if (__builtin_add_overflow(total, size, &total)) return fail(unsafe_archive("归档大小溢出"));
  return {};
}

// ---- JSON ----------------------------------------------------------------------------

void json_write(json::Writer& w, const ArchiveEntry& e) {
  w.begin_object()
      .field("path", e.path)
      .field("is_dir", e.is_dir)
      .field("size", e.size)
      .field("compressed_size", e.compressed_size)
      .end_object();
}

void json_write(json::Writer& w, const ArchiveListing& l) {
  w.begin_object()
      .field("format", l.format)
      .field("entries", l.entries)
      .field("total_size", l.total_size)
      .field("stripped_root", l.stripped_root)
      .end_object();
}

// ---- entry rules ------------------------------------------------------------------------

Result<CheckedName> checked_entry_name(const ArchiveEntry& entry) {
  // Both slashes count as separators here, and the limits are applied to the raw path before the
  // costlier checks that build new strings.
  std::size_t separators = 0;
  for (char c : entry.path)
    if (c == '/' || c == '\\') ++separators;
  if (entry.path.size() > kMaxMemberPathBytes || separators > kMaxMemberSeparators)
    return fail(unsafe_archive("归档条目路径过长或层级过深"));
  std::optional<std::string> joined;
  // A root directory such as "./" names nothing, so `joined` stays empty and the caller later
  // treats the entry as having no path of its own.
  if (!is_root_directory(entry)) joined = TVL_TRY(paths::safe_relative(entry.path));
  // A name no file system here can take would only fail at extraction, in
  // the system's words and with no name: it is refused by name now.
  if (joined) {
    std::size_t start = 0;
    // The bound includes size() so that the last part is examined as well. For "mods/a.jar" the
    // parts are 0 to 4 and 5 to 10; then `start` is 11 and the loop ends.
    while (start <= joined->size()) {
      const std::size_t end = std::min(joined->find('/', start), joined->size());
      if (end - start > kMaxMemberNameBytes)
        return fail(AppError::unsafe_archive(fmt::format("归档条目名称过长，无法写入文件系统: {}", entry.path))
                        .keyed("archive.name_too_long", {{"name", entry.path},
                                                         {"bytes", std::to_string(end - start)},
                                                         {"limit", std::to_string(kMaxMemberNameBytes)}}));
      start = end + 1;
    }
  }
  // A directory entry has nowhere to put contents, so a declared size other than 0 is refused by
  // name.
  if (entry.is_dir && entry.size != 0) return fail(AppError::unsafe_archive(fmt::format("目录包含数据: {}", entry.path))
                    .keyed("archive.folder_has_data", {{"path", entry.path}}));
  return joined;
}

Result<void> check_entry(const ArchiveEntry& entry) {
  TVL_TRY(checked_entry_name(entry));
  return {};
}

// True for a directory whose parts are empty or ".", such as "." or ".//./". "/" is not one,
// because an absolute path has to reach the ordinary name check, and neither is "..".
bool is_root_directory(const ArchiveEntry& entry) {
  if (entry.path.empty() || !entry.is_dir) return false;
  const char first = entry.path.front();
  if (first == '/' || first == '\\') return false;
  std::size_t start = 0;
  const std::string& p = entry.path;
  while (start <= p.size()) {
    std::size_t end = start;
    while (end < p.size() && p[end] != '/' && p[end] != '\\') ++end;
    const std::string_view seg(p.data() + start, end - start);
    if (!seg.empty() && seg != ".") return false;
    start = end + 1;
  }
  return true;
}

// With the prefix "pack", "pack/mods/a" gives "mods/a", "pack/" gives an empty string, and
// "packs/a" is returned whole because the character after the prefix must be "/". Backslashes
// become "/" even when there is no prefix.
std::string strip_prefix(std::string_view path, const std::optional<std::string>& prefix) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!prefix) return p;
  std::string_view trimmed(p);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == *prefix) return {};
  if (p.size() > prefix->size() && p.compare(0, prefix->size(), *prefix) == 0 && p[prefix->size()] == '/')
    return p.substr(prefix->size() + 1);
  return p;
}

Result<std::uint64_t> disk_space_for(const fs::path& path, const env::Env& env) {
  // A bare file name has an empty parent, which stands for the current directory.
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return safe_fs::available_data_space(parent, env);
}

// ---- listing assembly --------------------------------------------------------------------

Result<ArchiveListing> build_listing(std::string format, std::vector<ArchiveEntry> entries) {
  std::uint64_t total = 0;
  // The names are looked at where they are; only a directory's name is
  // written again, with its one trailing "/".
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  // A deque, because growing it at the end leaves its strings where they are, and `names` holds
  // views into them. A growing vector would move them and leave the views dangling.
  std::deque<std::string> directories;
  for (const auto& e : entries) {
    TVL_TRY(check_declared(total, e.size));
    if (e.is_dir) {
      // Trailing separators of both kinds are cut before one "/" is added, so "pack" and "pack\\"
      // both become "pack/" and a directory is recognisable by its ending.
      std::string_view p(e.path);
      while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
      names.push_back(directories.emplace_back(std::string(p) + "/"));
    } else {
      names.push_back(e.path);
    }
  }
  ArchiveListing out;
  out.format = std::move(format);
  // `names` views the paths inside `entries`, so the root is worked out while that vector is still
  // in place.
  out.stripped_root = paths::strip_single_root(names);
  out.entries = std::move(entries);
  out.total_size = total;
  return out;
}

// ---- writers ------------------------------------------------------------------------------

namespace {

// Takes everything and keeps nothing. Members sent here are still decompressed in full, so their
// real size is checked against the declared one and the budgets.
class DiscardSink final : public ByteSink {
 public:
  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
};

}  // namespace

// The digests of the staged files, taken on a thread of their own: the
// writer hands it a copy of each chunk it wrote (a few chunks ahead at most)
// and the end of each member; hashing is most of an extraction's own work,
// which then shares the second core with 7-Zip instead of waiting for it.
class Processing::StagedHasher {
 public:
  StagedHasher() { thread_ = std::thread([this] { run(); }); }
  ~StagedHasher() {
    {
      // Set under the mutex so that the worker cannot test the flag, miss the notification and
      // then sleep for good.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StagedHasher(const StagedHasher&) = delete;
  StagedHasher& operator=(const StagedHasher&) = delete;

  // `bytes` belong to the member at `index`; an empty span ends it.
  void add(std::size_t index, std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    // Holds the writer back once kAhead chunks are queued, which bounds the memory used when the
    // disk is faster than the hashing.
    changed_.wait(lock, [&] { return queue_.size() < kAhead; });
    std::vector<std::uint8_t> chunk;
    // Buffers the worker has finished with are used again, so a long run settles on a few
    // allocations.
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.assign(bytes.begin(), bytes.end());
    // An empty chunk is the end mark, so a caller must not hand over an empty write in the middle
    // of a member.
    queue_.push_back({index, std::move(chunk), bytes.empty()});
    lock.unlock();
    changed_.notify_all();
  }

  // Once everything handed over is hashed: (member index, digest) of every
  // member ended since the last call.
  std::vector<std::pair<std::size_t, std::string>> take() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the worker takes a chunk off it before hashing, and `busy_`
    // covers that gap.
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return std::exchange(digests_, {});
  }

 private:
  static constexpr std::size_t kAhead = 16;
  struct Chunk {
    std::size_t index;
    std::vector<std::uint8_t> bytes;
    bool last;
  };

  void run() {
    // One hash state is enough because chunks arrive in order and a member is ended before the
    // next one begins. Interleaved members would mix their digests.
    util::Sha256 hash;  // begins anew at each finish
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over queued work, so chunks still waiting are dropped. Digests that matter
      // have to be fetched with take() first.
      if (stop_) return;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      // A place in the queue is free now, so a writer waiting in add() can go on while this chunk
      // is hashed without the lock.
      changed_.notify_all();
      std::optional<std::pair<std::size_t, std::string>> ended;
      if (chunk.last) ended.emplace(chunk.index, hash.finish_hex());
      else hash.update(chunk.bytes);
      lock.lock();
      // The digest is stored in the same locked section that clears `busy_`, so a waiting take()
      // cannot see the work as done while the digest is still missing.
      if (ended) digests_.push_back(std::move(*ended));
      spare_.push_back(std::move(chunk.bytes));
      busy_ = false;
      lock.unlock();
      changed_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  // One condition serves three waits (room in the queue, work to do, everything hashed), so it is
  // signalled with notify_all: waking a single thread might pick the wrong one.
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::pair<std::size_t, std::string>> digests_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

// Fills in the digests that finish() left empty. They are matched by position, so `members` must
// not be reordered or shortened before this call. It does nothing when no hasher was started.
void Processing::settle() {
  if (!hasher_) return;
  for (auto& [index, digest] : hasher_->take()) members[index].sha256 = std::move(digest);
  // Ends the worker thread; files staged afterwards are hashed as they are written.
  hasher_.reset();
}

namespace {

// The staged file of one member, hashed with exactly the bytes written:
// here, or by `hasher` for the member at `index`.
class HashedOutput final : public ByteSink {
 public:
  HashedOutput(safe_fs::Fd file, std::filesystem::path path, Processing::StagedHasher* hasher, std::size_t index)
      : file_(std::move(file)), path_(std::move(path)), hasher_(hasher), index_(index) {}
  // A member left unfinished still ends its digest, so that what it handed
  // over never runs into the next member's.
  ~HashedOutput() override {
    if (hasher_ && !ended_) hasher_->add(index_, {});
  }
  HashedOutput(const HashedOutput&) = delete;
  HashedOutput& operator=(const HashedOutput&) = delete;
  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) return fail(AppError::io_errno(errno, error::op("write", path_)));
    // A write may take fewer bytes than offered. Just those are hashed, and the BudgetedWriter in
    // front offers the rest again, so no byte is hashed twice or left out.
    const auto written = bytes.first(static_cast<std::size_t>(n));
    if (hasher_) {
      // An empty span would tell the hasher that the member has ended.
      if (!written.empty()) hasher_->add(index_, written);
    } else {
      hash_.update(written);
    }
    return static_cast<std::size_t>(n);
  }
  // The digest, or (with a hasher) the member handed over as ended and an
  // empty digest that Processing::settle fills in.
  std::string finish() {
    if (!hasher_) return hash_.finish_hex();
    // Marks the member as ended, and `ended_` keeps the destructor from sending a second end mark,
    // which would produce another digest, that of no data, for the same index.
    hasher_->add(index_, {});
    ended_ = true;
    return {};
  }
  Result<WrittenStamp> stamp() const {
    struct ::stat st {};
    // Taken from the open descriptor, so it describes the file that was written, whatever the path
    // names by now.
    if (::fstat(file_.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path_)));
    return WrittenStamp::of(st);
  }
  void close() { file_.reset(); }

 private:
  safe_fs::Fd file_;
  std::filesystem::path path_;
  Processing::StagedHasher* hasher_;
  std::size_t index_;
  bool ended_ = false;
  util::Sha256 hash_;
};

// A captured member: everything hashed, the first `limit` bytes kept.
class MemberProofWriter final : public ByteSink {
 public:
  explicit MemberProofWriter(std::uint64_t limit) : limit_(limit) {}
  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    hash_.update(bytes);
    // With a limit of 10 and 8 bytes kept, a chunk of 5 adds 2 and later chunks add none. A limit
    // of 0 keeps nothing but still hashes the member.
    const std::uint64_t room = saturating_sub(limit_, kept_.size());
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    return bytes.size();
  }
  std::string finish() { return hash_.finish_hex(); }
  std::vector<std::uint8_t> take_kept() { return std::move(kept_); }

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> kept_;
  util::Sha256 hash_;
};

// The free space of the staging volume, shared by every write of a run.
struct SpaceTracker {
  const fs::path& path;
  // A reference to the run's own counter, like `recheck` below, so what one member spends is gone
  // for the next.
  std::uint64_t& available;
  std::uint64_t& recheck;
  const env::Env& env;
};

// Charges the staging volume before every write; a shortage (or a failed
// measurement) is an I/O error carrying the application error.
class BudgetedWriter final : public ByteSink {
 public:
  BudgetedWriter(ByteSink& inner, std::optional<SpaceTracker> space) : inner_(inner), space_(space) {}

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    const std::uint64_t n = bytes.size();
    if (space_) {
      // Asking the system before every write would be slow, so the free space is counted down and
      // measured again once kSpaceRecheck bytes have been charged, or at once for a write that
      // large.
      if (n >= space_->recheck) {
        auto measured = safe_fs::available_data_space(space_->path, space_->env);
        if (!measured) return fail(detail::io_carrying(std::move(measured).error()));
        // The smaller figure wins, so a new measurement can lower the budget when others fill the
        // disk but does not raise it.
        space_->available = std::min(space_->available, *measured);
        space_->recheck = kSpaceRecheck;
      }
      if (space_->available < n) return fail(detail::io_carrying(detail::short_of_space(n, space_->available)));
      // The whole chunk is charged before it is written and is not given back if the write fails.
      space_->available -= n;
      space_->recheck = saturating_sub(space_->recheck, n);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto w = inner_.write(bytes.subspan(done));
      if (!w) {
        if (detail::is_interrupted(w.error())) continue;
        return fail(std::move(w).error());
      }
      // A sink that accepts nothing without an error would keep this loop turning forever.
      if (*w == 0) return fail(AppError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
      done += *w;
    }
    return bytes.size();
  }
  Result<void> flush() override { return inner_.flush(); }

 private:
  ByteSink& inner_;
  std::optional<SpaceTracker> space_;
};

}  // namespace

namespace {

// copy_bounded through the caller's buffer of kCopyBuffer bytes.
Result<void> copy_bounded_through(std::uint8_t* buffer, const ReadFn& data, ByteSink& writer,
                                  std::string_view member_path, std::uint64_t declared_size,
                                  std::uint64_t& declared_used, std::uint64_t disk_limit,
                                  const runtime::CancellationToken& cancel) {
  std::uint64_t copied = 0;
  for (;;) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    // What this member may still deliver: the smaller of its declared remainder and the remainder
    // of the run's budget.
    const std::uint64_t allowance =
        std::min(saturating_sub(declared_size, copied), saturating_sub(disk_limit, declared_used));
    // One byte more than allowed is requested, so that surplus data shows itself. With 100 bytes
    // declared and 100 copied the allowance is 0 and 1 byte is asked for: getting none is the
    // proper end, getting one is too much. The largest value is left alone because adding 1 would
    // wrap it to 0.
    const std::uint64_t ask = allowance == std::numeric_limits<std::uint64_t>::max() ? allowance : allowance + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ask, kCopyBuffer));
    auto got = data(std::span<std::uint8_t>(buffer, want));
    if (!got) {
      if (detail::is_interrupted(got.error())) continue;
      std::string text = fmt::format("{} 读取失败: {}", member_path, got.error().detail());
      // A decoder's refusal is damage; a carried cancellation or a failed
      // read of the file itself is not the archive's fault.
      const auto* io = got.error().io_error();
      if (io && (io->inner || io->message.empty()))
        return fail(AppError::unsafe_archive(std::move(text)).keyed("archive.member_read_failed", {{"path", std::string(member_path)}}));
      return fail(detail::damaged(std::move(text)));
    }
    const std::size_t n = *got;
    // fault: a reader of this program handing back more than it was given room for
    if (n > want) return fail(AppError::unsafe_archive(fmt::format("{} 读取失败: reader overran its buffer", member_path)));
    if (n == 0) {
      // The stream ended early: fewer bytes arrived than the entry declared.
      if (copied != declared_size) return fail(detail::damaged(fmt::format("{} 实际大小与声明不符", member_path)));
      return {};
    }
    // Tested before the write, so surplus bytes do not reach the sink.
    if (n > allowance)
      return fail(AppError::unsafe_archive(fmt::format("{} 实际读取超过声明大小或可用磁盘预算", member_path))
                      .keyed("archive.member_over_declared", {{"path", std::string(member_path)}}));
    // Counts across the run and not just this member, so many small members together meet the same
    // disk limit as one large member.
    declared_used += n;
    copied += n;
    auto w = writer.write(std::span<const std::uint8_t>(buffer, n));
    if (!w) {
      // Writer errors leave here as I/O errors in either case, without the "read failed" wording
      // that is meant for the archive's side.
      if (w.error().is(error::Kind::Io)) return fail(std::move(w).error());
      return fail(detail::io_carrying(std::move(w).error()));
    }
  }
}

}  // namespace

// For callers with no buffer at hand; it allocates one per call, while Processing passes the
// buffer it keeps for the whole run.
Result<void> copy_bounded(const ReadFn& data, ByteSink& writer, std::string_view member_path,
                          std::uint64_t declared_size, std::uint64_t& declared_used, std::uint64_t disk_limit,
                          const runtime::CancellationToken& cancel) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  return copy_bounded_through(buffer.get(), data, writer, member_path, declared_size, declared_used, disk_limit,
                              cancel);
}

// ---- Processing ----------------------------------------------------------------------------

Result<Processing> Processing::create(std::optional<safe_fs::platform::StagingDirectory> staging,
                                      std::optional<std::string> root_prefix, std::uint64_t disk_limit,
                                      runtime::CancellationToken cancel, const env::Env& env) {
  // The prefix has to be a single plain directory name, because strip_prefix compares it with the
  // start of a path as text.
  if (root_prefix) {
    TVL_TRY(paths::safe_join("", *root_prefix));
    const auto& p = *root_prefix;
    if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos || p == "." || p.empty())
      return fail(unsafe_archive("无效的根目录前缀"));
  }
  Processing out;
  out.cancel = std::move(cancel);
  out.root_prefix = std::move(root_prefix);
  out.disk_limit = disk_limit;
  // Kept as a pointer, so `env` has to outlive the Processing.
  out.env = &env;
  if (staging) {
    out.space_path = staging->path();
    // The first measurement comes before `staging` is moved; later ones can only lower this
    // figure.
    out.space_available = TVL_TRY(safe_fs::available_data_space(staging->path(), env));
    out.staging = std::move(staging);
  }
  return out;
}

Result<void> Processing::metadata(std::uint64_t cost) {
  // Refused before anything is subtracted, so the unsigned budget cannot wrap. It limits the
  // memory that names and entries may take, which an archive of many empty members would otherwise
  // leave unbounded.
  if (metadata_budget < cost) return fail(unsafe_archive("归档路径与索引超过可用元数据预算"));
  metadata_budget -= cost;
  return {};
}

// Enters a path and its parents into the name index: "a/b/c.txt" adds "a" and "a/b" as directories
// and then the file. Registering parents is what reveals a file in one entry being used as a
// directory in another.
Result<void> Processing::register_path(std::string_view relative, bool is_dir) {
  // The non-empty parts between separators, each prefix of them in turn.
  std::string prefix;
  prefix.reserve(relative.size());
  std::size_t start = 0;
  const auto next_part = [&]() -> std::optional<std::string_view> {
    while (start <= relative.size()) {
      std::size_t end = relative.find('/', start);
      if (end == std::string_view::npos) end = relative.size();
      const std::string_view part = relative.substr(start, end - start);
      start = end + 1;
      // Empty parts are skipped, so doubled or trailing separators do not produce extra prefixes.
      if (!part.empty()) return part;
    }
    return std::nullopt;
  };
  for (auto part = next_part(); part;) {
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(*part);
    // The next part is fetched before the current prefix is judged: if there is one, the prefix
    // must be a directory, whatever the entry itself is.
    part = next_part();
    const bool prefix_is_dir = part.has_value() || is_dir;
    std::string key = detail::full_lowercase(prefix);
    auto found = names.find(key);
    if (found != names.end()) {
      // Meeting the same directory again in the same spelling is normal. Everything else clashes:
      // "Mods" after "mods", which would merge on a file system that ignores case, the same file
      // twice, or one name as both file and directory.
      if (found->second.exact == prefix && found->second.is_dir && prefix_is_dir) continue;
      return fail(AppError::unsafe_archive(fmt::format("条目路径冲突: {}", relative))
                      .keyed("archive.entry_path_conflict", {{"path", std::string(relative)}}));
    }
    TVL_TRY(metadata(key.size() + prefix.size() + 128));
    // Names use disk space too, so even an empty file or a directory is charged a fixed amount.
    // Prefixes already known took the `continue` above and are not charged again.
    if (staging) {
      if (space_recheck <= kStagedNameCost) {
        const std::uint64_t measured = TVL_TRY(safe_fs::available_data_space(*space_path, *env));
        space_available = std::min(space_available, measured);
        space_recheck = kSpaceRecheck;
      }
      if (space_available < kStagedNameCost) return fail(detail::short_of_space(kStagedNameCost, space_available));
      space_available -= kStagedNameCost;
      space_recheck -= kStagedNameCost;
    }
    names.emplace(std::move(key), NameSlot{prefix, prefix_is_dir});
  }
  return {};
}

// The entrance for readers that have not checked the name yet: an accepted name goes on to the
// other overload, a rejected one to refuse().
Result<void> Processing::entry(ArchiveEntry e, const ReadFn& data) {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  auto joined = checked_entry_name(e);
  if (!joined) return refuse(std::move(e), std::move(joined).error(), data);
  return entry(std::move(e), std::move(*joined), data);
}

Result<void> Processing::refuse(ArchiveEntry e, AppError why, const ReadFn& data) {
  // Setting a member aside is possible in a review run and for an unsafe-archive error alone;
  // otherwise the error ends the run.
  if (!keep_refused || !why.is(error::Kind::UnsafeArchive)) return fail(std::move(why));
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(metadata(3 * static_cast<std::uint64_t>(e.path.size()) + 192));
  if (e.size > saturating_sub(disk_limit, declared_used)) return fail(unsafe_archive("声明解压大小超过可用磁盘预算"));
  if (!copy_buffer_) copy_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  DiscardSink sink;
  // The data is still read to its end, which moves a sequential stream on to the next member. It
  // also counts against the disk limit, so a refused member cannot expand beyond the budget.
  TVL_TRY(copy_bounded_through(copy_buffer_.get(), data, sink, e.path, e.size, declared_used, disk_limit, cancel));
  // The number of accepted entries so far, which records where in the archive's order the refused
  // member stood.
  const std::size_t before = entries.size();
  refused.push_back(RefusedMember{std::move(e), std::move(why), before});
  return {};
}

// The main path for one member. Declared sizes and budgets are tested before any data is read, the
// name is registered before anything is created, and the entry is listed last.
Result<void> Processing::entry(ArchiveEntry e, CheckedName joined, const ReadFn& data) {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(metadata(3 * static_cast<std::uint64_t>(e.path.size()) + 192));
  // Rejects an oversized claim at once; copy_bounded_through then holds the real data to that
  // claim.
  if (e.size > saturating_sub(disk_limit, declared_used)) return fail(unsafe_archive("声明解压大小超过可用磁盘预算"));
  if (staging && e.size > space_available) return fail(detail::short_of_space(e.size, space_available));

  // The joined name is valid UTF-8, so it is its own lossy form.
  std::string stripped;
  // `stripped` stays empty for a root directory, and becomes empty when the entry is the prefix
  // directory itself.
  if (joined) stripped = root_prefix ? strip_prefix(*joined, root_prefix) : std::move(*joined);

  std::optional<SpaceTracker> tracker;
  if (staging) tracker.emplace(SpaceTracker{*space_path, space_available, space_recheck, *env});
  // One buffer serves every member of the run: an archive of many small
  // members would otherwise take and give back 64 KiB for each.
  if (!copy_buffer_) copy_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  auto copy = [&](ByteSink& sink) -> Result<void> {
    BudgetedWriter writer(sink, tracker);
    return copy_bounded_through(copy_buffer_.get(), data, writer, e.path, e.size, declared_used, disk_limit, cancel);
  };

  if (stripped.empty()) {
    // A file named exactly like the prefix would have no name left after the cut.
    if (!e.is_dir) return fail(unsafe_archive("不能剥离文件条目"));
    DiscardSink sink;
    // Nothing is created, but the data is still read: for a directory declared as 0 bytes, a
    // single byte is an error.
    TVL_TRY(copy(sink));
  } else {
    // A joined name, and what is left of it once the prefix is cut, joins
    // to itself: every component passed the rules and the separators are
    // single "/". Only a first component beginning with "~" is judged again,
    // since that rule reads the first component, which dropping "./" or the
    // prefix may have changed.
    std::string rejoined;
    if (stripped.front() == '~') rejoined = TVL_TRY(paths::safe_relative(stripped));
    const std::string_view relative_text = stripped.front() == '~' ? std::string_view(rejoined) : stripped;
    // Comes before any branch that creates something, so a clash is found before it can touch an
    // existing file.
    TVL_TRY(register_path(relative_text, e.is_dir));
    // Capturing takes precedence over staging: in such a run files are hashed in memory and not
    // written out.
    if (capture && !e.is_dir) {
      auto limit_at = capture->find(stripped);
      const bool wanted = limit_at != capture->end();
      TVL_TRY(metadata(static_cast<std::uint64_t>(stripped.size()) + 128));
      MemberProofWriter proof(wanted ? limit_at->second : 0);
      TVL_TRY(copy(proof));
      // The path recorded here is the name inside the archive, whereas the staged branch below
      // records the location on disk.
      members.push_back(MemberHash{fs::path(stripped), proof.finish(), std::nullopt});
      if (wanted) {
        ArchiveMemberPrefix prefix;
        prefix.bytes = proof.take_kept();
        // With a limit of 1024, a member of 4096 bytes is marked truncated, while one of exactly
        // 1024 bytes is complete.
        prefix.truncated = prefix.bytes.size() < e.size;
        captured.insert_or_assign(stripped, std::move(prefix));
      }
    } else if (!staging) {
      DiscardSink sink;
      TVL_TRY(copy(sink));
    } else if (e.is_dir) {
      TVL_TRY(staging->create_dir_all(fs::path(relative_text)));
      DiscardSink sink;
      TVL_TRY(copy(sink));
    } else {
      const fs::path relative(relative_text);
      safe_fs::Fd file = TVL_TRY(staging->create_file(relative));
      fs::path staged = staging->path() / relative;
      if (hash_aside_) {
        // Cleared before the attempt, so the thread is tried for once, at the first staged file.
        // Runs that stage no file do not start one.
        hash_aside_ = false;
        // On a single hardware thread the hashing would only compete with the writing.
        if (runtime::hardware_threads() > 1) {
          try {
            hasher_ = std::make_shared<StagedHasher>();
          } catch (const std::system_error&) {
            // No thread: the files are hashed as they are written.
          }
        }
      }
      // members.size() is the slot that the push_back below will fill, so nothing may be added to
      // `members` in between, or settle() would give the digest to another file.
      HashedOutput output(std::move(file), staged, hasher_.get(), members.size());
      TVL_TRY(copy(output));
      auto flushed = output.flush();
      if (!flushed) return fail(flushed.error().is(error::Kind::Io) ? flushed.error() : detail::io_carrying(flushed.error()));
      // Taken after the last write and before the file is closed, so the stamp describes the
      // finished contents.
      const WrittenStamp stamp = TVL_TRY(output.stamp());
      members.push_back(MemberHash{std::move(staged), output.finish(), stamp});
      output.close();
    }
  }
  // Reached when the member was handled in full, so `entries` holds no member whose data failed a
  // check.
  entries.push_back(std::move(e));
  return {};
}

// ---- CheckedInput ---------------------------------------------------------------------------

namespace {
// Four times the file length plus a fixed allowance that leaves tiny files room for repeated
// reads: 1000 bytes give 4000 + 131072 = 135072. If the arithmetic overflows, the budget is the
// largest value and not a small wrapped one.
std::uint64_t default_read_budget(std::uint64_t length) {
  std::uint64_t four = 0;
  if (__builtin_mul_overflow(length, 4, &four)) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t out = 0;
  if (__builtin_add_overflow(four, 131072, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}
}  // namespace

CheckedInput::CheckedInput(int fd, std::uint64_t length, runtime::CancellationToken cancel)
    : CheckedInput(fd, length, default_read_budget(length), std::move(cancel)) {}

CheckedInput::CheckedInput(int fd, std::uint64_t length, std::uint64_t read_budget, runtime::CancellationToken cancel)
    : fd_(fd), length_(length), read_budget_(read_budget), cancel_(std::move(cancel)) {}

Result<std::size_t> CheckedInput::read(std::span<std::uint8_t> buffer) {
  if (cancel_.is_cancelled()) return fail(archive_zip::cancelled_io());
  // The end is tested before the budget, so a reader that has used up its budget exactly at the
  // end still gets a normal end of file.
  if (buffer.empty() || position_ >= length_) return std::size_t{0};
  // Seeking back does not refund the budget, so structures that make a decoder read the same
  // region over and over run into this limit.
  if (read_budget_ == 0) return fail(detail::io_text("归档压缩数据重复读取超过字节预算"));
  const std::size_t want =
      static_cast<std::size_t>(std::min({length_ - position_, read_budget_, static_cast<std::uint64_t>(buffer.size())}));
  for (;;) {
    // pread leaves the descriptor's own offset alone; `position_` is the one that counts here.
    const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) {
        if (cancel_.is_cancelled()) return fail(archive_zip::cancelled_io());
        continue;
      }
      return fail(AppError::io_errno(errno, error::op_fd("pread", fd_, "archive")));
    }
    // Advances by what was really read. If the file has shrunk, this is 0 and looks like an end;
    // the length check after the run reports the change.
    position_ += static_cast<std::uint64_t>(n);
    read_budget_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Result<std::uint64_t> CheckedInput::seek(archive_zip::Whence whence, std::int64_t offset) {
  if (cancel_.is_cancelled()) return fail(archive_zip::cancelled_io());
  std::uint64_t base = 0;
  switch (whence) {
    case archive_zip::Whence::Start: base = 0; break;
    case archive_zip::Whence::Current: base = position_; break;
    case archive_zip::Whence::End: base = length_; break;
  }
  std::uint64_t target = 0;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target))
      return fail(archive_zip::offset_out_of_range());
  } else {
    // Negating the smallest 64-bit value directly would overflow, so 1 is added before the
    // negation and again after it: -5 becomes -(-4) + 1 = 5.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return fail(archive_zip::offset_out_of_range());
    target = base - back;
  }
  // The end itself is a valid target, anything beyond it is not. `position_` is assigned after
  // this test, so a failed seek leaves it as it was.
  if (target > length_) return fail(archive_zip::offset_out_of_range());
  position_ = target;
  return position_;
}

Result<std::uint64_t> CheckedInput::position() {
  if (cancel_.is_cancelled()) return fail(archive_zip::cancelled_io());
  if (position_ > length_) return fail(archive_zip::offset_out_of_range());
  return position_;
}

}  // namespace tvl::archive
