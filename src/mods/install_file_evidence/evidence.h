#pragma once
// tvl::install_file_evidence — a bounded, read-only proof of whether an
// install's files are still exactly what was installed, small enough to
// hand to the agent: counts and at most four sample issues, paths only
// relative to the game folder.
//
// A `FileEvidencePass` holds one budget (256 files, 512 MiB, 8 s from its
// creation on the Env's steady clock) shared by every install it verifies;
// one caller uses a pass at a time. `verify_managed_install` holds the file
// engine's write lock for its whole run (the deadline bounds it) and takes
// the database mutex only for its status checks and the install-row read.
// Blocking-pool threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/install/records.h"

namespace tvl::games {
struct Game;
}
namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install_file_evidence {

// "matched", "modified", "missing", "unverified".
enum class FileState : std::uint8_t { Matched, Modified, Missing, Unverified };
std::span<const std::string_view> json_variants(FileState);
// "matched", "mismatch", "unverified".
enum class EvidenceStatus : std::uint8_t { Matched, Mismatch, Unverified };
std::span<const std::string_view> json_variants(EvidenceStatus);

// {"path" (relative to the game root, "/"-joined), "state"}.
struct FileIssue {
  std::string path;
  FileState state = FileState::Unverified;
};
void json_write(json::Writer& w, const FileIssue& i);

// Keys in order: status, matched, modified, missing, unverified,
// limitReached, issues.
struct FileEvidence {
  EvidenceStatus status = EvidenceStatus::Unverified;
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
  std::uint64_t missing = 0;
  std::uint64_t unverified = 0;
  bool limit_reached = false;
  std::vector<FileIssue> issues;
};
void json_write(json::Writer& w, const FileEvidence& e);

// Keys in order: gameId, installId, evidence.
struct ManagedFileEvidence {
  std::string game_id;
  std::string install_id;
  FileEvidence evidence;
};
void json_write(json::Writer& w, const ManagedFileEvidence& e);

inline constexpr std::uint64_t kPassFiles = 256;
inline constexpr std::uint64_t kPassBytes = std::uint64_t{512} << 20;
inline constexpr std::chrono::seconds kPassTime{8};
inline constexpr std::size_t kManifestLimit = 512 * 1024;

class FileEvidencePass {
 public:
  // The roots are the game's root and then its registered user roots.
  static Result<FileEvidencePass> create(const transaction::FileEngine& engine, const games::Game& game);

  // The token polled before each file and each chunk; none by default.
  void set_cancellation(const runtime::CancellationToken* token) { token_ = token; }

  // The evidence for one install of the pass's game; spends the budgets.
  // Fails only for a database error or cancellation.
  Result<FileEvidence> verify(std::string_view install_id);

  // The state of the open regular file `fd` at `path` against `entry`;
  // sets `limit_reached` when a budget stops it.
  Result<FileState> digest_regular(int fd, const std::filesystem::path& path, const install::InstalledFile& entry,
                                   bool& limit_reached);

  std::uint64_t files_left() const { return files_left_; }
  std::uint64_t bytes_left() const { return bytes_left_; }

 private:
  FileEvidencePass(const transaction::FileEngine& engine, std::string game_id);
  bool past_deadline() const;

  const transaction::FileEngine* engine_;
  std::string game_id_;
  std::vector<std::filesystem::path> roots_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t files_left_ = kPassFiles;
  std::uint64_t bytes_left_ = kPassBytes;
  const runtime::CancellationToken* token_ = nullptr;
};

// Checks that the install is fully deployed and nothing is being changed,
// then runs one pass over it under the write lock. Invalid
// "游戏或安装记录 ID 无效" for ids that are empty, over 128 bytes or hold a
// control character, before any lock.
Result<ManagedFileEvidence> verify_managed_install(const transaction::FileEngine& engine, std::string_view game_id,
                                                   std::string_view install_id,
                                                   const runtime::CancellationToken& token);

}  // namespace tvl::install_file_evidence
