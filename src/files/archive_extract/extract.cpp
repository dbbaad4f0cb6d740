// The verified extraction: 7-Zip decodes a private copy to its standard
// output, and the stream is cut into the members the in-process verification
// listed, each written through the staging directory's no-follow operations
// and hashed. The extraction is accepted only when both passes agree member
// for member.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "files/archive_extract/archive_extract.h"
#include "base/paths/paths.h"
#include "platform/env/env.h"

namespace tvl::archive::archive_extract {

namespace fs = std::filesystem;

Result<std::string> type_switch_for(std::string_view format, const std::array<std::uint8_t, 8>& magic) {
  static constexpr std::uint8_t kRar5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  static constexpr std::uint8_t kRar4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  if (format == "7z") return std::string("-t7z");
  if (format == "zip") return std::string("-tzip");
  if (format == "rar") {
    if (std::memcmp(magic.data(), kRar5, 8) == 0) return std::string("-trar5");
    if (std::memcmp(magic.data(), kRar4, 7) == 0) return std::string("-trar");
    return fail(AppError::unsafe_archive("RAR 文件头无效"));
  }
  if (format == "tar") {
    if (magic[0] == 0x1F && magic[1] == 0x8B) return std::string("-tgzip");
    if (magic[0] == 0x42 && magic[1] == 0x5A && magic[2] == 0x68) return std::string("-tbzip2");
    return std::string("-ttar");
  }
  // fault: the format comes from this program's own detection, one of those above
  return fail(AppError::unsafe_archive("不支持的 7-Zip 解压类型"));
}

Result<void> extract(const fs::path& resource_dir, const Snapshot& snapshot, std::string_view format,
                     std::span<const ArchiveEntry> entries, Processing& processing) {
  const std::string type_switch = TVL_TRY(type_switch_for(format, snapshot.magic()));
  const bool tar_stream = type_switch == "-tgzip" || type_switch == "-tbzip2";
  return with_decoder(resource_dir, snapshot.directory(), type_switch, processing.cancel,
                      [&](const ReadFn& stream) -> Result<void> {
                        if (tar_stream) return process_tar_stream(stream, processing);
                        for (const ArchiveEntry& listed : entries) {
                          std::uint64_t remaining = listed.size;
                          const ReadFn member = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
                            if (remaining == 0 || buffer.empty()) return std::size_t{0};
                            const auto want =
                                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
                            const std::size_t n = TVL_TRY(stream(buffer.first(want)));
                            remaining -= n;
                            return n;
                          };
                          TVL_TRY(processing.entry(listed, member));
                        }
                        return {};
                      });
}

}  // namespace tvl::archive::archive_extract

namespace tvl::archive {

namespace fs = std::filesystem;

namespace {

Result<fs::path> absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return fail(AppError::io(ec, error::op("absolute", path)));
  return paths::lexical_normalize(out);
}

AppError passes_differ() { return AppError::unsafe_archive("7-Zip 解压结果与预检的文件清单或 SHA-256 不符"); }

// The staged path with the staging path removed from its front, compared
// with the listed relative path component by component.
bool same_member(const fs::path& staged, const fs::path& staging_root, const fs::path& listed) {
  if (!paths::starts_with(staged, staging_root)) return false;
  auto it = staged.begin();
  for (auto root = staging_root.begin(); root != staging_root.end(); ++root) {
    if (root->empty()) continue;  // a trailing separator
    ++it;
  }
  fs::path rest;
  for (; it != staged.end(); ++it) rest /= *it;
  return paths::same_path(rest, listed) && !rest.empty();
}

Result<void> compare_passes(const std::vector<ArchiveEntry>& listed_entries, const std::vector<MemberHash>& listed,
                            const Processing& extracted, const fs::path& staging_root) {
  if (extracted.entries != listed_entries) return fail(passes_differ());
  if (extracted.members.size() != listed.size()) return fail(passes_differ());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!same_member(extracted.members[i].path, staging_root, listed[i].path)) return fail(passes_differ());
    if (extracted.members[i].sha256 != listed[i].sha256) return fail(passes_differ());
  }
  return {};
}

}  // namespace

