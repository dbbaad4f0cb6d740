// The journal writers: a transaction's status with its whole journal
// (save_journal, which also hands a final status to the participants), the
// writes of single records, of ranges and of their summary states while a
// plan is applied, and the log copies deferred while a large one is applied
// or undone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "store/db/db.h"
#include "files/transaction/transaction_impl.h"
#include "platform/util/util.h"

namespace tvl::transaction {

namespace {

// A path's text as users see it (display_path), bound without a copy where
// the path is valid UTF-8 already, as it is then that text itself; `made`
// holds the text otherwise.
db::TextRef shown_path(const fs::path& path, std::string& made) {
  if (utf8::is_valid(path.native())) return db::TextRef{path.native()};
  made = paths::display_path(path);
  return db::TextRef{made};
}

// Secure deletion (SQLite's, on in some builds) relaxed to what costs no
// extra writes, while one lives: freed pages keep their old bytes until
// reused. The connection's own setting comes back at the end.
class RelaxedSecureDelete {
 public:
  explicit RelaxedSecureDelete(db::Connection& conn) : conn_(conn) {
    auto was = conn.query_row<std::int64_t>("PRAGMA secure_delete");
    if (was && *was == 1 && conn.exec("PRAGMA secure_delete = FAST")) was_ = *was;
  }
  ~RelaxedSecureDelete() {
    if (was_) (void)conn_.exec(fmt::format("PRAGMA secure_delete = {}", *was_));
  }
  RelaxedSecureDelete(const RelaxedSecureDelete&) = delete;
  RelaxedSecureDelete& operator=(const RelaxedSecureDelete&) = delete;

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> was_;
};

}  // namespace

Result<void> FileEngine::save_journal(const std::string& id, TransactionStatus status,
                                      const std::vector<JournalEntry>& records) const {
  return save_journal_text(id, status, records, std::nullopt);
}

Result<void> FileEngine::save_journal_text(const std::string& id, TransactionStatus status,
                                           const std::vector<JournalEntry>& records,
                                           std::optional<std::string_view> journal_text,
                                           std::span<const std::string> record_texts) const {
  const bool finished = is_finished(status);
  const bool texts_given = !record_texts.empty() && record_texts.size() == records.size();
  const auto participating = participants();
  std::optional<std::string> finished_at;
  PlanKind kind = PlanKind::Files;
  FinishReport report;
  {
    auto conn = db().conn();
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
    std::string made_json;
    if (!finished) {
      made_json = TVL_TRY(to_json(ActiveJournal{records.size()}));
    } else if (!journal_text) {
      made_json = TVL_TRY(to_json(records));
    }
    const std::string_view journal_json = finished && journal_text ? *journal_text : made_json;
    if (finished) finished_at = util::timestamp(env());
    std::string kind_text;
    {
      // A finished journal's rows, and the journal text its row held (the
      // header of an active journal, or a committed journal being rolled
      // back), hold nothing that this transaction does not store again,
      // whole, in journal_json: the pages they free need no zeroing, which
      // would write them all to the log once more.
      std::optional<RelaxedSecureDelete> relaxed;
      if (finished) relaxed.emplace(*conn);
      kind_text = TVL_TRY(conn->query_row<std::string>(
          "UPDATE file_transactions SET status=?1,journal_json=?2,finished_at=?3 WHERE id=?4 RETURNING kind",
          to_text(status), db::TextRef{journal_json}, finished_at, id));
      TVL_TRY(conn->execute("DELETE FROM file_transaction_journal WHERE transaction_id=?1", id));
    }
    // Only the participants of a final status need the kind.
    if (finished) kind = TVL_TRY(detail::stored_kind(kind_text));
    // The summary rows hold what the records' entries say, which no save
    // after the first of an apply changes, and their states: once stored
    // for these records, only the states are written again.
    const bool same_rows =
        status != TransactionStatus::Applying &&
        TVL_TRY(conn->query_row<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1",
                                              id)) == static_cast<std::int64_t>(records.size());
    std::optional<db::Statement> summary;
    if (same_rows) {
      auto states = TVL_TRY(conn->prepare(
          "UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq BETWEEN ?3 AND ?4"));
      for (std::size_t i = 0; i < records.size();) {
        std::size_t end = i + 1;
        while (end < records.size() && records[end].state == records[i].state) ++end;
        states.reset();
        TVL_TRY(states.bind_all(to_text(records[i].state), id, static_cast<std::int64_t>(i),
                                static_cast<std::int64_t>(end - 1)));
        TVL_TRY(states.run());
        i = end;
      }
    } else {
      TVL_TRY(conn->execute("DELETE FROM file_transaction_entries WHERE transaction_id=?1", id));
      // One prepared statement per table for all the rows: a plan of many
      // entries would otherwise compile the same insert once per row.
      summary.emplace(TVL_TRY(conn->prepare(
          "INSERT INTO file_transaction_entries (transaction_id,seq,op,src,dst,backup_path,result) VALUES "
          "(?1,?2,?3,?4,?5,?6,?7)")));
    }
    std::optional<db::Statement> journal_row;
    if (!finished)
      journal_row.emplace(TVL_TRY(
          conn->prepare("INSERT INTO file_transaction_journal (transaction_id,seq,entry_json) VALUES (?1,?2,?3)")));
    for (std::size_t i = 0; i < records.size() && (summary || journal_row); ++i) {
      const auto& r = records[i];
      const auto seq = static_cast<std::int64_t>(i);
      if (summary) {
        // The texts bound stay in place until the row is written.
        std::string src_made, dst_made, backup_made;
        std::optional<db::TextRef> src;
        if (r.entry.operation.has_source()) src = shown_path(r.entry.operation.src, src_made);
        summary->reset();
        TVL_TRY(summary->bind_all(id, seq, db::TextRef{op_name(r.entry.operation.op)}, src,
                                  shown_path(r.entry.operation.dst, dst_made), shown_path(r.backup, backup_made),
                                  db::TextRef{to_text(r.state)}));
        TVL_TRY(summary->run());
      }
      if (journal_row) {
        std::string made;
        if (!texts_given) made = TVL_TRY(to_json(r));
        journal_row->reset();
        TVL_TRY(journal_row->bind_all(id, seq, db::TextRef{texts_given ? std::string_view(record_texts[i]) : made}));
        TVL_TRY(journal_row->run());
      }
    }
    if (finished) {
      const Finishing finishing{id, kind, status, *finished_at};
      for (const auto& participant : *participating)
        report.merge(TVL_TRY(participant->at_finish(*this, *conn, finishing)));
    }
    TVL_TRY(txn.commit());
  }
  if (!finished) return {};
  const Finishing finishing{id, kind, status, *finished_at};
  for (const auto& participant : *participating) participant->after_finish(*this, finishing, report);
  if (report.mod_installed) organizer_signal()->notify_one();
  if (!report.mcp_changed.empty()) {
    if (auto handler = plugin_mcp_change_handler())
      for (const auto& slug : report.mcp_changed) handler(slug);
  }
  return {};
}

