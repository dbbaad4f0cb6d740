// Staging the output of a compress or extract entry, and the engine's
// archive operations.

#include <fmt/format.h>

#include "files/archive_compress/archive_compress.h"
#include "files/archive_extract/archive_extract.h"
#include "base/paths/paths.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "files/transaction_archive/transaction_archive.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/fingerprint.h"

namespace tvl::transaction::archive_ops {

namespace {

namespace pf = safe_fs::platform;

// Builds the output of a compress or extract entry inside its staging directory and returns the
// path together with a fingerprint of what was written. stage_output picks the branch:
// stage_compress copies the source while hashing it and hands the copy to 7-Zip, while
// stage_extract unpacks the archive against its expected digest. Both run 7-Zip under a Watchdog
// that shares a cancellation token with the call. The Operations methods forward to the free
// functions, with the staging options added.
AppError short_of_space(std::uint64_t needed, std::uint64_t available) {
  return AppError::invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, available))
      .keyed("files.no_space", {{"needed", std::to_string(needed)}, {"available", std::to_string(available)}});
}

// Cancels a token once a time limit has passed, unless disarmed first.
class Watchdog {
 public:
  // The timer's callback holds its own copy of the token, so fired() depends on copies sharing one
  // cancelled state. Declaring token_ before timer_ has it ready when the timer is armed.
  Watchdog(runtime::Runtime& rt, std::chrono::milliseconds limit, runtime::CancellationToken token)
      : token_(token), timer_(rt.run_after(limit, [token] { token.cancel(); })) {}
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return token_.is_cancelled(); }

 private:
  runtime::CancellationToken token_;
  runtime::TimerHandle timer_;
};

Result<fs::path> stage_compress(const storage::AppPaths& layout, const env::Env& env, const FileOp& op,
                                const Fingerprint& source, const pf::StagingDirectory& staging,
                                const StageOptions& options) {
  const std::string format = TVL_TRY(compression_format(op.dst));
  const std::uint64_t free = TVL_TRY(safe_fs::available_data_space(staging.path(), env));
  // Must come before the subtraction below, which is unsigned and would wrap. With 1,000,000 bytes
  // free the budget becomes 991,808.
  if (free < kSnapshotReserve) return fail(short_of_space(kSnapshotReserve, free));
  // target_dir stays null until the snapshot directory exists; it has to be set before
  // tree_fingerprint runs.
  TreeCopy copy{nullptr,
                safe_fs::DiskBudget(staging.path(), free - kSnapshotReserve, kFreeSpaceQueryDistance - kSnapshotReserve,
                                    env),
                source.size};
  // Refuses an oversized source before any directory is created. Passing is no guarantee, since
  // the copy also charges 4,096 bytes per entry.
  TVL_TRY(copy.budget.require(source.size));

  // The extra level keeps the snapshot apart from the output: a source folder named "payload.zip"
  // becomes "input/payload.zip" and cannot collide with the archive "payload.zip".
  TVL_TRY(staging.create_dir_all("input"));
  const std::string name = TVL_TRY(directory_name(op.src));
  auto snapshot = TVL_TRY(pf::StagingDirectory::create(staging.path() / "input" / name));
  // The snapshot holds a second copy of the user's folder; it goes as soon
  // as 7-Zip is done with it, whatever the outcome.
  auto snapshot_cleanup = TVL_TRY(snapshot.cleanup_guard());
  copy.target_dir = &snapshot;
  const Fingerprint copied = TVL_TRY(tree_fingerprint(layout, op.src, op.src, &copy));
  // The hash covers the same bytes that went into the snapshot, so equality shows that 7-Zip will
  // pack the previewed content even if the source changes afterwards.
  if (copied != source) return fail(ownership_conflict(op.src));
  TVL_TRY(snapshot.verify_path());
  TVL_TRY(staging.verify_path());

  const fs::path output = staging.path() / ("payload." + format);
  runtime::CancellationToken token;
  // The limit starts here, so the time spent copying and hashing the source does not count towards
  // it.
  Watchdog watchdog(env.runtime(), options.seven_zip_limit, token);
  auto packed = archive::archive_compress::compress_snapshot(snapshot.path(), output, format, env, &token);
  auto removed = snapshot_cleanup.remove_now();
  // The timer matters only when packing failed; a run that succeeds just as the limit passes is
  // kept. A packing error is reported ahead of a removal error, yet a failed removal alone still
  // fails the stage.
  if (!packed && watchdog.fired()) return fail(AppError::other("7-Zip 运行超过时间上限，已停止"));
  TVL_TRY(std::move(packed));
  TVL_TRY(std::move(removed));
  return output;
}

