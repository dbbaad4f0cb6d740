/*
 * Turns a local archive into a library entry in two steps: prove that its path has the one shape
 * its flow produces, then pass a request with the fixed local origin to ingest_locked. Both
 * ingests take the write lock before they check the path and hold it until ingest_locked returns,
 * so check and ingest form one locked run. The received route also ties the path to the caller's
 * open handle and accepted identity before anything is ingested.
 */
#include "mods/mod_library/received.h"

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "mods/download/records.h"
#include "mods/library_intent/text_rules.h"
#include "mods/mod_library/ingest.h"
#include "mods/mod_library/publish.h"
#include "mods/project_page/project_page.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

// The caller picks the name: an import is shown under its filename, a received file under the
// receipt's display name.
IngestRequest local_request(const ArchiveDescription& archive, std::string_view name) {
  IngestRequest request;
  request.id = archive.id;
  request.source = archive.source;
  request.filename = archive.filename;
  request.sha256 = archive.sha256;
  request.size = archive.size;
  request.name = name;
  request.source_id = "local";
  request.version = "";
  request.integrity_verified = false;
  return request;
}

}  // namespace

// A prefix test in one direction would accept a directory above or below; passing both ways leaves
// only equal paths.
bool same_receipt_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return paths::starts_with(a, b) && paths::starts_with(b, a);
}

Result<LibraryEntry> ingest_import(const transaction::FileEngine& engine, const ArchiveDescription& archive,
                                   std::string_view game_name, std::optional<std::string_view> game_id) {
  auto lock = transaction::write_lock();
  // After the prefix test the remainder must be exactly {uuid}/{filename}. A deeper file gives
  // three parts, and imports/../x gives two but fails because ".." is no UUID.
  const auto imports = engine.paths().staging() / "imports";
  if (!paths::starts_with(archive.source, imports)) return fail(invalid_source());
  std::vector<std::string> parts;
  for (const auto& part : archive.source.lexically_relative(imports)) parts.push_back(part.native());
  if (parts.size() != 2 || !utf8::is_valid(parts[0]) || !is_canonical_uuid(parts[0]) || parts[1] != archive.filename)
    return fail(invalid_source());
  return ingest_locked(engine, local_request(archive, archive.filename), game_name, game_id);
}

Result<std::optional<std::filesystem::path>> playwright_receipt_dir(const transaction::FileEngine& engine,
                                                                    const PlaywrightDirectory& playwright) {
  const auto& layout = engine.paths();
  const auto expected = layout.root() / "downloads" / "Playwright";
  // Calling an empty std::function would throw, so it is answered first. Below, only a failure to
  // read the configuration is an error; a mismatch, an unstable directory or a refused guard gives
  // none.
  if (!playwright) return std::optional<std::filesystem::path>{};
  auto configured = TVL_TRY(playwright(engine));
  if (!configured || !same_receipt_path(*configured, expected)) return std::optional<std::filesystem::path>{};
  if (!layout.stable_directory(expected)) return std::optional<std::filesystem::path>{};
  auto guarded = layout.guard_file_path(expected, {}, false);
  if (!guarded || !same_receipt_path(*guarded, expected)) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(expected);
}

Result<void> received_path(const transaction::FileEngine& engine, const ArchiveDescription& archive,
                           const PlaywrightDirectory& playwright) {
  TVL_TRY(download::safe_filename(archive.filename));
  const auto& source = archive.source;
  const auto file_name = source.filename().native();
  if (!source.is_absolute() || !utf8::is_valid(file_name) || file_name != archive.filename ||
      !source.has_parent_path())
    return fail(invalid_source());
  const auto parent = source.parent_path();
  std::filesystem::path receipt_dir;
  const auto incoming = storage::incoming_downloads(engine.paths().root());
  // The incoming directory is tried first, so an unreadable browser configuration cannot fail a
  // file that lies there.
  if (same_receipt_path(parent, incoming)) {
    receipt_dir = incoming;
  } else {
    auto configured = TVL_TRY(playwright_receipt_dir(engine, playwright));
    if (!configured || !same_receipt_path(*configured, parent)) return fail(invalid_source());
    receipt_dir = *configured;
  }
  // The guarded form must equal the source as well as share its directory, so a path that resolves
  // elsewhere is refused.
  const auto guarded = TVL_TRY(engine.paths().guard_file_path(source, {}, false));
  if (!same_receipt_path(guarded.parent_path(), receipt_dir) || !same_receipt_path(guarded, source))
    return fail(invalid_source());
  return {};
}

Result<LibraryEntry> ingest_received_checked(const transaction::FileEngine& engine,
                                             const ArchiveDescription& archive, std::string_view game_name,
                                             std::optional<std::string_view> game_id, const Receipt& receipt,
                                             const PlaywrightDirectory& playwright) {
  auto lock = transaction::write_lock();
  TVL_TRY(received_path(engine, archive, playwright));
  // The receipt's raw page text never reaches the request; only what public_project_page returns
  // does.
  std::optional<std::string> page;
  if (receipt.project_page) page = artifacts::public_project_page(*receipt.project_page);
  const ReceivedSource source{receipt.file, receipt.identity, receipt.cancel};
  TVL_TRY(source.verify_at(archive.source));
  auto request = local_request(archive, receipt.display_name);
  if (page) request.project_page = *page;
  // The request only points at this stack object, which therefore has to outlive the ingest_locked
  // call.
  request.received = &source;
  return ingest_locked(engine, request, game_name, game_id);
}

}  // namespace tvl::mod_library
