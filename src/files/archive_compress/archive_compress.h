#pragma once
// tvl::archive::archive_compress — one prepared directory (the snapshot
// directory) compressed by the bundled 7-Zip into one new 7z or zip file.
//
// Owns the checks around the 7-Zip run: both paths made absolute and
// normalised, the snapshot's name and the output's name plain portable
// names, no overlap between them, the snapshot directory proven to be the
// same real directory before and after the checks, no link or special file
// anywhere below it, a disk reservation for the archive, and 7-Zip writing
// into a private ".tvl-compress-<uuid>" directory beside the output, from
// where the result is moved into place with a no-replace rename. On success
// the output exists and nothing else is left; on failure nothing was created
// at the output path and the staging directory is gone.
//
// Every member is stored under the snapshot directory's own name (7-Zip
// gets "./<name>" relative to the snapshot's parent).
//
// 7-Zip is the one under the Env's resource directory, and the disk
// reservation is checked against the free space the Env reports.
//
// Locks: none (it does not take ARCHIVE_WORK). Threads: synchronous on the
// caller's thread (the blocking pool); 7-Zip is waited for without a time
// limit and the call cannot be cancelled.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}

namespace tvl::archive::archive_compress {

inline constexpr std::uint64_t kMaxWalkEntries = 100'000;
inline constexpr std::uint64_t kMaxMetadataEstimate = 64ull << 20;
inline constexpr std::uint64_t kFixedAllowance = 65'536;

// Compresses `snapshot_dir` into `output` ("payload.7z" or "payload.zip" by
// convention); `format` is exactly "7z" or "zip" (else Invalid
// "压缩格式只能是 zip 或 7z", before any path is touched). Refusals include
// Denied "压缩快照与输出路径不能重叠", Conflict "压缩输出对象已存在",
// Conflict "压缩快照目录已被替换", Denied "事务快照包含链接或特殊文件",
// Other "7-Zip 压缩失败: {status}", UnsafeArchive "7-Zip 生成了空归档" and
// the errors of seven_zip::command. Cancelling `cancel` (when given) kills
// the running 7-Zip and gives Cancelled; nothing is left at the output.
Result<void> compress_snapshot(const std::filesystem::path& snapshot_dir, const std::filesystem::path& output,
                               std::string_view format, const env::Env& env,
                               const runtime::CancellationToken* cancel = nullptr);

// The bytes the archive may need: total file size + total/50 + a metadata
// estimate (3 × member path length + 192 per entry, the root included) +
// 65,536. Walks without following links: fewer than 100,000 entries
// (Invalid "目录条目数量超过压缩预算"), no link or special file (Denied
// "事务快照包含链接或特殊文件"), UTF-8 names (Invalid
// "事务快照包含非 UTF-8 路径名"), every member passing the archive entry
// rules; overflows are Invalid "目录总大小溢出", "目录条目元数据超过压缩预算"
// (also above 64 MiB) and "压缩磁盘预算溢出".
Result<std::uint64_t> archive_reserve(const std::filesystem::path& snapshot_dir, std::string_view root_name);

// The path's last component as text: Invalid "{label} 必须包含有效的 UTF-8
// 文件名" when there is none or it is not UTF-8, paths::safe_join's refusal
// as it is, Invalid "{label} 必须是普通路径名" when it is not one component.
Result<std::string> portable_name(const std::filesystem::path& path, std::string_view label);

// An absolute, lexically normalised path (relative ones joined to the
// current directory; Io when that cannot be read).
Result<std::filesystem::path> absolute_lexical(const std::filesystem::path& path);

// The identity of an existing real directory (no link followed), proven by
// opening and listing it: Denied "目录不存在或不是普通目录: {path}" when
// nothing of that kind is there.
Result<safe_fs::FileIdentity> directory_identity(const std::filesystem::path& path);

}  // namespace tvl::archive::archive_compress
