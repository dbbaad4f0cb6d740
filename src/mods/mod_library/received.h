#pragma once
// tvl::mod_library local and received archives — the two ways an archive
// reaches the library without a catalog record: a local import the import
// flow copied to staging/imports/{uuid}/{filename}, and a file a browser
// downloaded directly into a receipt directory ("downloads/incoming", or
// "downloads/Playwright" while the browser-automation server is configured
// to download exactly there). Each is checked to lie exactly where its flow
// puts it and is ingested with the fixed origin of a local archive.
//
// The browser-automation configuration belongs to the MCP server
// configuration above this layer; the received-download tools that call
// these operations pass its reader (mcp::config::playwright_receipt_dir)
// as a `PlaywrightDirectory`. An empty one means that no such server is
// configured.
//
// Locks: both ingests take transaction::write_lock themselves (callers must
// not hold it). Threads: synchronous; the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "mods/mod_library/records.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_library {

struct ArchiveDescription {
  std::string id;
  std::filesystem::path source;
  std::string filename;
  std::string sha256;
  std::int64_t size = 0;
};

struct Receipt {
  int file = -1;  // open read-only handle, the caller's
  safe_fs::FileIdentity identity;
  std::string display_name;
  runtime::CancellationToken cancel;
  std::optional<std::string> project_page;
};

// The configured download directory of the browser-automation server, none
// when it has none, or the error of reading the configuration.
using PlaywrightDirectory =
    std::function<Result<std::optional<std::filesystem::path>>(const transaction::FileEngine&)>;

Result<LibraryEntry> ingest_import(const transaction::FileEngine& engine, const ArchiveDescription& archive,
                                   std::string_view game_name, std::optional<std::string_view> game_id);

Result<LibraryEntry> ingest_received_checked(const transaction::FileEngine& engine,
                                             const ArchiveDescription& archive, std::string_view game_name,
                                             std::optional<std::string_view> game_id, const Receipt& receipt,
                                             const PlaywrightDirectory& playwright);

// Succeeds when the source is a file directly in a receipt directory, named
// exactly as described, in its own guarded form.
Result<void> received_path(const transaction::FileEngine& engine, const ArchiveDescription& archive,
                           const PlaywrightDirectory& playwright);

// downloads/Playwright when the server is configured to download exactly
// there and it is a real directory in its own guarded form; else none.
Result<std::optional<std::filesystem::path>> playwright_receipt_dir(const transaction::FileEngine& engine,
                                                                    const PlaywrightDirectory& playwright);

// Component-wise equality.
bool same_receipt_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tvl::mod_library
