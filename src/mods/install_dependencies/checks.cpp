#include "mods/install_dependencies/checks.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "mods/mod_management/install_status.h"
#include "platform/runtime/cancellation.h"
#include "store/db/db.h"

namespace tvl::install_dependencies {

namespace {

constexpr std::array<std::string_view, 6> kStatuses = {"recorded_exact", "recorded_project", "different_version",
                                                       "not_recorded",   "unconfirmed",      "embedded"};
constexpr std::array<std::string_view, 4> kReasons = {"file_reference", "ambiguous_records", "partial_install",
                                                      "inconsistent_ids"};
constexpr std::size_t kStoredMatches = 4;


// One metadata id, extracted inside the query: a JSON string without NUL,
// cut at 33 characters so that an over-long id stays over-long.
std::string id_column(std::string_view key, bool modrinth_origin) {
  const std::string value = "json_extract(metadata_json,'$.downloadOrigin." + std::string(key) + "')";
  return "CASE WHEN source='modrinth' AND json_valid(metadata_json)" +
         std::string(modrinth_origin ? " AND json_extract(metadata_json,'$.downloadOrigin.sourceId')='modrinth'" : "") +
         " AND json_type(metadata_json,'$.downloadOrigin." + std::string(key) + "')='text' AND instr(" + value +
         ", char(0))=0 THEN substr(" + value + ",1,33) END";
}

std::string install_query(std::string_view extra) {
  return "SELECT id, CASE WHEN source='modrinth' THEN (" + mod_management::derived_status_sql() + ") END, " +
         id_column("projectId", true) + ", " + id_column("versionId", false) +
         " FROM installs WHERE game_id=?1 " + std::string(extra);
}

using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

// A row that is evidence: a Modrinth install, enabled or partially
// restored, with well-formed recorded ids.
std::optional<InstallMatch> read_record(const Row& row) {
  const auto& [id, status, project, version] = row;
  if (!status || (*status != "enabled" && *status != "partially_restored")) return std::nullopt;
  if (!project || !version || !sources::modrinth_id(*project) || !sources::modrinth_id(*version)) return std::nullopt;
  return InstallMatch{id, *project, *version, *status};
}

struct MatchSummary {
  std::uint64_t count = 0;
  std::vector<InstallMatch> matches;

  void add(const InstallMatch& m) {
    ++count;
    const auto at = std::lower_bound(matches.begin(), matches.end(), m.install_id,
                                     [](const InstallMatch& a, const std::string& id) { return a.install_id < id; });
    const auto position = static_cast<std::size_t>(at - matches.begin());
    if (position >= kStoredMatches) return;
    if (matches.size() == kStoredMatches) matches.pop_back();
    matches.insert(matches.begin() + static_cast<std::ptrdiff_t>(position), m);
  }
};

class MatchIndex {
 public:
  explicit MatchIndex(const std::vector<sources::ModDependency>& declarations) {
    for (const auto& d : declarations) {
      if (d.dependency_type == sources::DependencyType::Embedded) continue;
      if (d.project_id) projects_.try_emplace(*d.project_id);
      if (d.version_id) versions_.try_emplace(*d.version_id);
      if (d.project_id && d.version_id) pairs_[*d.project_id].try_emplace(*d.version_id, 0);
    }
  }
  bool empty() const { return projects_.empty() && versions_.empty(); }

  void add(const InstallMatch& m) {
    if (auto it = projects_.find(m.project_id); it != projects_.end()) it->second.add(m);
    if (auto it = versions_.find(m.version_id); it != versions_.end()) it->second.add(m);
    if (auto p = pairs_.find(m.project_id); p != pairs_.end())
      if (auto v = p->second.find(m.version_id); v != p->second.end()) ++v->second;
  }

  DependencyCheck compare(const sources::ModDependency& d) const {
    DependencyCheck out;
    out.dependency = d;
    if (d.dependency_type == sources::DependencyType::Embedded) {
      out.status = DependencyStatus::Embedded;
      return out;
    }
    if (!d.project_id && !d.version_id) {
      out.status = DependencyStatus::Unconfirmed;
      out.reason = UnconfirmedReason::FileReference;
      return out;
    }
    const MatchSummary* p = d.project_id ? &projects_.at(*d.project_id) : nullptr;
    const MatchSummary* v = d.version_id ? &versions_.at(*d.version_id) : nullptr;
    std::uint64_t w = 0;
    if (d.project_id && d.version_id) w = pairs_.at(*d.project_id).at(*d.version_id);
    std::vector<InstallMatch> all;
    if (p) all.insert(all.end(), p->matches.begin(), p->matches.end());
    if (v) all.insert(all.end(), v->matches.begin(), v->matches.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.install_id < b.install_id; });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const auto& a, const auto& b) { return a.install_id == b.install_id; }),
              all.end());
    if (all.size() > kStoredMatches) all.resize(kStoredMatches);
    out.matches = std::move(all);
    const std::uint64_t pc = p ? p->count : 0, vc = v ? v->count : 0;
    out.match_count = pc + vc - w;
    if (d.project_id && w < vc) {
      out.status = DependencyStatus::Unconfirmed;
      out.reason = UnconfirmedReason::InconsistentIds;
    } else if (out.match_count == 0) {
      out.status = DependencyStatus::NotRecorded;
    } else if (out.match_count > 1) {
      out.status = DependencyStatus::Unconfirmed;
      out.reason = UnconfirmedReason::AmbiguousRecords;
    } else if (out.matches.front().status == "partially_restored") {
      out.status = DependencyStatus::Unconfirmed;
      out.reason = UnconfirmedReason::PartialInstall;
    } else if (!d.version_id) {
      out.status = DependencyStatus::RecordedProject;
    } else if (out.matches.front().version_id == *d.version_id) {
      out.status = DependencyStatus::RecordedExact;
    } else {
      out.status = DependencyStatus::DifferentVersion;
    }
    return out;
  }

 private:
  std::unordered_map<std::string, MatchSummary> projects_;
  std::unordered_map<std::string, MatchSummary> versions_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> pairs_;
};

}  // namespace

