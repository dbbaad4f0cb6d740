#pragma once
// tvl::artifacts catalog — the table `download_artifacts`: every finished
// download recorded once, confirmed before it is filed into the mod
// library, relocated once when the library takes the file, looked up by id
// or by path, and listed newest first.
//
// Locks: the database mutex only, for one statement, or from the insert
// through the conflict read of a record (so nothing runs between them);
// `relocate_catalog_entry` runs on its caller's connection and transaction
// and takes no lock. No file is examined while the mutex is held.
// Threads: synchronous; run on the blocking pool.
//
// The IPC command `list_downloads` comes with the command layer: it answers
// the JSON array of `list`, one ArtifactRecord form per record.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "mods/artifacts/records.h"
#include "mods/download/records.h"
#include "mods/sources/records.h"

namespace tvl::db {
class Connection;
class Statement;
}  // namespace tvl::db
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::artifacts {

// Records a finished download, or confirms an identical record (same
// artifact and intent; the page and time stamp are neither compared nor
// changed). A record with an intent is marked due for filing
// (`filing_state`), which its relocation into the library clears; a new
// record of a mod source's file replaces the records of the same source,
// project, version and file name that the start-up filing found changed or
// incomplete. The file must be the canonical regular file it names inside
// "downloads" (Denied "完成下载路径不再是规范普通文件"); another record under
// the id or path is Conflict "已存在不同的完成下载记录".
Result<void> record_with_metadata(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                                  const CatalogMetadata& metadata);
// A download of a mod-source resolution: its ids, name and version; its
// homepage as page unless that is the download address itself.
Result<void> record_resolved(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                             const sources::ResolvedMod& resolved,
                             const std::optional<mod_library::NativeDownloadIntent>& intent);
// A maker-site attachment: source "brennix_http", the work and file ids in
// decimal.
Result<void> record_brennix_file_with_library_intent(const transaction::FileEngine& engine,
                                                     const download::DownloadArtifact& artifact, std::uint64_t work_id,
                                                     std::uint64_t file_id,
                                                     const mod_library::NativeDownloadIntent& intent);

// Every record, newest first (ties: newest inserted first). A row that no
// longer reads is logged and left out, so that one damaged row does not
// hide the whole list.
Result<std::vector<ArtifactRecord>> list(const transaction::FileEngine& engine);
Result<std::optional<ArtifactRecord>> for_id(const transaction::FileEngine& engine, std::string_view id);
// By the path's text, invalid UTF-8 replaced as at insert.
Result<std::optional<ArtifactRecord>> for_path(const transaction::FileEngine& engine,
                                               const std::filesystem::path& path);
// Reads a row of "artifact_json,source_id,project_id,version_id,name,
// version,created_at"; unreadable JSON is a Db (conversion) error.
Result<ArtifactRecord> from_row(const db::Statement& row);

// The current record `record` stands for: itself, or its pre-relocation
// form; else Conflict "完成下载的目录记录不匹配".
Result<ArtifactRecord> verify_catalog_entry(const transaction::FileEngine& engine, const ArtifactRecord& record);
// Moves the record to `new_path` on the caller's transaction, clearing its
// filing mark; only the mark when it is there already. Conflicts "完成下载已归档到其他位置" (relocated before)
// and "完成下载记录在归档期间已变化" (the row moved meanwhile); Invalid
// "归档路径编码无效" for a path that is not UTF-8.
Result<void> relocate_catalog_entry(db::Connection& conn, const ArtifactRecord& record,
                                    const std::filesystem::path& new_path);

}  // namespace tvl::artifacts
