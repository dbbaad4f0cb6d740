// The read-only match report of a library entry.

#include "mods/install_library/match.h"

#include <algorithm>

#include "files/transaction/engine.h"
#include "games/games/games.h"
#include "mods/install/installer.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/mappings.h"
#include "platform/runtime/cancellation.h"

namespace tvl::install::library {

namespace {

// The enum's numeric value is the index into the table of JSON names, so the names and the
// enumerators must stay in the same order. The report then spells a layout as the JSON form does.
std::string layout_text(plugins::ArchiveLayout layout) {
  return std::string(plugins::json_variants(layout)[static_cast<std::size_t>(layout)]);
}

bool any_layout(const std::vector<plugins::ArchiveRule>& rules, plugins::ArchiveLayout layout) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.layout == layout; });
}

}  // namespace

void json_write(json::Writer& w, const LibraryAdapterMatch& m) {
  w.begin_object()
      .field("modType", m.mod_type)
      .field("rootId", m.root_id)
      .field("layout", m.layout)
      .field("status", m.status)
      .end_object();
}

void json_write(json::Writer& w, const LibraryInstallMatch& m) {
  w.begin_object()
      .field("gameId", m.game_id)
      .field("artifactId", m.artifact_id)
      .field("filename", m.filename)
      .field("artifactSha256", m.artifact_sha256)
      .field("activeInstallId", m.active_install_id)
      .field("adapterSlug", m.adapter_slug)
      .field("candidates", m.candidates)
      .field("archiveFormat", m.archive_format)
      .field("archiveEntries", m.archive_entries)
      .field("archiveFileCount", m.archive_file_count)
      .field("archiveEntriesTruncated", m.archive_entries_truncated)
      .field("readme", m.readme)
      .field("fomodStatus", m.fomod_status)
      .field("fomod", m.fomod)
      .field("warnings", m.warnings)
      .end_object();
}

Result<LibraryInstallMatch> match_library_install_cancellable(const transaction::FileEngine& engine,
                                                              const MatchRequest& request,
                                                              const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  const Entry entry = TVL_TRY(load_entry(engine, request.game_id, request.artifact_id));
  const games::Game game = TVL_TRY(games::get_game(engine.db(), request.game_id));
  const auto adapter = TVL_TRY(adapter_for(engine, game));

  LibraryInstallMatch out;
  out.warnings.emplace_back("匹配结果与 README 都不证明作者身份或代码安全；部署必须审查完整文件计划");
  if (!adapter) out.warnings.emplace_back("没有本地适配包；必须按作者说明提供显式、相对于已登记游戏根目录的文件映射");

  std::optional<ArchiveScan> scan;
  // Only an entry meant as an archive is scanned. For any other entry `scan` stays empty, and so
  // do the format, member list, readme and FOMOD fields below. A failure to judge or scan the
  // archive ends the whole report.
  if (TVL_TRY(archive_intent(entry))) scan = TVL_TRY(scan_archive(entry, true, true, cancel, engine.env()));

  // `fomod` has three states: absent (no status at all), present but failed (reported as a
  // warning, and the match goes on), and parsed, where the automatic selection decides between
  // "automatic" and "requiresUser".
  if (scan && scan->fomod) {
    if (!*scan->fomod) {
      out.fomod_status = "unavailable";
      out.warnings.push_back("无法安全预览 FOMOD：" + scan->fomod->error().display());
    } else {
      out.fomod_status =
          (*scan->fomod)->automatic_selection.status == fomod::AutoStatus::Safe ? "automatic" : "requiresUser";
    }
  }

  if (adapter) {
    for (const auto& type : adapter->mod_types) {
      const auto rules = rules_for(*adapter, type.id);
      // No folder name is passed, so a layout that needs one comes back under the placeholder
      // folder and with its flag set. It is reported as "requiresFolderName" rather than dropped.
      const auto mappings =
          TVL_TRY(adapter_mappings(entry, scan ? &*scan : nullptr, type.extensions, rules, std::nullopt));
      // An unresolved root does not fail the report. It only marks this type's candidates, so the
      // other types are still matched.
      const bool root_failed = !resolve_root(engine, game, adapter, type).has_value();
      for (const auto& m : mappings) {
        // The first obstacle wins. With two mappings of which one needs a folder name, both are
        // reported as "ambiguous", because a name alone would not settle the choice. With an
        // unresolved root, both are "rootUnavailable" instead.
        std::string status = root_failed              ? "rootUnavailable"
                             : mappings.size() != 1   ? "ambiguous"
                             : m.requires_folder_name ? "requiresFolderName"
                                                      : "matched";
        out.candidates.push_back({type.id, type.root, layout_text(m.layout), std::move(status)});
      }
      const bool manual = any_layout(rules, plugins::ArchiveLayout::Manual);
      // The FOMOD candidate comes on top of any rule candidates above and does not make them
      // ambiguous. Status "unavailable" ends as "requiresUser" here, since only "automatic" counts
      // as a match.
      if (out.fomod_status && allows_fomod(type.id, rules)) {
        const std::string status = root_failed                        ? "rootUnavailable"
                                   : *out.fomod_status == "automatic" ? "matched"
                                                                      : "requiresUser";
        out.candidates.push_back({type.id, type.root, "manual", status});
      } else if (mappings.empty() && manual) {
        out.candidates.push_back({type.id, type.root, "manual", root_failed ? "rootUnavailable" : "requiresUser"});
      }
    }
  }

  if (scan && scan->fomod && *scan->fomod) {
    // The limit is on the serialized JSON, not the structure in memory: 65,536 bytes still fit,
    // one more leaves `fomod` null while `fomodStatus` stays set.
    auto text = json::to_text(**scan->fomod);
    if (text && text->size() <= kMatchFomodBytes) out.fomod = **scan->fomod;
  }
  if ((out.fomod_status == "requiresUser" || out.fomod_status == "automatic") && !out.fomod)
    out.warnings.emplace_back("FOMOD 配置超过匹配报告的展示限制；不能依靠不完整的选项推断映射");

  if (scan) {
    // Two limits apply together, on the number of paths and on their summed bytes. The listing
    // stops at the first path that does not fit, even if a later, shorter one would, so it is
    // always an unbroken start of the file map.
    std::size_t left = kMatchEntryBytes;
    for (const auto& [path, unused] : scan->files) {
      (void)unused;
      if (out.archive_entries.size() >= kMatchEntries || path.size() > left) break;
      left -= path.size();
      out.archive_entries.push_back(path);
    }
    out.archive_file_count = scan->files.size();
    out.archive_format = scan->listing.format;
    out.readme = scan->readme;
  }
  // For 250 files with short paths, 200 are listed, the count says 250 and this is true. Without a
  // scan both sides are 0, so it is false.
  out.archive_entries_truncated = out.archive_entries.size() < out.archive_file_count;
  out.active_install_id = TVL_TRY(active_install_id(engine.db(), game.id, entry.id));
  if (adapter) out.adapter_slug = adapter->slug;
  out.game_id = game.id;
  out.artifact_id = entry.id;
  out.filename = entry.filename;
  out.artifact_sha256 = entry.sha256;
  return out;
}

}  // namespace tvl::install::library