std::span<const std::string_view> json_variants(DependencyStatus) { return kStatuses; }
std::span<const std::string_view> json_variants(UnconfirmedReason) { return kReasons; }

bool valid_text_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (!d.valid || utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

Result<void> json_read(json::Node in, CheckRequest& out) {
  json::ObjectReader r(in, "CheckRequest");
  r.required("gameId", out.game_id)
      .required("dependencies", out.dependencies)
      .optional("replaceInstallId", out.replace_install_id);
  return r.finish();
}

void json_write(json::Writer& w, const InstallMatch& m) {
  w.begin_object()
      .field("installId", m.install_id)
      .field("projectId", m.project_id)
      .field("versionId", m.version_id)
      .field("status", m.status)
      .end_object();
}

void json_write(json::Writer& w, const DependencyCheck& c) {
  w.begin_object()
      .field("dependency", c.dependency)
      .field("status", c.status)
      .field("reason", c.reason)
      .field("matches", c.matches)
      .field("matchCount", c.match_count)
      .end_object();
}

void json_write(json::Writer& w, const DependencyReport& r) {
  w.begin_object()
      .field("gameId", r.game_id)
      .field("excludedInstallId", r.excluded_install_id)
      .field("checks", r.checks)
      .end_object();
}

Result<void> validate_journal(db::Connection& conn, std::string_view game_id, bool pending) {
  if (!TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", game_id)))
    return std::unexpected(AppError::not_found("目标游戏未登记"));
  if (pending && TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN "
                                              "('applying','rolling_back','recovery_failed'))")))
    return std::unexpected(AppError::conflict("有待处理的文件事务，暂不能核对依赖"));
  return {};
}

Result<void> validate_replacement(db::Connection& conn, std::string_view game_id,
                                  const std::optional<std::string>& replace_install_id,
                                  const std::optional<artifacts::DownloadOrigin>& expected) {
  if (!replace_install_id) return {};
  const auto row = TVL_TRY(conn.query_optional<Row>(install_query("AND id=?2"), game_id, *replace_install_id));
  const auto record = row ? read_record(*row) : std::nullopt;
  const bool fits = record && record->status == "enabled" &&
                    (!expected || (record->project_id == expected->project_id &&
                                   record->version_id != expected->version_id));
  if (!fits) return std::unexpected(AppError::conflict("待替换的版本已变化，需重新选择"));
  return {};
}

Result<std::vector<DependencyCheck>> scan_checks(db::Connection& conn, std::string_view game_id,
                                                 const std::vector<sources::ModDependency>& declarations,
                                                 const std::optional<std::string>& excluded_install_id,
                                                 const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  MatchIndex index(declarations);
  if (!index.empty()) {
    auto st = TVL_TRY(conn.prepare(install_query("AND id IS NOT ?2")));
    TVL_TRY(st.bind_all(game_id, excluded_install_id));
    while (true) {
      const bool more = TVL_TRY(st.step());
      if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
      if (!more) break;
      const Row row = TVL_TRY(st.row<Row>());
      if (auto record = read_record(row)) index.add(*record);
    }
  }
  std::vector<DependencyCheck> out;
  out.reserve(declarations.size());
  for (const auto& d : declarations) out.push_back(index.compare(d));
  return out;
}

Result<DependencyReport> check_with_cancel(const db::Db& db, const CheckRequest& request,
                                           const runtime::CancellationToken& cancel) {
  const AppError malformed = AppError::invalid("游戏、替换项或依赖声明格式无效");
  if (!valid_text_id(request.game_id) || (request.replace_install_id && !valid_text_id(*request.replace_install_id)) ||
      (request.dependencies && !sources::valid_modrinth_dependencies(*request.dependencies)))
    return std::unexpected(malformed);
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  DependencyReport report;
  report.game_id = request.game_id;
  {
    auto conn = db.conn();
    // Read only: dropped without a commit on every way out.
    auto tx = TVL_TRY(conn->begin());
    const bool any = request.dependencies && !request.dependencies->empty();
    TVL_TRY(validate_journal(*conn, request.game_id, any));
    if (request.dependencies) {
      report.checks.emplace();
      if (any) {
        TVL_TRY(validate_replacement(*conn, request.game_id, request.replace_install_id, std::nullopt));
        report.checks = TVL_TRY(
            scan_checks(*conn, request.game_id, *request.dependencies, request.replace_install_id, cancel));
        report.excluded_install_id = request.replace_install_id;
      }
    }
  }
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  return report;
}

}  // namespace tvl::install_dependencies
