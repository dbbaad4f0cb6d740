/*
 * Compares an install's files on disk with the sizes and SHA-256 hashes in its stored manifest.
 * verify_managed_install checks one install under the write lock; other callers build a
 * FileEvidencePass and call verify for each install. verify reads the manifest, screens each
 * entry's path, opens the file, leaves the content to digest_regular and folds the counts into one
 * status. The budgets live in the pass and only shrink, so earlier installs leave less for later
 * ones. A file that cannot be checked counts as unverified and does not end the pass.
 */
#include "mods/install_file_evidence/evidence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <tuple>

#include "base/paths/paths.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "mods/mod_management/install_status.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install_file_evidence {

namespace {

namespace fs = std::filesystem;

// The names follow the order of FileState's enumerators: Missing is 2, and so is "missing". Change
// both together.
constexpr std::array<std::string_view, 4> kFileStates = {"matched", "modified", "missing", "unverified"};
constexpr std::array<std::string_view, 3> kStatuses = {"matched", "mismatch", "unverified"};
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMaxIssues = 4;
constexpr std::size_t kMaxIssuePath = 512;


// Steps by decoded length, so a multi-byte character is judged as one code point. An empty string
// passes, which is why valid_id tests for that itself.
bool plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (!d.valid || utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

bool valid_id(std::string_view id) { return !id.empty() && id.size() <= 128 && plain_text(id); }

// The path below the game root as "/"-joined plain components, when every
// component is valid UTF-8 and none is a credential file or the engine's
// retention directory.
std::optional<std::string> issue_path(const fs::path& path, const fs::path& game_root) {
  if (!paths::starts_with(path, game_root)) return std::nullopt;
  const fs::path relative = path.lexically_relative(game_root);
  std::string joined;
  for (const auto& part : relative) {
    const std::string name = part.string();
    // A path equal to the root has the relative form "." and so gives no result.
    if (name.empty() || name == "." || name == ".." || part.has_root_name() || part.has_root_directory() ||
        !utf8::is_valid(name))
      return std::nullopt;
    // Case is ignored: ".ENV" and ".env.local" are refused, while ".environment" passes this test.
    // verify does not open a file refused here, and lists no issue for it.
    if (utf8::ascii_iequals(name, ".env") || utf8::ascii_lower(name).starts_with(".env.") ||
        utf8::ascii_iequals(name, ".tvl-retained"))
      return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  if (joined.empty() || !plugins::validate_relative_path(joined, plugins::DotPath::Refused)) return std::nullopt;
  return joined;
}

// Taken before and after hashing, to notice a file that was written to meanwhile.
struct Stamp {
  off_t size = 0;
  struct timespec mtime {};
};
Result<Stamp> stamp_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AppError::io_errno(errno, error::op("fstat", path)));
  return Stamp{st.st_size, st.st_mtim};
}

}  // namespace

std::span<const std::string_view> json_variants(FileState) { return kFileStates; }
std::span<const std::string_view> json_variants(EvidenceStatus) { return kStatuses; }

void json_write(json::Writer& w, const FileIssue& i) {
  w.begin_object().field("path", i.path).field("state", i.state).end_object();
}

void json_write(json::Writer& w, const FileEvidence& e) {
  w.begin_object()
      .field("status", e.status)
      .field("matched", e.matched)
      .field("modified", e.modified)
      .field("missing", e.missing)
      .field("unverified", e.unverified)
      .field("limitReached", e.limit_reached)
      .field("issues", e.issues)
      .end_object();
}

void json_write(json::Writer& w, const ManagedFileEvidence& e) {
  w.begin_object().field("gameId", e.game_id).field("installId", e.install_id).field("evidence", e.evidence).end_object();
}

FileEvidencePass::FileEvidencePass(const transaction::FileEngine& engine, std::string game_id)
    : engine_(&engine), game_id_(std::move(game_id)), deadline_(engine.env().steady_now() + kPassTime) {}

bool FileEvidencePass::past_deadline() const { return engine_->env().steady_now() > deadline_; }

// The order of the roots matters: verify takes the first one that contains the install, so a user
// root nested in the game folder still yields paths relative to the game folder.
Result<FileEvidencePass> FileEvidencePass::create(const transaction::FileEngine& engine, const games::Game& game) {
  FileEvidencePass pass(engine, game.id);
  pass.roots_.push_back(game.root_path);
  for (const auto& [_, path] : TVL_TRY(game_roots::registered_user_roots(engine.db(), game.id)))
    pass.roots_.push_back(path);
  return pass;
}