namespace detail {

namespace {

// The two updates of a record's rows, prepared once for all the records a
// save writes.
struct EntryWriter {
  // With `summary` off, only the journal rows are written.
  static Result<EntryWriter> prepare(db::Connection& conn, bool summary = true) {
    EntryWriter writer{
        TVL_TRY(conn.prepare("UPDATE file_transaction_journal SET entry_json=?1 WHERE transaction_id=?2 AND seq=?3")),
        std::nullopt};
    if (summary)
      writer.summary.emplace(
          TVL_TRY(conn.prepare("UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq=?3")));
    return writer;
  }

  // One record's journal row from its JSON text, inside the caller's
  // database transaction.
  Result<void> write_text(db::Connection& conn, const std::string& id, std::size_t index, std::string_view text) {
    journal.reset();
    TVL_TRY(journal.bind_all(db::TextRef{text}, id, static_cast<std::int64_t>(index)));
    TVL_TRY(journal.run());
    // fault: the row was inserted in the same database transaction
    if (conn.changes() != 1) return fail(AppError::conflict("文件事务日志缺少条目"));
    return {};
  }

  // One record's rows, inside the caller's database transaction.
  Result<void> write(db::Connection& conn, const std::string& id, std::size_t index, const JournalEntry& record) {
    const std::string text = TVL_TRY(to_json(record));
    TVL_TRY(write_text(conn, id, index, text));
    const auto seq = static_cast<std::int64_t>(index);
    if (!summary) return {};
    summary->reset();
    TVL_TRY(summary->bind_all(to_text(record.state), id, seq));
    TVL_TRY(summary->run());
    return {};
  }

