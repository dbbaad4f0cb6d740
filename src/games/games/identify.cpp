// Scoring a folder against the disk markers of the active adapters. The
// constants keep generic layouts (no .exe/.dll/.esm marker, no required set)
// below the high-confidence band, so only a full layout is ever suggested.

#include <algorithm>
#include <array>
#include <compare>
#include <set>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "base/utf8/utf8.h"

namespace tvl::games {

namespace {

// Scores a folder against adapters by their disk markers and turns the scores into one candidate
// with a status, a name and warnings. identify_game resolves the folder, loads the active
// adapters, calls identify_at and finally lets a registered name replace the chosen one.
// identify_at runs `score` for each platform of each adapter, keeps the best platform per adapter
// and ranks the adapters against each other. The limits in `score` and the thresholds in
// identify_at depend on one another and must be changed together.
constexpr std::array<std::string_view, 4> kKinds = {"user", "steam", "epic", "common"};
constexpr std::array<std::string_view, 3> kStatuses = {"high_confidence", "candidate", "unidentified"};

// Files of these types weigh more and are needed for a high score. The extension is compared
// exactly, so ".EXE" does not count.
bool is_distinctive(const plugins::Marker& m) {
  if (m.kind != plugins::MarkerKind::File) return false;
  const auto ext = std::filesystem::path(m.path).extension().string();
  return ext == ".exe" || ext == ".dll" || ext == ".esm";
}

// Compares whole components, so "/games/ab" is not within "/games/a", as a plain text prefix would
// claim. The root counts as within itself.
bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

bool present(const std::filesystem::path& root, const plugins::Marker& m) {
  std::error_code ec;
  // The resolved path has its links replaced, so `root` must be canonical too. If "/games/x" were
  // a link to "/mnt/x", each marker would resolve below "/mnt/x" and be taken for absent.
  const auto resolved = std::filesystem::canonical(root / m.path, ec);
  if (ec || !within(root, resolved)) return false;
  const auto st = std::filesystem::status(resolved, ec);
  if (ec) return false;
  // The type must fit as well: a folder bearing the name of a file marker does not count as
  // present.
  return m.kind == plugins::MarkerKind::File ? std::filesystem::is_regular_file(st)
                                             : std::filesystem::is_directory(st);
}

// A total order over doubles, NaN included. With a plain comparison a NaN would break the strict
// weak ordering that the sorts below require.
bool higher(double a, double b) { return std::strong_order(a, b) > 0; }

// Gives none when neither a marker nor a Steam id speaks for the adapter. Otherwise it computes a
// base score first and then applies upper limits, which can only lower it.
std::optional<AdapterMatch> score(const std::filesystem::path& root, const plugins::GameAdapter& a,
                                  plugins::Platform p, const std::vector<DiscoverySource>& sources) {
  double req_possible = 0, req_matched = 0, opt_possible = 0, opt_matched = 0;
  AdapterMatch m{a.slug, a.name, a.version, p};
  bool any_present = false;
  for (const auto& marker : a.markers) {
    // A marker for other platforms is skipped entirely: it neither adds to the possible weight nor
    // counts as missing.
    if (std::find(marker.platforms.begin(), marker.platforms.end(), p) == marker.platforms.end()) continue;
    const bool distinctive = is_distinctive(marker);
    const double weight = distinctive ? 4 : 1;
    (marker.required ? req_possible : opt_possible) += weight;
    if (present(root, marker)) {
      any_present = true;
      m.matched_markers.push_back(marker.path);
      (marker.required ? req_matched : opt_matched) += weight;
      if (distinctive) m.distinctive_file_matched = true;
    } else if (marker.required) {
      m.missing_required_markers.push_back(marker.path);
    }
  }
  std::set<std::string> steam_ids;
  bool incomplete = false;
  for (const auto& s : sources) {
    if (s.steam_app_id) steam_ids.insert(*s.steam_app_id);
    // An empty optional is not equal to false, so an install whose state is unknown is not treated
    // as incomplete.
    if (s.complete_install == false) incomplete = true;
  }
  const bool steam_match = a.steam_app_id && steam_ids.contains(*a.steam_app_id);
  if (!any_present && !steam_match) return std::nullopt;

  double c;
  if (!any_present) {
    // Only the Steam id matches and nothing was found on disk, which is worth a mention but far
    // from a suggestion.
    c = 0.15;
  } else if (req_possible > 0 && m.missing_required_markers.empty() && m.distinctive_file_matched) {
    // A full required set with a distinctive file scores from 0.9 to 1.0. With 4 of 5 optional
    // weight matched it is 0.9 + 0.1 * 4 / 5 = 0.98. The test for zero avoids a division by zero
    // when there are no optional markers.
    c = opt_possible == 0 ? 1.0 : 0.9 + 0.1 * opt_matched / opt_possible;
  } else {
    // A partial or generic layout reaches 0.7 at most. One required .exe found (4), one required
    // folder missing (1) and unmatched optional weight 5 give 0.7 * 4 / 10 = 0.28.
    c = 0.7 * (req_matched + opt_matched) / std::max(req_possible + opt_possible, 1.0);
  }
  if (!m.distinctive_file_matched) {
    c = std::min(c, 0.6);
    m.reasons.emplace_back("通用目录或配置文件只能作为候选信号");
  }
  if (!m.missing_required_markers.empty()) m.reasons.emplace_back("缺少必需标记，不能确认完整布局");
  if (steam_match) {
    // One matching id among the sources is enough; it adds a reason but does not raise the score.
    m.reasons.emplace_back("Steam App ID 与适配包一致；仍需核对磁盘标记");
  } else if (!steam_ids.empty()) {
    // Reached when the sources name Steam ids and none is this adapter's, also when the adapter
    // has no id. Even a full layout then drops to 0.5. Sources without any id lead to no limit.
    c = std::min(c, 0.5);
    m.reasons.emplace_back("Steam 元数据与标记推测的 App ID 不一致");
  }
  if (incomplete) {
    // A complete set of markers can already be on disk during an install, so a score of 1.0 is cut
    // to 0.6 here, below the 0.8 that identify_at asks for.
    c = std::min(c, 0.6);
    m.reasons.emplace_back("启动器报告安装未完成，保留为候选");
  }
  m.confidence = std::clamp(c, 0.0, 1.0);
  return m;
}

std::string platform_name(plugins::Platform p) {
  // The argument only selects the overload; the value itself is the index. The names must
  // therefore stand in the order of the enumerators.
  return std::string(plugins::json_variants(p)[static_cast<std::size_t>(p)]);
}

}  // namespace

// Entries follow the order of the enumerators, so User is "user" at index 0. A new enumerator
// needs its name at the same position in the array.
std::span<const std::string_view> json_variants(DiscoveryKind) { return kKinds; }
std::span<const std::string_view> json_variants(IdentificationStatus) { return kStatuses; }

void json_write(json::Writer& w, const DiscoverySource& s) {
  w.begin_object();
  w.field("kind", s.kind);
  w.field("metadataPath", s.metadata_path);
  w.field("displayName", s.display_name);
  w.field("steamAppId", s.steam_app_id);
  w.field("completeInstall", s.complete_install);
  w.end_object();
}

void json_write(json::Writer& w, const AdapterMatch& m) {
  w.begin_object();
  w.field("slug", m.slug);
  w.field("name", m.name);
  w.field("version", m.version);
  w.field("platform", m.platform);
  w.field("confidence", m.confidence);
  w.field("matchedMarkers", m.matched_markers);
  w.field("missingRequiredMarkers", m.missing_required_markers);
  w.field("distinctiveFileMatched", m.distinctive_file_matched);
  w.field("reasons", m.reasons);
  w.end_object();
}

void json_write(json::Writer& w, const GameCandidate& c) {
  w.begin_object();
  w.field("rootPath", c.root_path);
  w.field("name", c.name);
  w.field("confidence", c.confidence);
  w.field("status", c.status);
  w.field("suggestedAdapterSlug", c.suggested_adapter_slug);
  w.field("platform", c.platform);
  w.field("matches", c.matches);
  w.field("sources", c.sources);
  w.field("requiresConfirmation", c.requires_confirmation);
  w.field("registeredGameId", c.registered_game_id);
  w.field("warnings", c.warnings);
  if (!c.warning_details.empty()) {
    w.key("warningDetails");
    w.begin_array();
    // Each detail is already JSON text, so it is inserted as it stands.
    for (const auto& d : c.warning_details) w.raw(d.to_json());
    w.end_array();
  }
  w.end_object();
}

Result<GameCandidate> identify_at(const std::filesystem::path& root,
                                  const std::vector<plugins::GameAdapter>& adapters,
                                  std::vector<DiscoverySource> sources) {
  GameCandidate out;
  for (const auto& a : adapters) {
    std::vector<AdapterMatch> per_platform;
    for (auto p : a.platforms) {
      if (auto m = score(root, a, p, sources)) per_platform.push_back(std::move(*m));
    }
    if (per_platform.empty()) continue;
    // At equal confidence Linux comes first; the remaining ties keep the adapter's own platform
    // order because the sort is stable.
    std::stable_sort(per_platform.begin(), per_platform.end(), [](const auto& x, const auto& y) {
      if (higher(x.confidence, y.confidence)) return true;
      if (higher(y.confidence, x.confidence)) return false;
      return x.platform == plugins::Platform::Linux && y.platform != plugins::Platform::Linux;
    });
    // Only one match per adapter goes on. Otherwise two platforms of the same adapter with close
    // scores would look like two rival adapters in the ambiguity test below.
    out.matches.push_back(std::move(per_platform.front()));
  }
  std::stable_sort(out.matches.begin(), out.matches.end(), [](const auto& x, const auto& y) {
    if (higher(x.confidence, y.confidence)) return true;
    if (higher(y.confidence, x.confidence)) return false;
    return x.slug < y.slug;
  });

  // Points into out.matches, which must not grow or be reordered while the pointer is in use.
  const AdapterMatch* suggestion = nullptr;
  if (out.matches.empty()) {
    out.status = IdentificationStatus::Unidentified;
    out.confidence = 0;
  } else {
    out.confidence = out.matches[0].confidence;
    // Tested before the score itself, so a strong but close result is not suggested: 1.0 against
    // 0.9 differs by 0.1 and stays a candidate. 0.98 against 0.6 passes.
    if (out.matches.size() >= 2 && out.matches[0].confidence - out.matches[1].confidence < 0.15) {
      out.warning_details.push_back(error::NativeMessage::make("scan.adapter_ambiguous"));
      // 0.8 lies in the gap that `score` leaves: partial layouts end at 0.7, and full ones start
      // at 0.9 unless a limit lowers them.
      out.status = IdentificationStatus::Candidate;
    } else if (out.matches[0].confidence < 0.8) {
      out.status = IdentificationStatus::Candidate;
    } else {
      out.status = IdentificationStatus::HighConfidence;
      suggestion = &out.matches[0];
      // A layout for another platform keeps its high confidence and its suggestion; it only gains
      // a warning.
      if (suggestion->platform != plugins::Platform::Linux) {
        out.warning_details.push_back(error::NativeMessage::make(
            "scan.foreign_layout", {{"platform", platform_name(suggestion->platform)}}));
      }
    }
  }

  // The name comes from the first of three places that has one: the suggested adapter, a source's
  // display name, the folder itself. A mere candidate does not lend its name.
  std::optional<std::string> name;
  if (suggestion) {
    for (const auto& a : adapters) {
      if (a.slug == suggestion->slug) {
        name = a.game_name.value_or(a.name);
        break;
      }
    }
  }
  if (!name) {
    for (const auto& s : sources) {
      if (s.display_name) {
        name = *s.display_name;
        break;
      }
    }
  }
  if (!name) {
    // filename() returns a temporary, so its text is copied here; a reference would dangle. The
    // last component is empty for "/", and then the whole path serves as the name.
    const auto last = root.filename().native();
    name = last.empty() ? utf8::lossy(root.native()) : utf8::lossy(last);
  }
  out.name = std::move(*name);
  out.root_path = TVL_TRY(path_text(root));
  if (suggestion) {
    out.platform = platform_name(suggestion->platform);
    out.suggested_adapter_slug = suggestion->slug;
  }
  // Moved only now, because the scoring and the choice of name above still read the sources.
  out.sources = std::move(sources);
  out.requires_confirmation = true;
  for (const auto& d : out.warning_details) out.warnings.push_back(d.message);
  return out;
}

Result<std::vector<plugins::GameAdapter>> active_adapters_from(db::Connection& conn) {
  auto slugs = TVL_TRY(
      conn.query_all<std::string>("SELECT slug FROM plugins WHERE enabled AND validated ORDER BY slug"));
  std::vector<plugins::GameAdapter> out;
  // One adapter that cannot be loaded fails the whole list, so a folder is not scored against an
  // incomplete set.
  for (const auto& slug : slugs) out.push_back(TVL_TRY(plugins::adapter_for_from(conn, slug)));
  return out;
}

Result<void> apply_registered_game_name(db::Connection& conn, std::string_view root,
                                        GameCandidate& candidate) {
  using Row = std::tuple<std::string, std::string>;
  // The text must equal the stored one byte for byte, so callers pass path_text of the canonical
  // folder. Without a row the candidate keeps its name and has no registered id.
  auto row = TVL_TRY(conn.query_optional<Row>("SELECT id,name FROM games WHERE root_path=?1", root));
  if (row) {
    candidate.registered_game_id = std::get<0>(*row);
    candidate.name = std::get<1>(*row);
  }
  return {};
}

Result<GameCandidate> identify_game(const db::Db& db, const std::filesystem::path& directory) {
  // A folder the user typed: refused in words the user can act on, since
  // a folder not listed would identify as nothing at all.
  const auto root = TVL_TRY(chosen_directory(directory));
  std::vector<plugins::GameAdapter> adapters;
  {
    // The block gives the connection back before the disk is probed, so a slow disk does not keep
    // others from the database.
    auto conn = db.conn();
    adapters = TVL_TRY(active_adapters_from(*conn));
  }
  // This source carries neither a Steam id nor an install state, so the score rests on disk
  // markers alone.
  auto candidate = TVL_TRY(identify_at(root, adapters, {DiscoverySource{DiscoveryKind::User}}));
  auto conn = db.conn();
  const auto text = TVL_TRY(path_text(root));
  // Must follow identify_at, whose chosen name it replaces with the registered one. The second
  // lock also lets it see a game registered while the disk was being probed.
  TVL_TRY(apply_registered_game_name(*conn, text, candidate));
  return candidate;
}

}  // namespace tvl::games
