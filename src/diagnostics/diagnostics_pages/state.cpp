// The pages of a diagnosis: empty pages, evidence pages and the state checks.

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <fmt/format.h>

#include "base/paths/paths.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "diagnostics/diagnostics_pages/rules.h"
#include "files/transaction/engine.h"
#include "store/db/db.h"

namespace tvl::diagnostics::paging {

namespace fs = std::filesystem;

namespace {

// Used for every listed transaction. The row itself is observed, but its link to the present
// failure is not, and the wording keeps the two apart.
constexpr std::string_view kTransactionSummary = "存在失败或尚未恢复的文件事务；不证明它是本次故障根因";

// A plan that never started applying has no journal: its "failed" row says
// only that it was dismissed, and no file was touched.
constexpr std::string_view kUnfinishedTransactions =
    "SELECT id,status,created_at FROM file_transactions\n"
    "WHERE game_id=?1 AND status IN ('applying','rolling_back','recovery_failed','failed')\n"
    "AND NOT (status='failed' AND (trim(journal_json) IN ('','[]') OR (json_valid(journal_json) AND "
    "json_type(journal_json)='object' AND json_extract(journal_json,'$.entry_count')=0)))\n"
    "AND (?2 IS NULL OR (created_at,id)<(?2,?3)) ORDER BY created_at DESC,id DESC LIMIT 32";

// `derived_status` is spliced in as SQL, not bound, so it must be an expression that yields a
// status and must not be built from data. It replaces the stored status for installs that have a
// transaction row. File records above 262144 bytes come back as NULL; the cast to BLOB makes
// length count bytes. Pages hold 16 rows and resume after the id in ?2.
std::string enabled_installs_sql(std::string_view derived_status) {
  return fmt::format(
      "SELECT id,\n"
      "CASE WHEN length(CAST(files_json AS BLOB))<=262144 THEN files_json END,\n"
      "trim(dependencies_json)<>'[]' FROM installs WHERE game_id=?1 AND (?2 IS NULL OR id>?2) AND\n"
      "CASE WHEN EXISTS(SELECT 1 FROM install_transactions WHERE install_id=installs.id)\n"
      "THEN {} ELSE status END='enabled' ORDER BY id LIMIT 16",
      derived_status);
}

// The room check and the page in hand of one stream_state call.
class StateChecks {
 public:
  // Takes over the page but keeps references to everything else, so the context, limits, token and
  // sink must outlive this object.
  StateChecks(const Context& context, const ReadOptions& limits, const runtime::CancellationToken& cancel,
              Diagnosis page, const DiagnosisSink& sink)
      : context_(context), limits_(limits), cancel_(cancel), page_(std::move(page)), sink_(sink) {}

  Result<void> check_cancel() const {
    if (cancel_.is_cancelled()) return fail(AppError::cancelled());
    return {};
  }

  // To be called before each item that may add to the page. It sends a full page first and then
  // counts the new item. With an item limit of N, call N + 1 sends the page and restarts the count
  // at 1. max_evidence must be positive, or every call would send a page.
  Result<void> reserve_room() {
    TVL_TRY(check_cancel());
    // The item count also fills a page when the items found nothing, which bounds the work between
    // two pages.
    if (page_.evidence.size() >= limits_.max_evidence || page_.unknowns.size() >= STATE_UNKNOWNS_PER_PAGE ||
        items_ >= STATE_ITEMS_PER_PAGE) {
      // The fresh page is in place before the sink runs. The page taken out is finished on its
      // own, so its status and suggestions reflect only its own causes.
      Diagnosis taken = std::exchange(page_, empty_diagnosis(context_));
      finish_diagnosis(taken);
      TVL_TRY(sink_(std::move(taken)));
      items_ = 0;
    }
    ++items_;
    return {};
  }

  Diagnosis& page() { return page_; }
  const ReadOptions& limits() const { return limits_; }

