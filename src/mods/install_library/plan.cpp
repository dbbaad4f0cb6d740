// Library install planning: the lock-free phase that reads and derives,
// then the locked phase that re-reads, builds, checks and stores.

#include "mods/install_library/plan.h"

#include <utility>
#include <variant>

#include "base/error/texts.h"
#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "mods/fomod/config.h"
#include "mods/install/installer.h"
#include "mods/install/payload_checks.h"
#include "mods/install/planned_rows.h"
#include "mods/install/records.h"
#include "mods/install_library/cache.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/held.h"
#include "mods/install_library/mappings.h"
#include "mods/install_library/scan.h"
#include "mods/install_replacement/ownership.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

namespace {

// Shared by the re-checks under the lock: the answer to any difference from what phase 1 read is a
// new plan, not a repaired one.
AppError changed_setup() { return install::replacement::conflict("模组库或游戏安装配置已变化，请重新生成计划"); }

// Adapters are compared through their JSON values, so a difference counts only if it shows there.
// Two absent adapters are equal, one absent and one present are not, and a failed conversion is
// passed on as an error rather than taken for a difference.
Result<bool> same_adapter(const std::optional<plugins::GameAdapter>& a, const std::optional<plugins::GameAdapter>& b) {
  if (!a || !b) return !a && !b;
  const json::Value left = TVL_TRY(json::to_value(*a));
  const json::Value right = TVL_TRY(json::to_value(*b));
  return left == right;
}

// The mapping phase 1 settles.
struct Mapped {
  MappingTable table;
  std::vector<std::string> ignored;
  // Decides where the table's sources lie: below the payload cache for an archive, or the library
  // file itself for a single file.
  LibrarySourceKind kind = LibrarySourceKind::Archive;
};

}  // namespace

// Plans without an organization suggestion. The token is local and nobody else holds it, so this
// call cannot be cancelled.
Result<InstallPreview> plan_library_install(const transaction::FileEngine& engine, LibraryInstallRequest request) {
  const runtime::CancellationToken token;
  return plan_library_install_with_organization(engine, std::move(request), std::nullopt, token);
}

