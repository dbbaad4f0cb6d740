// The paged diagnosis: the session job and its page requests.

#include <algorithm>
#include <fmt/format.h>

#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "diagnostics/diagnostics_pages/rules.h"
#include "files/transaction/engine.h"

namespace tvl::diagnostics::paging {

namespace {

// The worker of one diagnosis session.
class DiagnosisJob {
 public:
  DiagnosisJob(const transaction::FileEngine& engine, const Context& context, const ReadOptions& options,
               const DiagnosisServices& services, games::pages::Producer<Diagnosis>& producer)
      : engine_(engine),
        context_(context),
        options_(options),
        services_(services),
        producer_(producer),
        n_(static_cast<std::size_t>(std::min<std::uint64_t>(options.max_evidence, EVIDENCE_PAGE_CEILING))) {
    // The rules run without an evidence limit so that diagnose_log_page can divide everything
    // found on a log page into pages of n_ items. With the caller's limit, Diagnosis::add would
    // drop the excess instead.
    rules_options_ = options;
    rules_options_.max_line_chars = std::min(options.max_line_chars, LINE_CHARS_CEILING);
    rules_options_.max_evidence = UNBOUNDED;
  }

  Result<Diagnosis> run() {
    const auto& cancel = producer_.cancel_token();
    const PageSink on_page = [this](LogReport report) -> Result<void> {
      auto last = TVL_TRY(diagnose_log_page(std::move(report)));
      return emit_page(std::move(last));
    };
    LogReport final_report = TVL_TRY(stream(context_, options_, true, cancel, on_page, services_.analyzers.get()));
    // The last log piece is held back rather than emitted, so that the first disk result, or the
    // state stage if there is none, can share its page.
    held_ = TVL_TRY(diagnose_log_page(std::move(final_report)));

    std::shared_ptr<const AnalyzerEvidence> disk;
    if (services_.analyzers) {
      const Analyzers::EmitChunk emit_disk = [this](std::shared_ptr<const AnalyzerEvidence> chunk) -> Result<void> {
        // The first chunk takes the held page and empties held_; later chunks each start from an
        // empty diagnosis. With two chunks emitted and a third returned, the first travels with
        // the log piece, the second alone, and the third goes into the page passed to
        // stream_state.
        Diagnosis page = held_ ? std::move(*std::exchange(held_, std::nullopt)) : empty_diagnosis(context_);
        page.fabric_disk = std::move(chunk);
        return emit_page(std::move(page));
      };
      // The slot pointer is null when no log page produced Fabric start-up evidence.
      disk = TVL_TRY(services_.analyzers->fabric_disk(engine_.db(), context_, slot_.get(), cancel, emit_disk));
    }
    Diagnosis last = held_ ? std::move(*held_) : empty_diagnosis(context_);
    held_.reset();
    last.fabric_disk = std::move(disk);
    const DiagnosisSink sink = [this](Diagnosis page) { return emit_page(std::move(page)); };
    last = TVL_TRY(stream_state(engine_, context_, options_, cancel, std::move(last), sink, services_));
    // The returned page does not go through emit_page, so it needs its own scope check.
    TVL_TRY(check_scope(engine_, context_));
    return last;
  }

 private:
  // The scope is checked again before each page goes out, so a failed check stops the session with
  // that page unsent.
  Result<void> emit_page(Diagnosis page) {
    TVL_TRY(check_scope(engine_, context_));
    return producer_.emit(std::move(page));
  }

  // The diagnosis of one page of read lines: its evidence pages and Fabric
  // mod pages go out; the last piece is returned.
  Result<Diagnosis> diagnose_log_page(LogReport report) {
    const auto& cancel = producer_.cancel_token();
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    Diagnosis d = TVL_TRY(diagnose_collected(context_, context_.game.id, rules_options_, std::move(report), cancel,
                                             services_.analyzers.get()));
    const DiagnosisSink sink = [this](Diagnosis page) { return emit_page(std::move(page)); };
    Diagnosis rest = TVL_TRY(split_evidence(context_, std::move(d), n_, sink));
    if (!rest.fabric_startup) return rest;
    // The slot keeps the full record, because rest is about to be narrowed to a slice while the
    // disk stage still needs the whole mod list.
    slot_ = rest.fabric_startup;
    const std::size_t mods = slot_->mod_count();
    rest.fabric_startup = slot_->with_mods(0, std::min(mods, FABRIC_MODS_PER_PAGE));
    // At 64 mods a page, 150 mods give slices of 64, 64 and 22: the first two are emitted and the
    // last is returned. With 64 or fewer the loop does not run. Evidence and causes stay on the
    // first slice's page, since the others start empty.
    for (std::size_t first = FABRIC_MODS_PER_PAGE; first < mods; first += FABRIC_MODS_PER_PAGE) {
      TVL_TRY(emit_page(std::move(rest)));
      rest = empty_diagnosis(context_);
      rest.fabric_startup = slot_->with_mods(first, std::min(FABRIC_MODS_PER_PAGE, mods - first));
    }
    return rest;
  }

  const transaction::FileEngine& engine_;
  const Context& context_;
  const ReadOptions& options_;
  const DiagnosisServices& services_;
  games::pages::Producer<Diagnosis>& producer_;
  const std::size_t n_;
  ReadOptions rules_options_;
  std::shared_ptr<const FabricStartup> slot_;  // the Fabric slot
  std::optional<Diagnosis> held_;
};

}  // namespace

Result<Diagnosis> diagnose_game_page(DiagnosisPageSessions& sessions, const transaction::FileEngine& engine,
                                     std::string_view game_id, const ReadOptions& options, std::string_view scope,
                                     const runtime::CancellationToken& cancel, const DiagnosisServices& services) {
  std::string key = fmt::format("{}:{}", scope, game_id);
  // The job holds its own copies, including a string made from the game_id view, so it does not
  // depend on the caller's arguments. The worker's references point into these copies and to the
  // local context, which both last until run returns.
  games::pages::Job<Diagnosis> job = [engine, id = std::string(game_id), options,
                                      services](games::pages::Producer<Diagnosis>& producer) -> Result<Diagnosis> {
    const Context ctx = TVL_TRY(context(engine, id));
    DiagnosisJob worker(engine, ctx, options, services, producer);
    return worker.run();
  };
  auto answer = TVL_TRY(sessions.request(engine.env(), engine.db(), std::move(key), options.page, cancel, std::move(job)));
  // The cursor comes from the session, not from the job, so it is filled in only once the page has
  // been handed over.
  answer.page.logs.next_cursor = answer.next_cursor;
  return std::move(answer.page);
}

}  // namespace tvl::diagnostics::paging