 private:
  const Context& context_;
  const ReadOptions& limits_;
  const runtime::CancellationToken& cancel_;
  Diagnosis page_;
  const DiagnosisSink& sink_;
  std::int32_t items_ = 0;
};

// Checks only required markers declared for the current platform. An absent marker or one of the
// wrong type is evidence; one that could not be checked is an unknown.
Result<void> inspect_markers(const Context& context, StateChecks& checks) {
  for (const auto& marker : context.adapter.markers) {
    if (!marker.required || std::ranges::find(marker.platforms, context.platform) == marker.platforms.end()) continue;
    TVL_TRY(checks.check_cancel());
    TVL_TRY(checks.reserve_room());
    Diagnosis& page = checks.page();
    const fs::path p = context.game_root / marker.path;
    const auto missing = [&] {
      page.add(checks.limits(), CauseKind::MissingFile, Basis::Observed, p, std::nullopt, "适配包必需标记不存在",
               "filesystem", "缺少适配包必需文件/目录，安装布局可能不完整");
    };
    const auto unchecked = [&](const AppError& e) {
      page.unknown(fmt::format("无法校验标记 {}: {}", marker.path, e.display()));
    };
    if (auto guarded = context.guard(p); !guarded) {
      const auto* io = guarded.error().io_error();
      // Not-found from the guard means the same as ENOENT from lstat, so both count as missing.
      if (io && io->code == std::errc::no_such_file_or_directory) missing();
      else unchecked(guarded.error());
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) missing();
      else unchecked(AppError::io_errno(errno, error::op("lstat", p)));
      continue;
    }
    // lstat looks at a final symbolic link itself, so a link to a directory does not satisfy a
    // directory marker.
    const bool matches = marker.kind == plugins::MarkerKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!matches)
      page.add(checks.limits(), CauseKind::MissingFile, Basis::Observed, p, std::nullopt,
               "标记的文件类型与适配包声明不一致", "filesystem", "适配包标记的文件类型不匹配");
  }
  return {};
}

}  // namespace

Diagnosis empty_diagnosis(const Context& context) {
  Diagnosis d;
  d.game_id = context.game.id;
  d.logs = base_report(context);
  return d;
}

