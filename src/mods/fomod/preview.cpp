// Previews of FOMOD archives: verified extraction into a private preview
// directory, the configuration read back as the verified member.

#include "mods/fomod/preview.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/paths/paths.h"
#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "files/transaction/engine.h"
#include "mods/fomod/config.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::fomod {

namespace fs = std::filesystem;

namespace {

AppError not_regular() { return AppError::denied("FOMOD 预览载荷必须是普通文件").keyed("installer.archive_not_regular", {}); }

std::string member_text(const fs::path& relative) {
  std::string text = paths::lossy_utf8(relative.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// At most kMaxConfigBytes + 1 bytes, so an oversized file is never read
// whole.
Result<std::string> read_bounded(const fs::path& path) {
  safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(path));
  std::string out;
  out.resize(kMaxConfigBytes + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<FomodPreview> preview(const transaction::FileEngine& engine, const fs::path& artifact_path) {
  const runtime::CancellationToken never;
  return preview_cancellable(engine, artifact_path, never);
}

Result<FomodPreview> preview_cancellable(const transaction::FileEngine& engine, const fs::path& artifact_path,
                                         const runtime::CancellationToken& cancel) {
  const storage::AppPaths& layout = engine.paths();
  // A download is filed into the mod library as soon as it finishes, so an
  // installer is also previewed where the library keeps it.
  const fs::path folders[] = {layout.downloads(), layout.staging(), layout.mods()};
  const fs::path canonical = TVL_TRY(layout.kept_file(artifact_path, folders, not_regular()));

  std::string sha256;
  {
    safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(canonical));
    sha256 = TVL_TRY(archive::hash_open_file(fd.get(), cancel));
  }

  const fs::path previews = layout.staging() / "fomod-previews";
  TVL_TRY(safe_fs::platform::create_dir_all(previews));
  const fs::path directory = previews / util::random_uuid();
  // The extraction owns the directory and removes it when it goes, on
  // every path out of here.
  archive::VerifiedExtraction extraction = TVL_TRY(
      archive::extract_verified_archive_cancellable(canonical, directory, sha256, cancel, engine.env()));
  return preview_extracted(extraction, directory, canonical, sha256);
}

Result<FomodPreview> preview_extracted(const archive::VerifiedExtraction& extraction, const fs::path& root,
                                       const fs::path& artifact_path, const std::string& artifact_sha256) {
  std::vector<std::string> all;
  std::map<std::string, std::pair<fs::path, std::string>> by_text;  // text -> (staged path, digest)
  std::vector<std::string> names;
  for (const auto& [path, digest] : extraction.members) {
    const fs::path relative = path.lexically_relative(root);
    const std::string text = member_text(relative);
    all.push_back(text);
    by_text.emplace(text, std::make_pair(path, digest));
    if (paths::is_utf8(relative.native())) names.push_back(text);
  }
  const std::string chosen = TVL_TRY(find_config(std::move(all)));
  const auto& [config_file, recorded] = by_text.at(chosen);
  if (!paths::starts_with(config_file, root) || paths::same_path(config_file, root))
    // fault: the installer was found by walking this very folder
    return fail(invalid("FOMOD 配置不在预览目录内"));
  const fs::path relative = config_file.lexically_relative(root);
  // fault: the installer was found by walking this very folder
  if (relative.empty() || *relative.begin() == "..") return fail(invalid("FOMOD 配置不在预览目录内"));

  const std::string bytes = TVL_TRY(read_bounded(config_file));
  if (bytes.size() > kMaxConfigBytes) return fail(invalid("FOMOD ModuleConfig.xml 超过 256 KiB"));
  if (util::sha256_bytes(bytes) != recorded)
    return fail(AppError::conflict("FOMOD 配置已变化，请重新扫描归档").keyed("installer.changed", {}));
  return preview_verified_member(bytes, member_text(relative), paths::display_path(artifact_path), artifact_sha256,
                                 std::move(names));
}

}  // namespace tvl::fomod
