/*
 * Turns an install request into a stored plan of file operations and a preview of it.
 * plan_install_with_organization checks the request against the game's adapter, hashes the
 * payload, settles the labels against the download record, and lets place_single_file or
 * place_archive choose the destinations. The payload's SHA-256 ties the steps together: the label
 * check, the listing or extraction and the source validation get the same digest, and the payload
 * is hashed again before anything is stored. Placement carries the destinations and, for an
 * archive, the extraction, whose cleanup is disarmed only after the database commit. For a
 * replacement, old files the new version does not overwrite become trash operations ahead of the
 * copies.
 */
#include "mods/install_planning/planning.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error/texts.h"
#include "base/paths/paths.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "files/archive_extract/archive_extract.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "files/trash/trash.h"
#include "games/game_roots/game_roots.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "mods/fomod/preview.h"
#include "mods/fomod/records.h"
#include "mods/install/copies.h"
#include "mods/install/installer.h"
#include "mods/install/mapping.h"
#include "mods/install/payload_checks.h"
#include "mods/install/planned_rows.h"
#include "mods/install/records.h"
#include "mods/install/staging.h"
#include "mods/install_replacement/ownership.h"
#include "mods/install_replacement/replacement.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install {

namespace {

namespace fs = std::filesystem;
using plugins::ArchiveLayout;

// Bounds the metadata a request's mappings may bring in. A mapping costs the bytes of its two
// paths plus the fixed pair cost, so a 10-byte source with a 20-byte destination counts 158. The
// fixed part also limits the number of very short mappings: 64 MiB divided by 128 allows no more
// than 524288 of them.
constexpr std::uint64_t kMappingBudget = std::uint64_t{64} << 20;
constexpr std::uint64_t kMappingPairCost = 128;

// The review's warnings and notes, by their catalog keys (the zh-CN texts are the catalog's).
constexpr std::string_view kLoaderWarning = "warning.loader";
constexpr std::string_view kNoShaWarning = "warning.no_source_sha256";
constexpr std::string_view kFomodWarning = "note.fomod_archive";
constexpr std::string_view kManualWarning = "warning.manual_mappings";
constexpr std::string_view kReplacementWarning = "warning.replacement";
using error::NativeMessage;

AppError cancelled() { return AppError::cancelled(); }
AppError metadata_limits() { return invalid("模组元数据为空或超过限制"); }
AppError record_changed() { return AppError::conflict("下载完成后载荷或来源文件名已变化，保留现场并重新下载"); }
AppError labels_differ() { return AppError::conflict("安装参数的来源、项目或版本与下载记录不符"); }

// An empty string counts as not given, so a request that sends "" for the project or version
// passes the label checks in settle_labels as if the field were absent.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Steps by decoded code point and not by byte, so a multi-byte character is judged as one. Empty
// text passes; settle_labels tests for blank text separately.
bool control_free(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

// The labels the install row and its metadata carry.
struct Labels {
  std::string source;
  std::optional<std::string> project;
  std::optional<std::string> version;
  // Set only from a download record that has an origin; request_labels and the web labels leave it
  // empty. The metadata and the preview then carry a null value, and summary_of uses the summary
  // without source and project.
  std::optional<artifacts::DownloadOrigin> origin;
};

Labels request_labels(const InstallRequest& request) {
  return {request.source, request.source_mod_id, request.version, std::nullopt};
}

// Decides which labels win. Without a record, or with one that has no origin, the request's own
// labels stand, except that "web" is refused because only a web download record can back it. With
// an origin, the record's labels are used and the request may only agree with them: "local" or the
// same source, and a project and version that are either not given or equal.
Result<Labels> settle_labels(const transaction::FileEngine& engine, const InstallRequest& request,
                             const fs::path& payload, const std::string& sha256) {
  const auto record = TVL_TRY(artifacts::for_path(engine, payload));
  if (!record) {
    if (request.source == "web") return std::unexpected(AppError::conflict("载荷没有对应的网页下载记录"));
    return request_labels(request);
  }
  // The record must still describe this very file. Path, digest and filename are compared before
  // any label is read from it, so a payload changed since its download cannot inherit the record's
  // source and project.
  if (!paths::same_path(record->artifact.path, payload) || record->artifact.sha256 != sha256 ||
      record->artifact.filename != request.filename)
    return std::unexpected(record_changed());
  // A web record has no project or version to vouch for, so a request naming either is refused. A
  // request with source "local" is accepted here and still stored as "web".
  if (record->source_id == "web") {
    if ((request.source != "web" && request.source != "local") || given(request.source_mod_id) ||
        given(request.version))
      return std::unexpected(AppError::conflict("网页下载不接受其他来源、项目或版本标签"));
    return Labels{"web", std::nullopt, std::nullopt, std::nullopt};
  }
  const auto origin = record->origin();
  if (!origin) {
    if (request.source == "web") return std::unexpected(AppError::conflict("载荷没有对应的网页下载记录"));
    return request_labels(request);
  }
  if ((request.source != "local" && request.source != origin->source_id) ||
      (given(request.source_mod_id) && *request.source_mod_id != origin->project_id) ||
      (given(request.version) && *request.version != record->version))
    return std::unexpected(labels_differ());
  Labels labels{origin->source_id, origin->project_id, std::nullopt, origin};
  // Trimming only tests for blank text; the version is stored as recorded. "1.2" is kept, while a
  // version of spaces, one over 256 bytes or one with a control character leaves the label empty
  // without failing the plan. The origin still carries its own version id.
  const std::string_view trimmed = utf8::trim_white_space(record->version);
  if (!trimmed.empty() && record->version.size() <= 256 && control_free(record->version))
    labels.version = record->version;
  return labels;
}

// The text after the last dot, in ASCII lower case: "Mod.JAR" gives "jar" and "a.tar.gz" gives
// "gz". A name with no dot, or whose only dot is the first character, such as ".jar", gives an
// empty string, which place_single_file refuses.
std::string extension_of(const std::string& filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return utf8::ascii_lower(std::string_view(filename).substr(dot + 1));
}

// Archive entries may use either separator; rule paths are compared as plain strings, so
// "data\a.txt" has to become "data/a.txt" before the lookup.
std::string member_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Where every payload file goes, and what was left out.
struct Placement {
  // Keyed by the destination relative to the install root, with the file on disk to copy from as
  // the value. The map key is what keeps two sources from landing on one destination.
  std::map<std::string, fs::path> destinations;
  std::vector<std::string> ignored;
  std::optional<archive::VerifiedExtraction> extraction;  // the archive path only
};

// The payload itself is the one file to install, under the requested filename, so nothing is
// extracted and Placement::extraction stays empty. The extension must be one the mod type
// declares, compared in lower case.
Result<Placement> place_single_file(const transaction::FileEngine& engine, const InstallRequest& request,
                                    const plugins::ModType& mod_type, const plugins::ArchiveRule& rule,
                                    const fs::path& payload, const std::string& sha256,
                                    const runtime::CancellationToken& token) {
  const std::string ext = extension_of(request.filename);
  if (ext.empty() || std::find(mod_type.extensions.begin(), mod_type.extensions.end(), ext) == mod_type.extensions.end())
    return std::unexpected(invalid("载荷扩展名与模组类型不符"));
  // A jar or zip is listed even when the rule requires no files, so one that cannot be listed
  // fails here and not after installation. For another extension the listing is needed only to
  // look for required files, which must match a full member path; directories do not count.
  if (ext == "jar" || ext == "zip" || !rule.required_files.empty()) {
    const auto listing = TVL_TRY(archive::list_verified_archive(payload, sha256, token, engine.env()));
    std::set<std::string> members;
    for (const auto& entry : listing.entries)
      if (!entry.is_dir) members.insert(member_path(entry.path));
    for (const auto& required_file : rule.required_files)
      if (!members.contains(required_file)) return std::unexpected(invalid("单文件包缺少根部必需文件"));
  }
  Placement out;
  out.destinations.emplace(request.filename, payload);
  return out;
}

Result<Placement> place_archive(const transaction::FileEngine& engine, const InstallRequest& request,
                                std::span<const plugins::ArchiveRule> rules, const fs::path& payload,
                                const std::string& sha256, const runtime::CancellationToken& token,
                                std::vector<NativeMessage>& warnings) {
  const auto& layout = engine.paths();
  TVL_TRY(safe_fs::platform::create_dir_all(layout.staging()));
  const fs::path staging = new_staging_dir(layout);
  // The new staging path is checked before the extraction writes to it. Internal rules apply
  // because the directory belongs to the program's own layout and not to a game.
  TVL_TRY(engine.stable_path(staging, transaction::PathRules::Internal));
  Placement out;
  // Held in the result from the start, so each early return below destroys it with its cleanup
  // still armed and the extracted files go away. The caller disarms it once the plan is stored.
  out.extraction.emplace(
      TVL_TRY(archive::extract_verified_archive_cancellable(payload, staging, sha256, token, engine.env())));
  const auto& extraction = *out.extraction;

  // A copy, because the automatic selection replaces the list. From here on automatic and manual
  // mappings take the same checks; only the warning they add differs.
  std::vector<ManualMapping> mappings = request.mappings;
  const bool automatic = request.fomod_selection == FomodSelection::Automatic;
  if (automatic) {
    const fomod::FomodPreview preview = TVL_TRY(fomod::preview_extracted(extraction, staging, payload, sha256));
    if (preview.automatic_selection.status != fomod::AutoStatus::Safe)
      return std::unexpected(
          AppError::unsupported("FOMOD 需要用户选择。请先预览配置，确认选项与文件映射后再安装"));
    // The priority orders the installer's own overwrites; the reviewed
    // mappings it becomes carry none (their destinations are unique).
    mappings.clear();
    for (const auto& m : preview.automatic_selection.mappings) mappings.push_back(ManualMapping{m.source, m.destination});
    warnings.push_back(NativeMessage::make(kFomodWarning));
  }

  const LogicalFiles files = TVL_TRY(logical_files(extraction.listing, staging));

  if (!mappings.empty()) {
    std::set<std::string> sources;
    for (const auto& mapping : mappings) {
      if (token.is_cancelled()) return std::unexpected(cancelled());
      TVL_TRY(plugins::validate_relative_path(mapping.source, plugins::DotPath::Refused));
      TVL_TRY(plugins::validate_relative_path(mapping.destination, plugins::DotPath::Refused));
      auto it = files.find(mapping.source);
      if (it == files.end())
        return std::unexpected(
            invalid("归档无此文件: " + mapping.source).keyed("install.member_not_in_archive", {{"path", mapping.source}}));
      // Both sides must be unique. Mapping a.txt to x and to y fails on the source set, and
      // mapping a.txt and b.txt to x fails on the destination map. The source test comes first, so
      // a repeated source never reaches the map.
      if (!sources.insert(mapping.source).second || !out.destinations.emplace(mapping.destination, it->second).second)
        return std::unexpected(invalid("文件映射含重复源或目标"));
    }
    // Files no mapping names are not an error; they are reported as ignored so that the user can
    // see what the mappings left out.
    for (const auto& [logical, _] : files)
      if (!sources.contains(logical)) out.ignored.push_back(logical);
    if (!automatic) warnings.push_back(NativeMessage::make(kManualWarning));
    return out;
  }

  // Only reached without mappings. Layout rules are not tried on an archive with a FOMOD
  // configuration, since a match would skip the choices its installer asks for.
  if (contains_fomod(files))
    return std::unexpected(AppError::unsupported(
        "检测到 FOMOD 配置；请选择适配包的 fomod 类型并指定 fomodSelection=automatic，或在人工确认后提交 mappings")
                               .keyed("install.fomod_detected", {}));

  // The archive is tried as packed first, then without its wrapper directory. The variant is the
  // outer loop, so a later rule that matches the packed layout wins over an earlier rule that
  // matches only the stripped one. Within a variant the first matching rule in the adapter's order
  // decides.
  const LogicalFiles variants[] = {files, strip_wrapper(files, extraction.listing.stripped_root)};
  for (const auto& variant : variants) {
    for (const auto& rule : rules) {
      if (auto mapping = TVL_TRY(map_rule(rule, variant, request.folder_name))) {
        out.destinations = std::move(mapping->destinations);
        out.ignored = std::move(mapping->ignored);
        return out;
      }
    }
  }
  return std::unexpected(AppError::unsupported("归档布局无法唯一安全匹配；请提供审查后的 mappings 文件映射")
                             .keyed("install.layout_ambiguous", {}));
}

// The verified digest of every extracted file under its normalised path.
SourceMap source_map(const archive::VerifiedExtraction& extraction) {
  // Normalising the keys lets a plan source be found even if its path was spelled differently, for
  // example with a "./" segment.
  SourceMap out;
  for (const auto& [path, sha256] : extraction.members) out.emplace(path.lexically_normal(), sha256);
  return out;
}

// A replacement needs labels.origin to be set, because its fields are read directly here. The old
// version may lack an origin; its version id is then shown as empty text.
error::NativeMessage summary_of(const InstallRequest& request, const games::Game& game, const Labels& labels,
                                const std::optional<replacement::Replacement>& replacing) {
  if (replacing) {
    const auto old_origin = replacement::origin_of(replacing->previous);
    return error::NativeMessage::make(
        "plan.replace", {{"name", request.name},
                         {"source", labels.origin->source_id},
                         {"project", labels.origin->project_id},
                         {"previous_version", old_origin ? old_origin->version_id : std::string()},
                         {"version", labels.origin->version_id},
                         {"game", game.name}});
  }
  if (labels.origin)
    return error::NativeMessage::make("plan.install_origin", {{"name", request.name},
                                                              {"source", labels.origin->source_id},
                                                              {"project", labels.origin->project_id},
                                                              {"version", labels.origin->version_id},
                                                              {"game", game.name}});
  return error::NativeMessage::make("plan.install", {{"name", request.name}, {"game", game.name}});
}

json::Value strings(const std::vector<std::string>& items) {
  std::vector<json::Value> out(items.begin(), items.end());
  return json::Value::array(std::move(out));
}

Result<json::Value> origin_value(const std::optional<artifacts::DownloadOrigin>& origin) {
  if (!origin) return json::Value();
  return json::to_value(*origin);
}

// Bound in this order: the plan's id, the previous install's id, the new install's id. Swapping
// the last two would record the old version as the replacement.
constexpr std::string_view kInsertReplacement =
    "INSERT INTO install_replacements (transaction_id, replaced_install_id, replacement_install_id)"
    " VALUES (?1, ?2, ?3)";

}  // namespace

Result<InstallPreview> plan_install(const transaction::FileEngine& engine, const InstallRequest& request) {
  const runtime::CancellationToken token;
  return plan_install_with_organization(engine, request, std::nullopt, token);
}

// Cheap request checks run before hashing and extraction, so a bad request costs no file work. The
// token is tested between the long steps and for the last time just before the commit; after that
// the plan stands.
Result<InstallPreview> plan_install_with_organization(
    const transaction::FileEngine& engine, const InstallRequest& request,
    const std::optional<mod_organization::OrganizationSuggestion>& organization,
    const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(cancelled());
  std::uint64_t budget = 0;
  for (const auto& mapping : request.mappings) {
    if (token.is_cancelled()) return std::unexpected(cancelled());
    const std::uint64_t cost = mapping.source.size() + mapping.destination.size() + kMappingPairCost;
    // The subtraction is unsigned, so the first test must come before it to keep it from wrapping.
    // Comparing with what is left also avoids overflow in a sum: with 67108800 already used, 64
    // remain, and a pair of one-byte paths costing 130 is refused.
    if (budget > kMappingBudget || cost > kMappingBudget - budget)
      return std::unexpected(invalid("安装文件映射超过元数据预算"));
    budget += cost;
  }
  // Called only for its refusal; the returned value is not used. The filename later becomes a
  // destination inside the install root, so it has to be a plain name.
  TVL_TRY(basename(request.filename));
  // Limits are in bytes and not characters: a name of three-byte Chinese characters may hold 170
  // of them. A name of white space alone counts as empty.
  if (utf8::trim_white_space(request.name).empty() || request.name.size() > 512 || request.source.size() > 128 ||
      (request.version && request.version->size() > 256))
    return std::unexpected(metadata_limits());
  const bool automatic = request.fomod_selection == FomodSelection::Automatic;
  if (automatic && !request.mappings.empty())
    return std::unexpected(invalid("FOMOD 自动选择与手动文件映射不能同时使用"));

  const auto& db = engine.db();
  const games::Game game = TVL_TRY(games::get_game(db, request.game_id));
  const plugins::GameAdapter adapter = TVL_TRY(game_roots::adapter(db, game));
  const plugins::Platform platform = TVL_TRY(game_roots::platform(game));
  const auto mod_type_it = std::find_if(adapter.mod_types.begin(), adapter.mod_types.end(),
                                        [&](const plugins::ModType& t) { return t.id == request.mod_type; });
  if (mod_type_it == adapter.mod_types.end()) return std::unexpected(invalid("适配包未声明该模组类型"));
  // A reference into the local adapter, which must therefore outlive its uses down to the
  // metadata.
  const plugins::ModType& mod_type = *mod_type_it;
  const auto user_roots = TVL_TRY(game_roots::registered_user_roots(db, game.id));
  const auto managed_roots = TVL_TRY(engine.roots());
  const fs::path install_root =
      TVL_TRY(adapter.resolve_root(mod_type.root, platform, game.root_path, user_roots, managed_roots));

  const fs::path payload = TVL_TRY(artifact(engine, request));
  const std::string sha256 = TVL_TRY(archive::hash_file_cancellable(payload, token));
  const Labels labels = TVL_TRY(settle_labels(engine, request, payload, sha256));

  std::vector<NativeMessage> warnings{error::raw_message(mod_type.notes), error::raw_message(adapter.load_order.notes),
                                      NativeMessage::make(kLoaderWarning)};
  // The expected digest may be in either letter case. Text that is not 64 hex digits is refused
  // with the same conflict as a wrong digest, and leaving the digest out only adds a warning.
  if (request.expected_sha256) {
    if (!util::is_hex(*request.expected_sha256, 64) || utf8::ascii_lower(*request.expected_sha256) != sha256)
      return std::unexpected(AppError::conflict("载荷 SHA-256 与预期不符，拒绝安装"));
  } else {
    warnings.push_back(NativeMessage::make(kNoShaWarning));
  }

  const std::vector<plugins::ArchiveRule> rules = rules_for(adapter, request.mod_type);
  const auto single_it =
      std::find_if(rules.begin(), rules.end(), [](const auto& r) { return r.layout == ArchiveLayout::SingleFile; });
  if (automatic && !allows_fomod(request.mod_type, rules))
    return std::unexpected(invalid("FOMOD 自动选择需要适配包声明的 fomod 模组类型和手动归档规则"));

  Placement placement;
  // Manual mappings take precedence over a single-file rule: with them the payload is opened as an
  // archive even if the mod type is normally one file.
  if (single_it != rules.end() && request.mappings.empty())
    placement = TVL_TRY(place_single_file(engine, request, mod_type, *single_it, payload, sha256, token));
  else
    placement = TVL_TRY(place_archive(engine, request, rules, payload, sha256, token, warnings));
  if (placement.destinations.empty()) return std::unexpected(invalid("安装计划没有文件"));
  const auto copies = TVL_TRY(copies_into_root(install_root, placement.destinations));
  if (token.is_cancelled()) return std::unexpected(cancelled());

  auto lock = transaction::write_lock();
  // Waiting for the lock can take long while another plan holds it, so cancellation is tested
  // again before any work under it.
  if (token.is_cancelled()) return std::unexpected(cancelled());

  std::optional<replacement::Replacement> replacing;
  std::vector<trash::TrashDraft> drafts;
  if (request.replace_install_id) {
    replacing = TVL_TRY(replacement::Replacement::load(engine, *request.replace_install_id, game.id, install_root,
                                                        request.mod_type, labels.origin));
    // Old files that the new version also writes are left to the copies. If the old version has a
    // and b and the new one b and c, then a goes to trash, b is overwritten and c is added. Both
    // sides are normalised so that the same path spelled two ways still matches.
    std::set<fs::path> targets;
    for (const auto& copy : copies) targets.insert(copy.dst.lexically_normal());
    trash::TrashRequest trash_request;
    trash_request.game_id = replacing->previous.game_id;
    trash_request.reason = fmt::format("替换 {} 版本；请通过替换事务回滚还原", replacing->previous.name);
    for (const auto& file : replacing->previous.files) {
      if (targets.contains(fs::path(file.path).lexically_normal())) continue;
      // fault: an install records only the UTF-8 paths it checked
      if (!utf8::is_valid(file.path)) return std::unexpected(AppError::conflict("旧文件路径不是 UTF-8"));
      trash_request.paths.push_back(file.path);
    }
    const auto sources = TVL_TRY(trash::resolve_sources(engine, trash_request.paths));
    drafts = TVL_TRY(trash::draft_trash(engine.paths(), engine.env(), trash_request, sources));
  }

  std::vector<transaction::FileOp> ops;
  ops.reserve(drafts.size() + copies.size());
  // Trash operations come before the copies, so old files are out of the way before new ones are
  // written.
  for (const auto& draft : drafts) ops.push_back(draft.op);
  ops.insert(ops.end(), copies.begin(), copies.end());
  const error::NativeMessage summary = summary_of(request, game, labels, replacing);
  if (token.is_cancelled()) return std::unexpected(cancelled());
  const auto rules_kind = replacing ? transaction::PathRules::Internal : transaction::PathRules::Guarded;
  // Before the plan's space check, which would call a read-only drive full.
  TVL_TRY(require_writable_targets(ops, token));
  transaction::FilePlan plan = TVL_TRY(engine.build_plan_with_sources(ops, summary.message, rules_kind));
  // The plan is built from the plain text, so the keyed message is attached afterwards.
  plan.summary_message = summary;

  std::optional<SourceMap> sources;
  // Stays empty for a single file, where the payload is the copy source and its own digest is the
  // one to check against.
  if (placement.extraction) sources = source_map(*placement.extraction);
  TVL_TRY(validate_payload_sources(plan, payload, sha256, sources));
  TVL_TRY(require_install_space(engine, plan, install_root, token));

  // The two ownership checks exclude each other: a replacement is expected to write over files of
  // the install it replaces, which the unowned check would refuse as taken.
  if (replacing) {
    TVL_TRY(replacing->inspect_plan(engine, plan.entries, std::nullopt));
    warnings.push_back(NativeMessage::make(kReplacementWarning));
  } else {
    TVL_TRY(replacement::verify_unowned_targets(engine, plan.entries));
  }

  // Listing, extraction and planning took time since the first hash. A payload that changed
  // meanwhile would not match the digest about to be stored, so the plan is dropped.
  if (TVL_TRY(archive::hash_file_cancellable(payload, token)) != sha256)
    return std::unexpected(AppError::conflict("生成预览时载荷已变化，请重新生成计划"));

  std::vector<InstalledFile> files;
  for (const auto& entry : plan.entries) {
    // The install record lists only what the install puts in place; trash operations of a
    // replacement are left out, and the previous state of a file is recorded only for a fresh
    // install.
    if (entry.operation.op != transaction::Op::Copy) continue;
    InstalledFile file;
    file.path = paths::display_path(entry.operation.dst);
    if (entry.source) {
      file.sha256 = entry.source->sha256;
      file.size = entry.source->size;
    }
    if (!replacing) file.before = entry.before;
    files.push_back(std::move(file));
  }
  const std::string install_id = util::new_id("install");
  json::Value metadata = json::Value::object();
  metadata.set("adapterSlug", adapter.slug);
  metadata.set("adapterVersion", adapter.version);
  metadata.set("artifactPath", paths::display_path(payload));
  metadata.set("artifactSha256", sha256);
  metadata.set("downloadOrigin", TVL_TRY(origin_value(labels.origin)));
  metadata.set("ignoredFiles", strings(placement.ignored));
  metadata.set("modType", request.mod_type);
  metadata.set("replacesInstallId", request.replace_install_id ? json::Value(*request.replace_install_id) : json::Value());
  metadata.set("rootId", mod_type.root);
  metadata.set("sourceModId", labels.project ? json::Value(*labels.project) : json::Value());
  metadata.set("transactionId", plan.id);
  metadata.set("warnings", strings(error::messages_of(warnings)));
  mod_organization::stage(engine.env(), db, metadata, organization);
  // Sorted after mod_organization::stage has worked on the metadata, so members it sets are in key
  // order too and the stored text does not depend on the order of the calls above.
  std::stable_sort(metadata.members().begin(), metadata.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });

