// The game scan driver: launcher readers, walks and common probes fill the
// scan store, then the probes become candidates, one page at a time.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "games/games_scan_pages/games_scan_pages.h"

namespace tvl::games {

namespace {

// Runs a game scan in two phases and serves it in pages. scan_games_page hands a job to the
// session registry, and that job calls scan_with on the worker thread. scan_with first lets the
// scanner record directories and their sources in the scanner's own store, then reads them back in
// root order and turns each into a candidate. Disk discovery has to be finished before the first
// page is built, because every page carries the scan's totals. Pages are sorted one by one, so
// confidence order holds within a page and not across pages.
constexpr std::string_view kBudgetNotPositive = "扫描目录和条目范围必须为正数";
constexpr std::string_view kNotAbsolute = "扫描位置必须为绝对路径";

// The bits of a double ordered as a signed integer: negative values have
// their magnitude bits flipped, so NaNs and signed zeros have a place too.
std::int64_t total_order_key(double d) {
  // A non-negative value keeps its bits, since the shift yields 0. For -0.0 the shift yields all
  // ones, the mask becomes 0x7FFF...FF and the key is -1, just below the key 0 of +0.0.
  auto bits = std::bit_cast<std::int64_t>(d);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

void add_warning(GameCandidate& candidate, error::NativeMessage message) {
  // The text is copied before the message is moved into the details; the other order would read a
  // moved-from message.
  candidate.warnings.push_back(message.message);
  candidate.warning_details.push_back(std::move(message));
}

// The first list keeps its place ahead of the second, and a path present in both appears twice.
std::vector<std::filesystem::path> joined(const std::vector<std::filesystem::path>& first,
                                          const std::vector<std::filesystem::path>& second) {
  std::vector<std::filesystem::path> out = first;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

Result<void> check_options(const ScanOptions& options) {
  if (options.max_directories == 0 || options.max_entries == 0)
    return fail(AppError::invalid(std::string(kBudgetNotPositive)));
  for (const auto* list : {&options.user_roots, &options.steam_roots, &options.epic_roots,
                           &options.epic_manifest_dirs, &options.legendary_installed_files}) {
    // An empty path is not absolute either, so it is refused like a relative one.
    for (const auto& path : *list)
      if (!path.is_absolute()) return fail(AppError::invalid(std::string(kNotAbsolute)));
  }
  return {};
}

// Whether a candidate without an adapter match stays in the report.
bool retained(GameCandidate& candidate, bool hint) {
  if (!candidate.matches.empty()) return true;
  // Checked before the hint, so a candidate with launcher metadata stays without the no-match
  // warning.
  const bool launcher = std::ranges::any_of(candidate.sources, [](const auto& s) { return s.metadata_path.has_value(); });
  if (launcher) return true;
  if (hint) {
    add_warning(candidate, error::NativeMessage::make("scan.no_adapter_match"));
    return true;
  }
  // With neither match, launcher nor hint, a directory needs both a registered game and a user
  // source; one alone is not enough.
  const bool from_user = std::ranges::any_of(candidate.sources, [](const auto& s) { return s.kind == DiscoveryKind::User; });
  return candidate.registered_game_id.has_value() && from_user;
}

// The candidate of one recorded directory, or none when it should be left
// out (changed since it was recorded, or without evidence).
Result<std::optional<GameCandidate>> candidate_for(const db::Db& db, Scanner& scanner, db::Statement& sources_query,
                                                   const std::string& root, bool hint) {
  auto canonical = canonical_directory(root);
  if (!canonical) return std::optional<GameCandidate>{};
  auto text = path_text(*canonical);
  // The store is keyed by the recorded text, so a root that now resolves to another path, for
  // example through a replaced link, is skipped without an error.
  if (!text || *text != root) return std::optional<GameCandidate>{};

  // The statement is shared by all candidates, so it is rewound and unbound before the next root
  // is bound.
  sources_query.reset();
  sources_query.clear_bindings();
  TVL_TRY(sources_query.bind(1, root));
  std::vector<DiscoverySource> sources;
  std::size_t read = 0;
  while (TVL_TRY(sources_query.step())) {
    // Counts rows, not kept sources: with 257 rows, read ends at 257 while sources stops at 256.
    // The extra row is still parsed, so malformed JSON in it ends the scan too.
    ++read;
    auto source = TVL_TRY(json::from_text<DiscoverySource>(TVL_TRY(sources_query.get<std::string>(0))));
    if (sources.size() < SCAN_CANDIDATE_SOURCES) sources.push_back(std::move(source));
  }

  auto candidate = TVL_TRY(identify_at(*canonical, scanner.adapters(), std::move(sources)));
  {
    // The block ends the hold on the database connection before the remaining checks run.
    auto conn = db.conn();
    TVL_TRY(apply_registered_game_name(*conn, root, candidate));
  }
  if (!retained(candidate, hint)) return std::optional<GameCandidate>{};
  if (read > SCAN_CANDIDATE_SOURCES) add_warning(candidate, error::NativeMessage::make("scan.source_limit"));
  return std::optional<GameCandidate>(std::move(candidate));
}

// Moves the page's candidates and the warnings not yet handed out into a
// report with the scan's totals (final by now: candidates read no disk).
ScanReport take_page(Scanner& scanner, std::vector<GameCandidate>& candidates) {
  ScanReport page;
  page.candidates = std::exchange(candidates, {});
  // Emptying the scanner's list is what keeps warnings from being repeated on later pages, whereas
  // the totals below are copied into each one.
  page.warnings = std::exchange(scanner.report.warnings, {});
  page.directories_checked = scanner.report.directories_checked;
  page.entries_checked = scanner.report.entries_checked;
  page.truncated = scanner.report.truncated;
  sort_candidates(page.candidates);
  return page;
}

}  // namespace

void sort_candidates(std::vector<GameCandidate>& candidates) {
  std::ranges::stable_sort(candidates, [](const GameCandidate& a, const GameCandidate& b) {
    const auto ka = total_order_key(a.confidence);
    const auto kb = total_order_key(b.confidence);
    if (ka != kb) return ka > kb;
    return a.root_path < b.root_path;
  });
}

Result<ScanReport> scan_with(const env::Env& env, const db::Db& db, const ScanOptions& options,
                             const runtime::CancellationToken& cancel, pages::Producer<ScanReport>& producer) {
  TVL_TRY(check_options(options));

  std::vector<plugins::GameAdapter> adapters;
  {
    auto conn = db.conn();
    adapters = TVL_TRY(active_adapters_from(*conn));
  }
  CommonRoots common;
  // When common roots are excluded, common stays default-constructed and the joins and loops below
  // draw on it all the same.
  if (options.include_common_roots) common = common_roots(env.user_dirs());

  auto scanner = TVL_TRY(Scanner::create(adapters, options, cancel));
  TVL_TRY(scanner.steam(joined(options.steam_roots, common.steam_roots)));
  TVL_TRY(scanner.epic_manifests(joined(options.epic_manifest_dirs, common.epic_manifest_dirs)));
  TVL_TRY(scanner.legendary(joined(options.legendary_installed_files, common.legendary_installed_files)));

  std::vector<WalkRoot> user_roots;
  for (const auto& root : options.user_roots) user_roots.push_back(WalkRoot{root, options.max_depth});
  TVL_TRY(scanner.trees(DiscoveryKind::User, user_roots));
  // Common Epic-style folders hold whole libraries; without a limit of the
  // caller's, two levels reach every game in them.
  const auto common_depth = options.max_depth == SCAN_UNLIMITED ? COMMON_EPIC_DEPTH : options.max_depth;
  std::vector<WalkRoot> epic_roots;
  for (const auto& root : options.epic_roots) epic_roots.push_back(WalkRoot{root, options.max_depth});
  for (const auto& root : common.epic_roots) epic_roots.push_back(WalkRoot{root, common_depth});
  TVL_TRY(scanner.trees(DiscoveryKind::Epic, epic_roots));

  for (const auto& root : common.probe_roots) TVL_TRY(scanner.probe(root, DiscoverySource{.kind = DiscoveryKind::Common}));

  // This is the scanner's store, not the caller's database, so stepping through probes doesn't
  // hold the database lock while emit waits for a client.
  auto& conn = scanner.conn();
  auto probes = TVL_TRY(conn.prepare("SELECT root,hint FROM probes ORDER BY root"));
  auto sources_query = TVL_TRY(conn.prepare("SELECT source FROM sources WHERE root=?1 ORDER BY rowid LIMIT 257"));
  std::vector<GameCandidate> candidates;
  std::size_t page_bytes = 0;
  while (TVL_TRY(probes.step())) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const auto root = TVL_TRY(probes.get<std::string>(0));
    const bool hint = TVL_TRY(probes.get<std::int64_t>(1)) != 0;
    auto candidate = TVL_TRY(candidate_for(db, scanner, sources_query, root, hint));
    if (!candidate) continue;
    const auto size = TVL_TRY(json::to_text(*candidate)).size();
    // The check runs before the candidate is added: with 500 KiB collected, one of 20 KiB closes
    // the page and opens the next at 20 KiB. An empty page takes a candidate of any size, so one
    // of 600 KiB travels alone. Since a page is emitted only when another candidate is in hand,
    // the final page is empty only if the scan found none.
    if (!candidates.empty() &&
        (candidates.size() >= SCAN_PAGE_CANDIDATES || page_bytes + size > SCAN_PAGE_BYTES)) {
      // Blocks until the client asks for the next page; an ended session comes back as an error
      // and stops the scan here.
      TVL_TRY(producer.emit(take_page(scanner, candidates)));
      page_bytes = 0;
    }
    candidates.push_back(std::move(*candidate));
    page_bytes += size;
  }
  return take_page(scanner, candidates);
}

Result<ScanReport> scan_games_page(const env::Env& env, const db::Db& db, const ScanOptions& options,
                                   std::string owner_key, const runtime::CancellationToken& cancel,
                                   const ScanSeams& seams) {
  auto& registry = seams.registry ? *seams.registry : SCAN_PAGES;
  // The job outlives this call, so db and options are copied, while env is held by reference and
  // must outlive the session. The caller's cancel token is left out: it governs this request's
  // wait, and the scan follows the session's token.
  auto job = [&env, db, options](pages::Producer<ScanReport>& producer) -> Result<ScanReport> {
    return scan_with(env, db, options, producer.cancel_token(), producer);
  };
  auto answer = TVL_TRY(registry.request(env, db, std::move(owner_key), options.page, cancel, std::move(job)));
  answer.page.next_cursor = answer.next_cursor;
  // A member of a local is not moved implicitly on return, so without std::move the whole page
  // would be copied.
  return std::move(answer.page);
}

}  // namespace tvl::games
