#pragma once
// tvl::transaction::archive_ops (module transaction_archive) — what is
// particular to the "compress" and "extract" operations of reviewed file
// plans: the member-name and format rules, the source fingerprint stored in
// the plan entry and recomputed before apply, the file and tree fingerprints
// that can copy a folder into a snapshot while they hash it, and the staging
// of an entry's output (a verified snapshot compressed by 7-Zip, or a
// verified extraction) before the engine moves it into place.
//
// Layering: the engine (module transaction) owns the plan-wide rules it
// needs while building plans (`validate_names`, `require_new_destination`,
// `validate_plan_overlaps`, declared in archive_checks.h in this same
// namespace) and reaches everything else here through its
// `transaction::ArchiveOps` interface. This module sits above the engine and
// the archive modules (archive, archive_extract, archive_compress) and
// implements that interface as `Operations`, which the shell hands to the
// engine when it creates it. The dependency graph stays acyclic:
// transaction <- transaction_archive -> archive*.
//
// Thread safety: no state is kept between calls; everything runs
// synchronously on the caller's thread, normally a blocking-pool thread that
// holds `transaction::write_lock()`. No lock is taken here; the verified
// extraction takes `archive::ARCHIVE_WORK` itself.
//
// 7-Zip inside an apply: an extraction gets a cancellation token that a
// timer of the environment's runtime cancels after
// `StageOptions::seven_zip_limit` (6 hours by default), so a hung child
// cannot hold the write lock forever; the run then
// fails with Other "7-Zip 运行超过时间上限，已停止". Compression runs
// through `archive_compress::compress_snapshot`, which takes no token and
// so has no such limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/storage/storage.h"
#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"

namespace tvl::env {
class Env;
}

namespace tvl::env {
class Env;
}