Result<FileState> FileEvidencePass::digest_regular(int fd, const fs::path& path, const install::InstalledFile& entry,
                                                   bool& limit_reached) {
  TVL_TRY(safe_fs::platform::verify_regular_at(fd, path));
  const Stamp first = TVL_TRY(stamp_of(fd, path));
  // A different size settles the result without reading, so it costs no bytes and still works when
  // the byte budget is spent.
  if (static_cast<std::uint64_t>(first.size) != entry.size) return FileState::Modified;
  // A file that does not fit is skipped whole, but a smaller one may still fit later: with 12 MiB
  // left, a 20 MiB file is unverified and a following 5 MiB file is hashed, leaving 7 MiB.
  if (entry.size > bytes_left_) {
    limit_reached = true;
    return FileState::Unverified;
  }
  // Charged in full before reading, so a read that stops early still costs the whole file.
  bytes_left_ -= entry.size;
  util::Sha256 sha;
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t read_so_far = 0;
  while (read_so_far < entry.size) {
    if (token_ && token_->is_cancelled()) return std::unexpected(AppError::cancelled());
    if (past_deadline()) {
      limit_reached = true;
      return FileState::Unverified;
    }
    // A file of 150000 bytes is read as 65536, 65536 and 18928. An empty file skips the loop and
    // is compared by the hash of no input.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, entry.size - read_so_far));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(read_so_far));
    if (got < 0) {
      // read_so_far has not moved, so the retry asks for the same bytes.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno, error::op("pread", path)));
    }
    // The file ended before its recorded size although the first stamp agreed, so it is changing
    // and neither result is proved.
    if (got == 0) return FileState::Unverified;
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    read_so_far += static_cast<std::uint64_t>(got);
  }
  const Stamp second = TVL_TRY(stamp_of(fd, path));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd, path));
  if (second.size != first.size || second.mtime.tv_sec != first.mtime.tv_sec ||
      second.mtime.tv_nsec != first.mtime.tv_nsec)
    return FileState::Unverified;
  return utf8::ascii_iequals(sha.finish_hex(), entry.sha256) ? FileState::Matched : FileState::Modified;
}