Result<StagedExtraction> extract_open_file_with_work(int fd, std::string_view format, const fs::path& staging_path,
                                                     const std::optional<std::string>& member_prefix,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const runtime::CancellationToken& cancel, const env::Env& env,
                                                     const KnownArchive* known) {
  auto work = TVL_TRY(lock_archive_work(cancel));
  const fs::path staging = TVL_TRY(absolute_normal(staging_path));
  const std::uint64_t usable = TVL_TRY(disk_space_for(staging, env));
  const auto still_known = [&]() -> Result<bool> { return known && known->unchanged && TVL_TRY(known->unchanged(fd)); };

  // A file the caller vouches for before and after the copy is copied
  // without hashing: the copy holds the bytes it proved. Otherwise the copy
  // is checked against the digest as it is made.
  // A copy the caller made while vouching for the file, after its proof
  // began, holds those same bytes while the caller still vouches for it now.
  std::optional<archive_extract::Snapshot> snapshot;
  const archive_extract::Snapshot* input = nullptr;
  bool copied_known = false;
  if (expected_sha256 && TVL_TRY(still_known())) {
    if (known->copy) {
      input = known->copy;
      copied_known = true;
    } else {
      snapshot = TVL_TRY(archive_extract::Snapshot::create(fd, std::nullopt, cancel, env));
      copied_known = TVL_TRY(still_known());
      if (!copied_known) snapshot.reset();
    }
  }
  if (!input && !snapshot) snapshot = TVL_TRY(archive_extract::Snapshot::create(fd, expected_sha256, cancel, env));
  if (!input) input = &*snapshot;
  const auto rar = archive_extract::make_rar_backend(env);

  // Verification pass over the copy. It runs in capture mode with nothing
  // to keep, so that every regular member is hashed under its relative path
  // and the extraction can be compared with it digest by digest. The
  // caller's own pass over the same bytes stands for it, unless a prefix is
  // cut (the caller's pass cut none).
  const bool use_known_pass = copied_known && known->pass && !member_prefix;
  std::vector<ArchiveEntry> verified_entries;
  std::vector<MemberHash> verified_members;
  std::size_t verified_names = 0;
  if (use_known_pass) {
    verified_entries = known->pass->entries;
    verified_members = known->pass->members;
    verified_names = known->pass->names;
  } else {
    Processing verified = TVL_TRY([&]() -> Result<Processing> {
      safe_fs::Fd copy(::open(input->input_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!copy) return fail(AppError::io_errno(errno, error::op("open", input->input_path())));
      auto processing = TVL_TRY(Processing::create(std::nullopt, member_prefix, usable, cancel, env));
      return process_locked(copy.get(), format, std::move(processing), CaptureMap{}, input, rar.get());
    }());
    verified_entries = std::move(verified.entries);
    verified_members = std::move(verified.members);
    verified_names = verified.names.size();
  }

  ArchiveListing listing = TVL_TRY(build_listing(std::string(format), verified_entries));

  std::uint64_t name_cost = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(verified_names), kStagedNameCost, &name_cost))
    name_cost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(listing.total_size, name_cost, &needed))
    return fail(AppError::unsafe_archive("归档磁盘预算溢出"));
  if (TVL_TRY(disk_space_for(staging, env)) < needed)
    return fail(AppError::unsafe_archive("磁盘空间不足，无法创建解压暂存"));
  if (cancel.is_cancelled()) return fail(AppError::cancelled());

  auto directory = TVL_TRY(safe_fs::platform::StagingDirectory::create(staging));
  // Declared before the extraction's processing, so that on every failure
  // from here the staging tree is removed after its descriptor is closed.
  safe_fs::StagingCleanup cleanup = TVL_TRY(directory.cleanup_guard());

  auto extracted = TVL_TRY(Processing::create(std::move(directory), member_prefix, usable, cancel, env));
  extracted.hash_staged_aside();
  TVL_TRY(archive_extract::extract(env.resource_dir(), *input, format, listing.entries, extracted));
  extracted.settle();
  TVL_TRY(compare_passes(listing.entries, verified_members, extracted, staging));

  // What 7-Zip decoded is the private copy, checked above; the caller's
  // file is proven once more only where the caller cannot vouch for it.
  if (expected_sha256 && !(copied_known && TVL_TRY(still_known())))
    TVL_TRY(verify_open_file_with_work(fd, *expected_sha256, cancel));
  TVL_TRY(extracted.staging->verify_path());
  if (cancel.is_cancelled()) return fail(AppError::cancelled());

  StagedExtraction out{std::move(cleanup), std::move(listing), std::move(extracted.members)};
  work.unlock();
  return out;
}

Result<VerifiedExtraction> extract_verified_archive_cancellable(const fs::path& archive_path,
                                                                const fs::path& staging_path,
                                                                std::string_view expected_sha256,
                                                                const runtime::CancellationToken& cancel,
                                                                const env::Env& env, const KnownArchive* known) {
  const fs::path path = TVL_TRY(absolute_normal(archive_path));
  auto file = TVL_TRY(safe_fs::platform::open_regular(path));
  if (!(known && known->unchanged && TVL_TRY(known->unchanged(file.get()))))
    TVL_TRY(verify_open_file_with_work(file.get(), expected_sha256, cancel));
  const std::string format = TVL_TRY(detect_format_from(path, file.get()));
  auto staged = TVL_TRY(extract_open_file_with_work(file.get(), format, staging_path, std::nullopt,
                                                    std::string(expected_sha256), cancel, env, known));
  VerifiedExtraction out{std::move(staged.cleanup), std::move(staged.listing), {}};
  for (auto& member : staged.members) {
    if (member.written) out.written.insert_or_assign(member.path, *member.written);
    out.members.insert_or_assign(std::move(member.path), std::move(member.sha256));
  }
  return out;
}

}  // namespace tvl::archive