Result<fs::path> stage_extract(const env::Env& env, const FileOp& op, const Fingerprint& source,
                               const pf::StagingDirectory& staging, const StageOptions& options) {
  const fs::path output = staging.path() / "payload";
  runtime::CancellationToken token;
  Watchdog watchdog(env.runtime(), options.seven_zip_limit, token);
  auto extraction = archive::extract_verified_archive_cancellable(op.src, output, source.sha256, token, env);
  if (!extraction) {
    if (watchdog.fired()) return fail(AppError::other("7-Zip 运行超过时间上限，已停止"));
    return fail(std::move(extraction).error());
  }
  // The tree stays until the engine has renamed it into place; the
  // engine's guard of the whole staging directory removes it otherwise.
  extraction->cleanup.disarm();
  return output;
}

}  // namespace

Result<StagedOutput> stage_output(const storage::AppPaths& layout, const env::Env& env, const PlannedEntry& entry,
                                  const std::optional<Fingerprint>& source, const pf::StagingDirectory& staging,
                                  const StageOptions& options) {
  // fault: the pre-flight fingerprints every archive source
  if (!source) return fail(AppError::conflict("缺少归档源的预览指纹"));
  const FileOp& op = entry.operation;
  fs::path output;
  if (op.op == Op::Compress) {
    output = TVL_TRY(stage_compress(layout, env, op, *source, staging, options));
  } else if (op.op == Op::Extract) {
    output = TVL_TRY(stage_extract(env, op, *source, staging, options));
  } else {
    // fault: called for archive operations only
    return fail(AppError::invalid(fmt::format("不是归档操作: {}", op_name(op.op))));
  }
  TVL_TRY(staging.verify_path());
  TVL_TRY(validate_names(op.dst));
  // Reads the output back from staging, but judges the extracted tree by op.dst, where it will
  // live, so the rules for that place apply before the move.
  Fingerprint fingerprint = op.op == Op::Compress ? TVL_TRY(file_fingerprint(output))
                                                  : TVL_TRY(tree_fingerprint(layout, output, op.dst, nullptr));
  return StagedOutput{std::move(output), std::move(fingerprint)};
}

Result<Fingerprint> Operations::source_fingerprint(const storage::AppPaths& layout, const FileOp& op,
                                                   const fs::path& source, const fs::path& target,
                                                   FormatCheck format) const {
  // The namespace qualifier is required: inside the member, the bare name would find the member
  // itself.
  return archive_ops::source_fingerprint(layout, op, source, target, format);
}

Result<StagedOutput> Operations::stage_output(const storage::AppPaths& layout, const env::Env& env,
                                              const PlannedEntry& entry, const std::optional<Fingerprint>& source,
                                              const pf::StagingDirectory& staging) const {
  // Passing options_ matters, because the free function would otherwise fall back to its six-hour
  // default.
  return archive_ops::stage_output(layout, env, entry, source, staging, options_);
}

Result<Fingerprint> Operations::output_fingerprint(const storage::AppPaths& layout, const FileOp& op,
                                                   const fs::path& current) const {
  return archive_ops::output_fingerprint(layout, op, current);
}

}  // namespace tvl::transaction::archive_ops
