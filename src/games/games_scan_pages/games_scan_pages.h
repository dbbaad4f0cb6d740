#pragma once
// tvl::games — the game scan served in pages (scan_games_page, scan_with)
// over the paged sessions of sessions.h, with its registry `SCAN_PAGES`.
//
// The machine: a scan builds its common roots on the user directories of
// the Env handed to the request that starts it, so tests point the home
// folder at a fixture instead of reading the real one. A scan may be served
// from a registry of the caller's (`ScanSeams`).

#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "games/games/games.h"
#include "games/games/scan.h"
#include "games/games_scan_pages/sessions.h"
#include "platform/env/env.h"
#include "store/db/db.h"

namespace tvl::games {

// ---------------------------------------------------------------- Game scans

// The scan's pages: at most 64 candidates and, while a page holds more than
// one candidate, at most 512 KiB of candidate JSON (compact sizes summed).
inline constexpr std::size_t SCAN_PAGE_CANDIDATES = 64;
inline constexpr std::size_t SCAN_PAGE_BYTES = 512 * 1024;
// Sources kept per candidate; one more is read to tell that some were left.
inline constexpr std::size_t SCAN_CANDIDATE_SOURCES = 256;

// The registry of the scan command and the agent's scan tool.
inline pages::Sessions<ScanReport> SCAN_PAGES;

// What a scan reaches besides its options and its Env, for tests.
struct ScanSeams {
  // The registry serving the pages; null: SCAN_PAGES.
  pages::Sessions<ScanReport>* registry = nullptr;
};

// One page of a game scan, run as a paged session under `owner_key` ("desktop"
// for the command, the tool's own key for the agent) on `env`. A first
// request starts the scan on a worker and answers its first page; a request with the
// cursor the next one (its other options are ignored: the scan goes on with
// those it started with); a cancel request the empty page. `next_cursor` is
// set while further pages follow. The session errors of
// pages::Sessions::request, or the scan's own (see scan_with).
Result<ScanReport> scan_games_page(const env::Env& env, const db::Db& db, const ScanOptions& options,
                                   std::string owner_key, const runtime::CancellationToken& cancel,
                                   const ScanSeams& seams = {});

// The whole scan: every full page but the last through `producer.emit`, the
// last page returned. Refuses before reading anything: Invalid
// "扫描目录和条目范围必须为正数" (a zero directory or entry budget), Invalid
// "扫描位置必须为绝对路径" (a relative path in one of the five lists). Ends
// with the adapters' error, a Db error of the scan store, a Json error of a
// stored source or a candidate, or Cancelled; problems with single folders
// and files are warnings of the first page. Takes the database lock only for
// the adapter read and, per candidate, the registered-name lookup. The
// common roots are built on `env.user_dirs()`.
Result<ScanReport> scan_with(const env::Env& env, const db::Db& db, const ScanOptions& options,
                             const runtime::CancellationToken& cancel, pages::Producer<ScanReport>& producer);

// Stable: confidence descending (a total order of doubles), then root path
// ascending byte-wise.
void sort_candidates(std::vector<GameCandidate>& candidates);

}  // namespace tvl::games
