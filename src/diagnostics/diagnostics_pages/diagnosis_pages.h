#pragma once
// tvl::diagnostics::paging diagnosis pages — the paged diagnosis of one
// game: the declared files are read with the shared reader in diagnose mode
// and every page of read lines is diagnosed at once and cut into evidence
// pages; then come the analyzers' Fabric mods-directory stage, the state
// checks (required disk markers, enabled install records, unfinished file
// transactions) and the last page. Every page before the last carries the
// session's cursor in `logs.nextCursor`; the last carries none.
//
// Nothing is written: the database is only queried, the game's files only
// looked at, nothing goes to the conversation history.
//
// Threads: `diagnose_game_page` blocks its caller until the page arrives;
// the worker (one per session, holding one of the shared page-worker slots)
// owns the context and the pages. The database is locked for one statement
// run at a time (one page of 16 installs or 32 transactions) and released
// before the rows are looked at.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/diagnosis.h"
#include "games/games_scan_pages/sessions.h"
#include "platform/runtime/cancellation.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::diagnostics::paging {

// The registry of diagnosis sessions (DIAGNOSIS_PAGES).
using DiagnosisPageSessions = games::pages::Sessions<Diagnosis>;

// Where a finished diagnosis page goes: the scope check, then the hand-over
// to the session. Success means the next page was asked for.
using DiagnosisSink = std::function<Result<void>(Diagnosis)>;

// What a diagnosis uses besides the engine, given by its owner.
struct DiagnosisServices {
  // The analyzer hooks; null: no analyzer runs.
  std::shared_ptr<const Analyzers> analyzers;
  // The installs subsystem's derived-status CASE expression over an
  // `installs` row. Until that subsystem registers its own, the stored
  // `status` column stands for it.
  std::string install_status_sql = "status";
};

inline constexpr std::size_t EVIDENCE_PAGE_CEILING = 128;
inline constexpr std::size_t FABRIC_MODS_PER_PAGE = 64;
inline constexpr int STATE_ITEMS_PER_PAGE = 2048;
inline constexpr std::size_t STATE_UNKNOWNS_PER_PAGE = 60;

// The page every later page starts from: the game's id, status "unknown",
// `logs` from base_report, nothing else.
Diagnosis empty_diagnosis(const Context& context);

// Cuts a diagnosis with more than `n` evidence items into pages of `n`,
// each with the causes of its own items, finished; all but the last go to
// `sink`. The first keeps `logs`, the unknowns and `fabricDisk`; the last
// gets `fabricStartup` and `bethesdaPlugins`. Returns the last piece, or
// the sink's first error.
Result<Diagnosis> split_evidence(const Context& context, Diagnosis d, std::size_t n, const DiagnosisSink& sink);

// The state checks, in order: required disk markers, enabled installs
// (dependency records and recorded files), failed or unfinished
// transactions, filling `diagnosis` and handing full pages to `sink`.
// Returns the last page, finished. Cancelled, Db, or the sink's error.
Result<Diagnosis> stream_state(const transaction::FileEngine& engine, const Context& context,
                               const ReadOptions& options, const runtime::CancellationToken& cancel,
                               Diagnosis diagnosis, const DiagnosisSink& sink,
                               const DiagnosisServices& services = {});

// One page of the diagnosis of `game_id` under the key "<scope>:<game id>".
// Errors: the session errors, the context's, Invalid OPTIONS_NOT_POSITIVE,
// SCOPE_CHANGED, Cancelled, Db of the state checks.
Result<Diagnosis> diagnose_game_page(DiagnosisPageSessions& sessions, const transaction::FileEngine& engine,
                                     std::string_view game_id, const ReadOptions& options, std::string_view scope,
                                     const runtime::CancellationToken& cancel,
                                     const DiagnosisServices& services = {});

}  // namespace tvl::diagnostics::paging