  const std::string now = util::timestamp(engine.env());
  const std::string files_json = TVL_TRY(json::to_text(files));
  const std::string metadata_json = TVL_TRY(json::to_text(metadata));
  {
    // The plan, the install row and the replacement row share one transaction, so that none exists
    // without the others. An early return before the commit leaves it uncommitted.
    auto conn = db.conn();
    auto tx = TVL_TRY(conn->begin());
    TVL_TRY(persist_plan(*conn, plan, replacing ? transaction::PlanKind::Internal : transaction::PlanKind::Files,
                         game.id));
    TVL_TRY(insert_planned_install(*conn,
                                   {install_id, game.id, request.name, labels.version, labels.source,
                                    utf8::lossy(install_root.native()), files_json, metadata_json, now},
                                   plan.id));
    if (replacing) {
      TVL_TRY(conn->execute(kInsertReplacement, plan.id, replacing->previous.id, install_id));
      // Checked before the manifests are written, so that a cancelled plan
      // leaves no trash manifest without its row.
      if (token.is_cancelled()) return std::unexpected(cancelled());
      TVL_TRY(trash::record_prepared(engine, *conn, plan.id, drafts));
    }
    if (token.is_cancelled()) return std::unexpected(cancelled());
    TVL_TRY(tx.commit());
  }
  // From here the stored plan copies out of the staging directory, so it must outlive this call.
  // Disarming before the commit would leave the files behind if the commit failed.
  if (placement.extraction) placement.extraction->cleanup.disarm();

  InstallPreview preview;
  preview.install_id = install_id;
  preview.game_id = game.id;
  preview.mod_type = request.mod_type;
  preview.install_root = paths::display_path(install_root);
  preview.artifact_sha256 = sha256;
  preview.download_origin = TVL_TRY(origin_value(labels.origin));
  preview.plan = std::move(plan);
  // The plain texts are taken first, because the next line moves the warnings away.
  preview.warnings = error::messages_of(warnings);
  preview.warning_messages = std::move(warnings);
  preview.ignored_files = std::move(placement.ignored);
  return preview;
}

}  // namespace tvl::install