Result<FileEvidence> FileEvidencePass::verify(std::string_view install_id) {
  using Row = std::tuple<std::optional<std::string>, std::optional<std::string>>;
  std::optional<Row> row;
  {
    auto conn = engine_->db().conn();
    // The cast makes length count bytes, not characters. A manifest over the limit comes back as
    // NULL and is not loaded; the game id keeps an install of another game from matching.
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT install_root, CASE WHEN length(CAST(files_json AS BLOB)) <= ?3 THEN files_json END"
        " FROM installs WHERE id=?1 AND game_id=?2",
        install_id, game_id_, static_cast<std::int64_t>(kManifestLimit)));
  }
  FileEvidence out;
  if (!row || !std::get<0>(*row)) return out;
  if (!std::get<1>(*row)) {
    out.limit_reached = true;
    return out;
  }
  auto manifest = json::from_text<std::vector<install::InstalledFile>>(*std::get<1>(*row));
  // An empty manifest must stop here: with all counts at zero, matched would equal its size below
  // and the install would pass as matched.
  if (!manifest || manifest->empty()) return out;
  const fs::path install_root(*std::get<0>(*row));
  const auto root_it = std::find_if(roots_.begin(), roots_.end(),
                                    [&](const fs::path& r) { return paths::starts_with(install_root, r); });
  if (root_it == roots_.end()) {
    out.unverified = manifest->size();
    return out;
  }
  const fs::path game_root = *root_it;
  const fs::path game_roots[] = {game_root};
  const auto& layout = engine_->paths();
  std::set<fs::path> seen;

  for (std::size_t i = 0; i < manifest->size(); ++i) {
    const auto& entry = (*manifest)[i];
    if (token_ && token_->is_cancelled()) return std::unexpected(AppError::cancelled());
    // The entries not reached are counted in one step, so the counts still add up to the manifest.
    // With 300 entries on a fresh pass, this stops at i = 256 and adds 44.
    if (files_left_ == 0 || past_deadline()) {
      out.limit_reached = true;
      out.unverified += manifest->size() - i;
      break;
    }
    --files_left_;
    const fs::path path(entry.path);
    std::optional<std::string> relative;
    FileState state = FileState::Unverified;
    // The lambda lets each screening step return early with the state still Unverified. Once
    // relative is set, a later refusal can be listed as an issue; before that it is only counted.
    [&] {
      if (!path.is_absolute() || paths::same_path(path, install_root) || !paths::starts_with(path, install_root))
        return;
      relative = issue_path(path, game_root);
      if (!relative) return;
      // A repeated path counts as unverified, so one file cannot be matched twice.
      if (!seen.insert(path).second || !util::is_hex(entry.sha256, 64)) return;
      // The second test refuses every entry when the game root itself contains layout.root().
      if (paths::starts_with(path, layout.root()) || paths::starts_with(layout.root(), game_root)) return;
      auto guarded = layout.guard_file_path(path, game_roots, false);
      if (!guarded || *guarded != path) return;
      auto fd = safe_fs::platform::open_regular(path);
      if (!fd) {
        const auto* io = fd.error().io_error();
        // Only this error proves absence. Others, such as a denied permission, leave the file
        // unverified.
        if (io && io->code == std::errc::no_such_file_or_directory) state = FileState::Missing;
        return;
      }
      auto digested = digest_regular(fd->get(), path, entry, out.limit_reached);
      if (digested) state = *digested;
      else if (digested.error().is(error::Kind::Cancelled)) state = FileState::Unverified;
    }();
    // The lambda cannot return an error from verify, so a cancellation during hashing is picked up
    // here, before the file is counted.
    if (token_ && token_->is_cancelled()) return std::unexpected(AppError::cancelled());
    switch (state) {
      case FileState::Matched: ++out.matched; break;
      case FileState::Modified: ++out.modified; break;
      case FileState::Missing: ++out.missing; break;
      case FileState::Unverified: ++out.unverified; break;
    }
    // The issues are a sample: a path that is too long or not plain text is left out, though its
    // file is in the counts.
    if (state != FileState::Matched && out.issues.size() < kMaxIssues && relative && relative->size() <= kMaxIssuePath &&
        plain_text(*relative))
      out.issues.push_back({*relative, state});
  }
  // Proof of a difference outranks doubt: 8 matched, 1 modified and 1 unverified give Mismatch,
  // while 9 matched and 1 unverified give Unverified.
  if (out.modified > 0 || out.missing > 0)
    out.status = EvidenceStatus::Mismatch;
  else if (out.unverified > 0 || out.limit_reached)
    out.status = EvidenceStatus::Unverified;
  else if (out.matched == manifest->size())
    out.status = EvidenceStatus::Matched;
  return out;
}

Result<ManagedFileEvidence> verify_managed_install(const transaction::FileEngine& engine, std::string_view game_id,
                                                   std::string_view install_id,
                                                   const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!valid_id(game_id) || !valid_id(install_id)) return std::unexpected(AppError::invalid("游戏或安装记录 ID 无效"));
  // Taken before the status is read, so that it still holds while the files are hashed. The wait
  // can be long, hence the second look at the token.
  auto lock = transaction::write_lock();
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  {
    auto conn = engine.db().conn();
    // The query names no game, so pending work on another game also refuses the check.
    const bool busy = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))"));
    if (busy) return std::unexpected(AppError::conflict("有待处理的文件事务，暂不能核验安装文件"));
    // No row means an unknown install, one of another game, or one without an install transaction;
    // all three end as NotFound.
    const auto status = TVL_TRY(conn->query_optional<std::string>(
        "SELECT (" + mod_management::derived_status_sql() +
            ") FROM installs WHERE id=?1 AND game_id=?2 AND EXISTS(SELECT 1 FROM install_transactions it"
            " WHERE it.install_id=installs.id AND it.action='install')",
        install_id, game_id));
    if (!status) return std::unexpected(AppError::not_found("目标游戏没有此安装事务记录"));
    if (*status != "enabled") return std::unexpected(AppError::conflict("安装记录不是完整部署状态"));
  }
  auto pass = TVL_TRY(FileEvidencePass::create(engine, game));
  pass.set_cancellation(&token);
  auto evidence = TVL_TRY(pass.verify(install_id));
  // Evidence finished after a cancellation is dropped, not returned.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return ManagedFileEvidence{std::string(game_id), std::string(install_id), std::move(evidence)};
}

}  // namespace tvl::install_file_evidence
