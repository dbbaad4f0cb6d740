#pragma once
// tvl::download_tasks targets and receipts — the last stretch of every
// finished download, whoever started it: the verified file is first
// recorded in the artifact catalog (so that it is never downloaded again),
// then the catalog record is filed into the mod library for the chosen game
// and answered with a `LibraryDownloadReceipt`. A failure between the two
// steps leaves a catalogued download that `saved_for_retry` and
// `retry_saved` file later by its artifact id, without network access.
//
// Locks: the catalog write locks the database for its own statements;
// filing takes transaction::write_lock inside (callers must not hold it).
// Threads: `finish` and `retry_saved` block the calling thread (an async
// worker) while their filing runs as one job on the blocking pool of the
// engine's runtime; `saved_for_retry` and `receipt` are synchronous.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/artifacts/records.h"
#include "mods/download/records.h"
#include "mods/mod_library/records.h"
#include "mods/sources/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::download_tasks {

// The answer of every finished download: the artifact's ten keys (with
// `path` the library archive), then the library entry's id, game, page and
// author hint.
struct LibraryDownloadReceipt {
  download::DownloadArtifact artifact;
  std::string artifact_id;  // the library entry's id
  std::optional<std::string> game_id;
  std::string game_name;
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;

  // The receipt with `path` in the form shown to the user (unchanged here).
  LibraryDownloadReceipt into_user_paths() const;
  bool operator==(const LibraryDownloadReceipt&) const = default;
};
// The fifteen keys, absent values as null.
void json_write(json::Writer& w, const LibraryDownloadReceipt& receipt);

// What kind of file `finish` is handed.
struct ResolvedSource {
  sources::ResolvedMod file;
};
struct WebTransferSource {
  std::string url;  // the public archive address that was downloaded
};
struct BrennixAttachmentSource {
  std::uint64_t work_id = 0;
  std::uint64_t file_id = 0;
  std::string transport_url;
};
using FinishSource = std::variant<ResolvedSource, WebTransferSource, BrennixAttachmentSource>;

// The checked game, author and project page a download is filed for; made
// only by ClassificationInput::resolve_target or for_agent.
struct DownloadTarget {
  std::string game_name;
  std::optional<std::string> game_id;
  std::optional<std::string> author;
  std::optional<std::string> project_page;

  // Records the artifact in the catalog, then files it. A recording failure
  // is Other "下载文件已保存，但无法记录回执；请勿重复下载。" followed by the
  // error's display text; a filing failure is Other "下载文件已保存，但尚未入库
  // （artifactId={id}）。请重试该回执（桌面 Agent: retry_mod_library_download），
  // 不要重新下载。" followed by it, and the catalog record stays.
  Result<LibraryDownloadReceipt> finish(const transaction::FileEngine& engine, download::DownloadArtifact artifact,
                                        const FinishSource& source) &&;
  // The catalog record of a saved receipt id that this target may file
  // again: canonical id (Invalid "下载回执 ID 无效"), recorded (NotFound
  // "已保存的下载回执"), classified (Denied "该回执不是已分类的原生下载，不能用重试入库。"),
  // for this game (the intent's Conflict), and with no new author or page
  // (Invalid "重试不能更改原下载的作者或项目页").
  Result<artifacts::ArtifactRecord> saved_for_retry(const transaction::FileEngine& engine,
                                                    std::string_view receipt_id) const;
  // Files a saved record with its stored intent; Cancelled when `token` is
  // cancelled before filing; errors of filing pass on unwrapped.
  Result<LibraryDownloadReceipt> retry_saved(artifacts::ArtifactRecord record, const transaction::FileEngine& engine,
                                             const runtime::CancellationToken& token) &&;

  bool operator==(const DownloadTarget&) const = default;
};
// {"gameId" (null when absent), "gameName", then "author" and "projectPage"
// when present}: the approval previews of the download tools.
void json_write(json::Writer& w, const DownloadTarget& target);

// True for a receipt id in canonical lower-case hyphenated UUID form.
bool valid_retry_artifact_id(std::string_view text);

// The receipt of a filed artifact: `path` is the data root joined with the
// entry's archive path (paths::safe_join, whose error passes on).
Result<LibraryDownloadReceipt> receipt(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                                       const mod_library::LibraryEntry& entry);

}  // namespace tvl::download_tasks