// Sends all pages but the last to the sink and returns the last to the caller. With 130 pieces and
// n = 64 the sink gets 64 and 64, and 2 are returned. n must be at least 1, since the loop
// advances by n. The original logs and unknowns stay on the first page.
Result<Diagnosis> split_evidence(const Context& context, Diagnosis d, std::size_t n, const DiagnosisSink& sink) {
  // Evidence that already fits is returned as it came, without another finish_diagnosis.
  if (d.evidence.size() <= n) return d;
  std::vector<Cause> causes = std::move(d.causes);
  std::vector<Evidence> evidence = std::move(d.evidence);
  d.causes.clear();
  d.evidence.clear();
  for (std::size_t start = 0; start < evidence.size(); start += n) {
    const std::size_t end = std::min(evidence.size(), start + n);
    // Views into the ids of d.evidence, so it is filled after the assignment below and rebuilt for
    // each page.
    std::set<std::string_view> ids;
    d.evidence.assign(std::make_move_iterator(evidence.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(evidence.begin() + static_cast<std::ptrdiff_t>(end)));
    for (const auto& e : d.evidence) ids.insert(e.id);
    for (const auto& c : causes) {
      // A cause is repeated on each page that holds some of its evidence, listing only the ids
      // found there. One with no evidence on the page is left out.
      Cause kept{c.kind, c.basis, c.summary, {}};
      for (const auto& id : c.evidence_ids)
        if (ids.contains(id)) kept.evidence_ids.push_back(id);
      if (!kept.evidence_ids.empty()) d.causes.push_back(std::move(kept));
    }
    finish_diagnosis(d);
    if (end == evidence.size()) return d;
    Diagnosis next = empty_diagnosis(context);
    // The analyzer evidence travels on from page to page, so only the returned page carries it.
    next.fabric_startup = std::move(d.fabric_startup);
    next.bethesda_plugins = std::move(d.bethesda_plugins);
    d.fabric_startup.reset();
    d.bethesda_plugins.reset();
    TVL_TRY(sink(std::move(d)));
    d = std::move(next);
  }
  return d;
}

// Checks markers, then enabled installs, then unfinished transactions, all writing to one running
// page that starts as `diagnosis`. Full pages go to the sink; the last is returned, not sent.
Result<Diagnosis> stream_state(const transaction::FileEngine& engine, const Context& context,
                               const ReadOptions& options, const runtime::CancellationToken& cancel,
                               Diagnosis diagnosis, const DiagnosisSink& sink, const DiagnosisServices& services) {
  // A clamped copy that StateChecks refers to, so it must be declared before `checks`.
  ReadOptions limits = options;
  limits.max_evidence = std::min<std::uint64_t>(options.max_evidence, EVIDENCE_PAGE_CEILING);
  limits.max_line_chars = std::min(options.max_line_chars, LINE_CHARS_CEILING);
  StateChecks checks(context, limits, cancel, std::move(diagnosis), sink);
  TVL_TRY(inspect_markers(context, checks));

  const std::string installs_sql = enabled_installs_sql(services.install_status_sql);
  std::optional<std::string> install_cursor;
  for (;;) {
    TVL_TRY(checks.check_cancel());
    using Row = std::tuple<std::string, std::optional<std::string>, bool>;
    std::vector<Row> rows;
    {
      // The connection handle lives only in this block, so file checks and the sink run without
      // holding it.
      auto conn = engine.db().conn();
      rows = TVL_TRY(conn->query_all<Row>(installs_sql, context.game.id, install_cursor));
    }
    if (rows.empty()) break;
    for (const auto& [id, files_json, has_dependencies] : rows) {
      // Advanced before anything can skip the row; otherwise a page ending in an unreadable record
      // would be fetched again and again.
      install_cursor = id;
      TVL_TRY(checks.reserve_room());
      if (has_dependencies) checks.page().unknown(fmt::format("安装 {} 有依赖记录；本诊断不解算版本约束。", id));
      if (!files_json) {
        checks.page().unknown(fmt::format("安装 {} 的文件记录超出单记录安全解析大小。", id));
        continue;
      }
      auto parsed = json::parse(*files_json);
      if (!parsed || !parsed->is_array()) {
        checks.page().unknown(fmt::format("安装 {} 的 files_json 不是可解释数组。", id));
        continue;
      }
      for (const auto& entry : parsed->items()) {
        // Room is reserved per file, so the files of one install may spread over several pages.
        TVL_TRY(checks.reserve_room());
        inspect_install_file(context, limits, checks.page(), id, entry);
      }
    }
  }

  // The id breaks ties between equal times: after (T, "b") comes (T, "a"), then older times. The
  // time alone would skip or repeat rows.
  std::optional<std::pair<std::string, std::string>> tx_cursor;  // (created_at, id)
  for (;;) {
    TVL_TRY(checks.check_cancel());
    using Row = std::tuple<std::string, std::string, std::string>;
    std::vector<Row> rows;
    {
      auto conn = engine.db().conn();
      std::optional<std::string> created, id;
      // Before the first page both values are NULL, which switches off the cursor condition in the
      // query.
      if (tx_cursor) {
        created = tx_cursor->first;
        id = tx_cursor->second;
      }
      rows = TVL_TRY(conn->query_all<Row>(kUnfinishedTransactions, context.game.id, created, id));
    }
    if (rows.empty()) break;
    for (const auto& [id, status, created_at] : rows) {
      TVL_TRY(checks.reserve_room());
      tx_cursor = std::make_pair(created_at, id);
      checks.page().add(limits, CauseKind::Transaction, Basis::Observed, "database:file_transactions", std::nullopt,
                        fmt::format("{}: {}", id, status), "database", kTransactionSummary);
    }
  }
  // Even a page left empty by the last send is finished and returned, with the nothing-recognised
  // cause.
  Diagnosis last = std::move(checks.page());
  finish_diagnosis(last);
  return last;
}

}  // namespace tvl::diagnostics::paging