namespace tvl::transaction::archive_ops {

inline constexpr std::size_t kReadChunk = 65'536;
inline constexpr std::size_t kMaxTreeEntries = 100'000;
inline constexpr std::size_t kMaxPathComponents = 128;
inline constexpr std::uint64_t kMaxTreeMetadata = 64ull << 20;
inline constexpr std::uint64_t kEntrySpaceCharge = 4'096;
inline constexpr std::uint64_t kFreeSpaceQueryDistance = 32ull << 20;
// Held back from the staging volume before a snapshot copy starts.
inline constexpr std::uint64_t kSnapshotReserve = 8'192;

// The copy target of a tree or file fingerprint while a folder is copied
// into a snapshot: every directory and file read is recreated inside
// `target_dir`, every byte is charged to `budget` (4,096 bytes per entry on
// top), and `remaining` bounds what the tree may still hold (a file larger
// than it is a changed source).
struct TreeCopy {
  const safe_fs::platform::StagingDirectory* target_dir = nullptr;  // borrowed
  safe_fs::DiskBudget budget;
  std::uint64_t remaining = 0;
};

// Accepts one member name (raw bytes): Invalid "归档条目名必须是 UTF-8";
// paths::safe_join's UnsafeArchive refusals as they are; Denied
// "归档条目名不能包含路径分隔符" when the join changes the bytes (a
// backslash). Returns the name as text.
Result<std::string> portable_member(std::string_view name);

// The last normal component of a compression source, accepted as a member
// name; Invalid "压缩源必须是普通文件夹" when there is none ("/", "..").
Result<std::string> directory_name(const fs::path& path);

// "7z" or "zip" from the extension of the final component (ASCII case
// ignored); Invalid "压缩目标必须以 .zip 或 .7z 结尾" otherwise.
Result<std::string> compression_format(const fs::path& destination);

// {"file", length, SHA-256} of the regular file at `path`, opened without
// following links and proven to be the file at the path before and after
// reading; a file that grows, shrinks or is swapped meanwhile is
// ownership_conflict(path). With `copy`, the bytes also go to `target` (a
// new file inside the snapshot), charged to the budget, and the target is
// flushed and closed at the end.
Result<Fingerprint> file_fingerprint(const fs::path& path, TreeCopy* copy = nullptr, safe_fs::Fd target = {});

// {"dir", total file size, tree digest} of the folder `root`: one SHA-256
// over the compact records ["<relative path>",{kind,size,sha256}] of every
// entry in component order. Every entry name passes `portable_member`, no
// two paths differ only in case (UnsafeArchive
// "归档目录包含大小写冲突的路径: <path>"), at most 100,000 entries, 128
// components per path and 64 MiB of path metadata (Invalid
// "归档目录的条目数、路径深度或元数据超过限制"), no protected component, and
// when `logical` (where the tree counts as living) lies in the data folder's
// "downloads" or "staging", no ".part" or ".rejected" entry (Denied
// "归档操作不能访问未完成或隔离的载荷"). Directories are walked through
// descriptors checked against the identity recorded when they were met; a
// directory or file replaced meanwhile is ownership_conflict. With `copy`
// the tree is recreated inside the copy target as it is read.
Result<Fingerprint> tree_fingerprint(const storage::AppPaths& paths, const fs::path& root, const fs::path& logical,
                                     TreeCopy* copy = nullptr);

// The source fingerprint of a compress (the tree of `src`, after the format
// and folder-name rules) or extract (the archive file; with
// FormatCheck::Detect also a recognised zip, 7z, tar or rar, else
// Unsupported "无法识别归档格式: <name>") operation. Invalid for other
// operations.
Result<Fingerprint> source_fingerprint(const storage::AppPaths& paths, const FileOp& op, const fs::path& src,
                                       const fs::path& dst, FormatCheck format);

struct StageOptions {
  // After this long a 7-Zip extraction inside an apply is stopped.
  std::chrono::milliseconds seven_zip_limit = std::chrono::hours(6);
};

// Builds the output of a compress or extract entry inside `staging` (the
// entry's fresh private directory): compress copies `src` into the snapshot
// "input/<folder name>" while fingerprinting it (must equal `source`, else
// ownership_conflict(src)), then 7-Zip packs it into "payload.7z" or
// "payload.zip" and the snapshot is removed; extract unpacks `src` into
// "payload" through the verified extraction with `source.sha256` as the
// expected digest. Then the output is fingerprinted (a tree with `dst` as
// its logical place). Conflict "缺少归档源的预览指纹" without `source`;
// Invalid "磁盘空间不足：需要 {} 字节，可用 {} 字节" when the snapshot does
// not fit. Free space (the snapshot's budget, the extraction's) and the
// resource directory of 7-Zip are read from `env`, and the watchdog's timer
// runs on `env.runtime()`. Nothing is written outside `staging`.
Result<StagedOutput> stage_output(const storage::AppPaths& paths, const env::Env& env, const PlannedEntry& entry,
                                  const std::optional<Fingerprint>& source,
                                  const safe_fs::platform::StagingDirectory& staging,
                                  const StageOptions& options = {});

// The fingerprint of a written output now at `current` for the rollback
// content check: file_fingerprint for compress, tree_fingerprint with
// `op.dst` as logical place for extract.
Result<Fingerprint> output_fingerprint(const storage::AppPaths& paths, const FileOp& op, const fs::path& current);

// The engine's archive operations through the functions above, staging
// with `options`. Tests derive from it to strike between the steps.
class Operations : public ArchiveOps {
 public:
  explicit Operations(StageOptions options = {}) : options_(options) {}

  Result<Fingerprint> source_fingerprint(const storage::AppPaths& paths, const FileOp& op, const fs::path& source,
                                         const fs::path& target, FormatCheck format) const override;
  Result<StagedOutput> stage_output(const storage::AppPaths& paths, const env::Env& env, const PlannedEntry& entry,
                                    const std::optional<Fingerprint>& source,
                                    const safe_fs::platform::StagingDirectory& staging) const override;
  Result<Fingerprint> output_fingerprint(const storage::AppPaths& paths, const FileOp& op,
                                         const fs::path& current) const override;

 private:
  StageOptions options_;
};

}  // namespace tvl::transaction::archive_ops