// Phase 1 settles the mapping without the write lock, since hashing and scanning can take long.
// Phase 2 takes the lock, loads the same facts again and goes on only if they are equal, then
// builds the cache, the copies and the plan, and stores plan and install row together. No payload
// is copied to its destination here.
Result<InstallPreview> plan_library_install_with_organization(
    const transaction::FileEngine& engine, LibraryInstallRequest request,
    const std::optional<mod_organization::OrganizationSuggestion>& organization,
    const runtime::CancellationToken& cancel) {
  // ---- phase 1, without a lock ----
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  // The archive stays open from the first load to the last, which then
  // only re-check that it is the same, unchanged file.
  mod_library::HeldArchive held;
  // The capture pass of an archive the planning scans without FOMOD runs
  // on a second thread while the load hashes the archive, and stands on
  // that hash once the file it read proves to be the held, unchanged one;
  // any other way it is scanned again below as if it never ran.
  std::optional<Result<UnprovenScan>> early;
  // Points into `request.mode`, so `request` must be neither moved nor reassigned while this is in
  // use.
  const auto* approved_mode = std::get_if<ApprovedMappingsMode>(&request.mode);
  // A FOMOD selection rules the early pass out, because `scanned` never uses its result when FOMOD
  // is wanted.
  const bool scans_early = approved_mode ? approved_mode->source_kind == LibrarySourceKind::Archive
                                         : !std::get<AdapterMode>(request.mode).fomod_selection;
  // Captures locals by reference, among them `early`, which it fills, so it may run only during
  // the `load_entry` call below. A failed intent check is silent here: adapter mode asks again
  // later and reports the error there.
  const EntryReading alongside = [&](const Entry& unproven) {
    if (!approved_mode) {
      const auto intent = archive_intent(unproven);
      if (!intent || !*intent) return;
    }
    // The extraction's copy too, when the cache is yet to be built.
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link at the cache path counts as
    // something present. Only a clear "not found" asks for the extra copy; any other error leaves
    // it out.
    const bool no_cache = fs::symlink_status(cache_directory(unproven), ec).type() == fs::file_type::not_found;
    early = scan_unproven(unproven, no_cache, cancel, engine.env());
  };
  const Entry entry =
      TVL_TRY(load_entry(engine, request.game_id, request.artifact_id, &held, scans_early ? &alongside : nullptr));
  std::optional<archive::archive_extract::Snapshot> early_copy;
  // The exchange empties `early`, so its result is used at most once. An early pass that failed or
  // could not be proven is dropped without an error, and the full scan then gives the answer. Only
  // a proven pass hands over its copy for the cache.
  const auto scanned = [&](bool with_fomod) -> Result<ArchiveScan> {
    std::optional<Result<UnprovenScan>> ran = std::exchange(early, std::nullopt);
    if (ran && *ran && !with_fomod) {
      if (auto proven = proven_scan(**ran, entry, held)) {
        early_copy = std::move((*ran)->copy);
        return std::move(*proven);
      }
    }
    return scan_archive(entry, false, with_fomod, cancel, engine.env(), &held);
  };
  const games::Game game = TVL_TRY(games::get_game(engine.db(), request.game_id));
  const std::optional<plugins::GameAdapter> adapter = TVL_TRY(adapter_for(engine, game));
  const std::optional<std::string> mod_type_id = requested_mod_type(request);
  const std::optional<plugins::ModType> mod_type = TVL_TRY(select_type(adapter, mod_type_id));
  // Kept for the whole plan: phase 2 resolves the root again and compares it with this one.
  const fs::path root = TVL_TRY(resolve_root(engine, game, adapter, mod_type));

  using error::NativeMessage;
  std::vector<NativeMessage> warnings = {NativeMessage::make("warning.library_sha256")};
  if (mod_type) {
    warnings.push_back(error::raw_message(mod_type->notes));
    warnings.push_back(error::raw_message(adapter->load_order.notes));
  }

  std::optional<ArchiveScan> scan;
  Mapped mapped;
  // Both modes end in the same `Mapped`, so phase 2 need not know how the mapping was found.
  // Explicit mappings need no adapter rules, and a single-file source needs no scan.
  if (const auto* approved = std::get_if<ApprovedMappingsMode>(&request.mode)) {
    if (approved->source_kind == LibrarySourceKind::Archive)
      scan = TVL_TRY(scanned(false));
    warnings.push_back(NativeMessage::make(mod_type ? "warning.explicit_mappings" : "warning.mappings_without_rules"));
    auto [table, ignored] = TVL_TRY(approved_mappings(entry, approved->source_kind, scan ? &*scan : nullptr,
                                                      approved->mappings, cancel));
    mapped = {std::move(table), std::move(ignored), approved->source_kind};
  } else {
    const auto& mode = std::get<AdapterMode>(request.mode);
    // The folder name becomes part of destination paths, so it is checked as a single name before
    // any rule uses it.
    if (mode.folder_name) TVL_TRY(install::basename(*mode.folder_name));
    const auto rules = rules_for(*adapter, mod_type->id);
    if (mode.fomod_selection && (mode.folder_name || !allows_fomod(mod_type->id, rules)))
      return fail(install::invalid("FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名"));
    // A FOMOD selection forces the scan even when the entry is not judged an archive, so `scan` is
    // set wherever the FOMOD branch reads it.
    if (TVL_TRY(archive_intent(entry)) || mode.fomod_selection)
      scan = TVL_TRY(scanned(mode.fomod_selection.has_value()));
    if (mode.fomod_selection) {
      if (!scan->fomod) return fail(install::invalid("归档没有有效的 FOMOD 配置"));
      if (!*scan->fomod)
        return fail(install::invalid(scan->fomod->error().display()).keyed("install.fomod_unusable", {}));
      const fomod::FomodAutoSelection& selection = (*scan->fomod)->automatic_selection;
      if (selection.status != fomod::AutoStatus::Safe)
        return fail(AppError::unsupported("FOMOD 需要用户选择；请先审核配置与文件映射"));
      // The automatic selection is turned into the form of reviewed mappings, so it passes the
      // same checks as mappings submitted by hand.
      std::vector<ManualMapping> reviewed;
      for (const auto& m : selection.mappings) reviewed.push_back({m.source, m.destination});
      warnings.push_back(NativeMessage::make("note.fomod_mappings"));
      auto [table, ignored] = TVL_TRY(approved_mappings(entry, LibrarySourceKind::Archive, &*scan, reviewed, cancel));
      mapped = {std::move(table), std::move(ignored), LibrarySourceKind::Archive};
    } else {
      auto candidates =
          TVL_TRY(adapter_mappings(entry, scan ? &*scan : nullptr, mod_type->extensions, rules, mode.folder_name));
      // Zero candidates and several are refused alike: with two possible layouts, nothing here may
      // pick one for the user.
      if (candidates.size() != 1)
        return fail(AppError::unsupported(
            "此 Mod 未匹配到唯一的适配包自动安装规则。请按作者说明使用 mode=approvedMappings 提交逐文件映射，或明确选择 "
            "FOMOD 安装选项")
                        .keyed("install.no_unique_rule", {}));
      // Without this refusal the files would be planned into the placeholder folder, whose name
      // stands only for the one still to be chosen.
      if (candidates.front().requires_folder_name)
        return fail(install::invalid("归档根部是模组内容，请指定 folderName").keyed("install.choose_folder_name", {}));
      mapped = {std::move(candidates.front().mappings), std::move(candidates.front().ignored),
                candidates.front().source_kind};
    }
  }
  if (cancel.is_cancelled()) return fail(AppError::cancelled());

  // ---- phase 2, under the write lock until return ----
  auto guard = transaction::write_lock();
  // Waiting for the lock can take a while, so cancellation is asked again before any work is done
  // under it.
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(require_artifact_not_active(engine.db(), game.id, entry.id));
  // Between the phases another operation may have changed the entry, the game or the adapter. All
  // are read anew, and the mapping from phase 1 is used only if they still agree.
  const Entry again = TVL_TRY(load_entry(engine, game.id, entry.id, &held));
  const games::Game game_again = TVL_TRY(games::get_game(engine.db(), game.id));
  const auto adapter_again = TVL_TRY(adapter_for(engine, game_again));
  const auto type_again = TVL_TRY(select_type(adapter_again, mod_type_id));
  if (again != entry || game_again.root_path != game.root_path || !TVL_TRY(same_adapter(adapter, adapter_again)))
    return fail(changed_setup());
  const fs::path root_again = TVL_TRY(resolve_root(engine, game_again, adapter_again, type_again));
  // The same settings can still resolve to another directory if something changed on disk, so the
  // resolved paths are compared too.
  if (!paths::same_path(root_again, root)) return fail(changed_setup());

  // These come in the table's key order. `copy_operations` pairs them with the table by position,
  // so neither may be reordered or filtered in between.
  const std::vector<fs::path> targets = TVL_TRY(destinations(engine, root, mapped.table));
  TVL_TRY(install::replacement::verify_unowned_paths(engine, targets));

  // Maps each allowed source path to its SHA-256. The plan builder and the payload check both
  // receive it.
  std::map<fs::path, std::string> verified;
  // The cache's files as its proof just found them, under this lock: the
  // plan carries these fingerprints instead of reading the files again (the
  // apply still compares every source with them before it copies).
  std::map<fs::path, transaction::Fingerprint> proven;
  const fs::path cache = cache_directory(entry);
  if (mapped.kind == LibrarySourceKind::Archive) {
    // Works from the early copy if there is one. The copy has no further use afterwards and is
    // released before the plan is built.
    const CacheFiles files =
        TVL_TRY(materialize(engine, entry, *scan, cancel, &held, early_copy ? &*early_copy : nullptr));
    early_copy.reset();
    const auto sizes = TVL_TRY(listed_sizes(*scan));
    for (const auto& [relative, digest] : files) {
      verified.emplace(cache / relative, digest);
      const auto size = sizes.find(relative);
      // A file without a listed size stays in `verified` and merely gets no ready fingerprint. For
      // a cached `a/b.dll` with a listed size, both maps use the key `cache / "a/b.dll"`, which is
      // also the source path of its copy.
      if (size != sizes.end()) proven.emplace(cache / relative, transaction::Fingerprint{"file", size->second, digest});
    }
  } else {
    // A single file has no cache: the library file is the source, with the hash the entry carries.
    verified.emplace(entry.archive, entry.sha256);
  }

  const std::vector<transaction::FileOp> ops = copy_operations(
      mapped.table, targets,
      mapped.kind == LibrarySourceKind::Archive ? std::optional<fs::path>(cache) : std::nullopt);
  // Before the plan's space check, which would call a read-only drive full.
  TVL_TRY(install::require_writable_targets(ops, cancel));
  // Either empty, as for a single file, or exactly one slot per operation in the same order. An
  // empty slot marks a source without a proven fingerprint.
  std::vector<std::optional<transaction::Fingerprint>> read_sources;
  if (!proven.empty()) {
    read_sources.reserve(ops.size());
    for (const auto& op : ops) {
      const auto found = proven.find(op.src);
      read_sources.push_back(found != proven.end() ? std::optional(found->second) : std::nullopt);
    }
  }
  const auto summary = NativeMessage::make("plan.library_install", {{"name", entry.name}, {"game", game.name}});
  transaction::FilePlan plan =
      TVL_TRY(engine.build_locked_library_plan(ops, summary.message, verified, read_sources));
  // The builder takes only the plain text, so the full message with its key and arguments is
  // attached afterwards.
  plan.summary_message = summary;
  const std::optional<install::SourceMap> sources =
      mapped.kind == LibrarySourceKind::Archive ? std::optional<install::SourceMap>(verified) : std::nullopt;
  TVL_TRY(install::validate_payload_sources(plan, entry.archive, entry.sha256, sources));
  TVL_TRY(install::require_install_space(engine, plan, root, cancel));

  // Loaded once more because building the cache and the plan takes time: the stored plan must
  // describe the entry as it is now, not as it was when the lock was taken.
  const Entry third = TVL_TRY(load_entry(engine, game.id, entry.id, &held));
  if (third != entry) return fail(install::replacement::conflict("模组库条目已变化，请重新生成计划"));

  // The record of what the install will put in place: destination, hash and size of the new file,
  // and the state found there before.
  std::vector<install::InstalledFile> files;
  for (const auto& e : plan.entries) {
    // Every entry of a library plan is a verified copy; the builder
    // guarantees the source fingerprint.
    // fault: the builder gives every copy of a library plan its fingerprint
    if (!e.source) return fail(AppError::other("library plan entry without a source fingerprint"));
    files.push_back({paths::display_path(e.operation.dst), e.source->sha256, e.source->size, e.before});
  }
  const InstallBinding binding{entry.id,
                               entry.sha256,
                               mapped.kind,
                               mod_type ? mod_type->id : std::string("manual"),
                               adapter ? std::optional<std::string>(adapter->slug) : std::nullopt,
                               adapter ? std::optional<std::string>(adapter->version) : std::nullopt,
                               mod_type ? std::optional<std::string>(mod_type->root) : std::nullopt};
  // The binding's JSON object is the base, and the keys below are added to it. `sourceModId` and
  // `downloadOrigin` are written as null when the entry has no origin, so the keys are always
  // there.
  json::Value metadata = TVL_TRY(json::to_value(binding));
  metadata.set("transactionId", plan.id);
  metadata.set("artifactPath", paths::display_path(entry.archive));
  metadata.set("sourceModId", entry.origin ? json::Value(entry.origin->project_id) : json::Value());
  const json::Value origin = entry.origin ? TVL_TRY(json::to_value(*entry.origin)) : json::Value();
  metadata.set("downloadOrigin", origin);
  metadata.set("warnings", TVL_TRY(json::to_value(error::messages_of(warnings))));
  metadata.set("ignoredFiles", TVL_TRY(json::to_value(mapped.ignored)));
  // Must run before the metadata is turned into text, or whatever it sets there would not be
  // stored.
  mod_organization::stage(engine.env(), engine.db(), metadata, organization);
  const std::string metadata_text = TVL_TRY(json::to_canonical_text(metadata));
  const std::string files_text = TVL_TRY(json::to_text(files));

  // The last point at which cancelling stops the plan; from here on the token is not asked again.
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  const std::string install_id = util::new_id("install");
  const std::string now = util::timestamp(engine.env());
  {
    // The plan and the planned install go into one transaction, so that neither is stored without
    // the other. The inner block ends the use of the connection before the archive is handed over.
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin());
    TVL_TRY(install::persist_plan(*conn, plan, transaction::PlanKind::LibraryInstall, game.id));
    TVL_TRY(install::insert_planned_install(*conn,
                                            {install_id, game.id, entry.name, entry.version, entry.source,
                                             paths::display_path(root), files_text, metadata_text, now},
                                            plan.id));
    TVL_TRY(txn.commit());
  }
  // The apply's check of the entry then reads the archive only if it is no
  // longer the file hashed here.
  keep_held_archive(plan.id, std::move(held));

  InstallPreview preview;
  preview.install_id = install_id;
  preview.game_id = game.id;
  preview.mod_type = mod_type ? mod_type->id : std::string("manual");
  preview.install_root = paths::display_path(root);
  preview.artifact_sha256 = entry.sha256;
  preview.download_origin = origin;
  preview.plan = std::move(plan);
  // The plain texts are derived first, since the next line moves `warnings` away.
  preview.warnings = error::messages_of(warnings);
  preview.warning_messages = std::move(warnings);
  preview.ignored_files = std::move(mapped.ignored);
  preview.requires_review = true;
  return preview;
}

}  // namespace tvl::install::library