  db::Statement journal;
  std::optional<db::Statement> summary;
};

constexpr int kApplyCheckpointPages = 16384;

constexpr int kApplyCachePages = 8192;

}  // namespace

DeferredCheckpoints::DeferredCheckpoints(const db::Db& db, runtime::Runtime& runtime) : db_(db), runtime_(runtime) {
  auto conn = db.conn();
  auto cache = conn->query_row<std::int64_t>("PRAGMA cache_size");
  if (cache && conn->exec(fmt::format("PRAGMA cache_size = {}", kApplyCachePages))) cache_ = *cache;
  // A statement that changes many rows inside a transaction (the commit
  // deleting the journal rows) keeps a statement journal, which past a
  // small size spills into a temporary file; in memory it writes nothing.
  auto temp = conn->query_row<std::int64_t>("PRAGMA temp_store");
  if (temp && conn->exec("PRAGMA temp_store = MEMORY")) temp_store_ = *temp;
  auto was = conn->query_row<std::int64_t>("PRAGMA wal_autocheckpoint");
  if (!was || *was <= 0 || *was >= kApplyCheckpointPages) return;
  if (conn->exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kApplyCheckpointPages))) restore_ = *was;
}

DeferredCheckpoints::~DeferredCheckpoints() {
  {
    auto conn = db_.conn();
    if (cache_) (void)conn->exec(fmt::format("PRAGMA cache_size = {}", *cache_));
    if (temp_store_) (void)conn->exec(fmt::format("PRAGMA temp_store = {}", *temp_store_));
    if (!restore_) return;
    (void)conn->exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *restore_));
  }
  // What the apply or undo deferred, copied as the lower threshold would
  // have at the next commit; a reader in the way only leaves it for later,
  // and so does a runtime that refuses the work (the next commit copies it
  // then). The copy runs on a connection of its own: on the shared one it
  // would hold every caller (the registries' reconciliation right after
  // this apply or undo, the next page's reads) for the tens of milliseconds
  // it takes to write and flush the pages. A passive copy lets the shared
  // connection read and write meanwhile; without a connection of its own,
  // the shared one copies as before.
  fs::path file = db_.conn()->path();
  (void)runtime_.spawn_blocking([db = db_, file = std::move(file)] {
    if (auto own = db::Connection::open(file, db::OpenOptions{.create = false, .uri = false});
        own && own->exec("PRAGMA synchronous = FULL") &&
        own->query_row<std::int64_t>("PRAGMA wal_checkpoint(PASSIVE)"))
      return;
    auto conn = db.conn();
    (void)conn->query_row<std::int64_t>("PRAGMA wal_checkpoint(PASSIVE)");
  });
}

Result<db::Statement> summary_statement(db::Connection& conn) {
  return conn.prepare(
      "UPDATE file_transaction_entries SET result=?1 WHERE transaction_id=?2 AND seq>=?3 AND seq<?4");
}

Result<void> save_summary_states(db::Connection& conn, db::Statement& summary, const std::string& id,
                                 std::size_t first, std::size_t last, JournalState state) {
  summary.reset();
  TVL_TRY(summary.bind_all(to_text(state), id, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)));
  TVL_TRY(summary.run());
  // fault: the rows were inserted in the same database transaction
  if (conn.changes() != static_cast<std::int64_t>(last - first)) return fail(AppError::conflict("文件事务日志缺少条目"));
  return {};
}

Result<void> save_kept_status(db::Connection& conn, const std::string& id, TransactionStatus status) {
  // The row is stored again whole with the text it held: the pages it
  // frees hold what it holds, and need no zeroing.
  const RelaxedSecureDelete relaxed(conn);
  TVL_TRY(conn.execute("UPDATE file_transactions SET status=?1,finished_at=NULL WHERE id=?2", to_text(status), id));
  return {};
}

Result<void> save_entry(db::Connection& conn, const std::string& id, std::size_t index, const JournalEntry& record) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn));
  TVL_TRY(writer.write(conn, id, index, record));
  TVL_TRY(txn.commit());
  return {};
}

Result<void> save_entries(db::Connection& conn, const std::string& id, std::span<const JournalEntry> records,
                          std::size_t first, std::size_t last) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn));
  for (std::size_t i = first; i < last; ++i) TVL_TRY(writer.write(conn, id, i, records[i]));
  TVL_TRY(txn.commit());
  return {};
}

Result<void> save_record_texts(db::Connection& conn, const std::string& id, std::size_t first,
                               std::span<const std::string_view> texts, std::optional<JournalState> summary) {
  auto txn = TVL_TRY(conn.begin(db::TransactionMode::Deferred));
  auto writer = TVL_TRY(EntryWriter::prepare(conn, false));
  for (std::size_t k = 0; k < texts.size(); ++k) TVL_TRY(writer.write_text(conn, id, first + k, texts[k]));
  if (summary) {
    auto states = TVL_TRY(summary_statement(conn));
    TVL_TRY(save_summary_states(conn, states, id, first, first + texts.size(), *summary));
  }
  TVL_TRY(txn.commit());
  return {};
}

}  // namespace detail

}  // namespace tvl::transaction
