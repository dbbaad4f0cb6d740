// The approved online identity search of a folder.

#include "mods/game_identity/search.h"

#include <chrono>

#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "mods/game_identity/evidence.h"
#include "mods/game_identity/snapshot.h"
#include "platform/env/env.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::game_identity {
namespace {

namespace ws = sources::web_search;

// Turns the token into a Result, so TVL_TRY can leave the search at the points where stopping is
// possible.
Result<void> check_cancel(const runtime::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  return {};
}

GameIdentityStatus status_of(ws::WebSearchStatus s) {
  // There is no default label, which lets the compiler warn when an enumerator is added.
  // Unavailable and values outside the enum both end at the final return.
  switch (s) {
    case ws::WebSearchStatus::Available: return GameIdentityStatus::Available;
    case ws::WebSearchStatus::NeedsConfiguration: return GameIdentityStatus::NeedsConfiguration;
    case ws::WebSearchStatus::Unavailable: break;
  }
  return GameIdentityStatus::Unavailable;
}

// A stored search worth returning again: sealed, fresh, successful, named.
std::optional<GameIdentitySearch> cached(const transaction::FileEngine& engine, const std::string& root,
                                         const std::string& fingerprint, std::string_view query,
                                         Result<void>& failure) {
  // The connection lives only as long as this function, so the database is free again before the
  // next snapshot and the web request.
  auto conn = engine.db().conn();
  auto id = conn->query_optional<std::string>(
      "SELECT id FROM game_identity_searches WHERE root_path=?1 AND fingerprint=?2 AND query=?3 AND invalidated=0"
      " ORDER BY created_at DESC LIMIT 1",
      root, fingerprint, query);
  // Two layers are unpacked: a failed query is passed out through failure, while an empty optional
  // just means no stored search and leaves failure untouched.
  if (!id) {
    failure = std::unexpected(std::move(id).error());
    return std::nullopt;
  }
  if (!*id) return std::nullopt;
  auto record = load_evidence(engine.env(), *conn, **id);
  // Evidence that fails to load, expired or damaged included, counts as a miss rather than an
  // error, and the caller goes on to a new search. An absent provider compares unequal and is a
  // miss too.
  if (!record || record->provider != kSearchProvider || record->status != GameIdentityStatus::Available ||
      record->candidates.empty()) {
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

Result<GameIdentitySearch> search_with(const transaction::FileEngine& engine, std::string_view directory,
                                       std::string_view expected_fingerprint, std::string_view query,
                                       std::string_view confirmation, const runtime::CancellationToken& cancel,
                                       const WebSearch& web_search) {
  TVL_TRY(check_cancel(cancel));
  if (confirmation != kSearchConfirmation) {
    return std::unexpected(invalid("SEARCH_GAME_IDENTITY confirmation required")
        .keyed("identity.search_confirm_required", {}));
  }
  // The query is validated before the folder is read, so an unusable one costs no snapshot.
  const auto web_query = TVL_TRY(public_query(query));
  const auto first = TVL_TRY(snapshot(engine, directory));
  // The caller passes the fingerprint it was shown; a difference means the approval was given for
  // other content.
  if (first.fingerprint != expected_fingerprint)
    return std::unexpected(invalid("目录预览已失效，请重新检查目录").keyed("identity.preview_stale", {}));
  // The root is stored as database text and written into JSON, and both need UTF-8, which a native
  // path does not guarantee.
  if (!utf8::is_valid(first.root.native()))
    return std::unexpected(invalid("Root must be UTF-8").keyed("game.folder_name_unrepresentable", {}));
  const std::string root = first.root.native();
  TVL_TRY(check_cancel(cancel));

  // Starts as success and is changed by cached() only when the query fails, so an ordinary miss
  // passes the next line.
  Result<void> lookup;
  auto reuse = cached(engine, root, first.fingerprint, query, lookup);
  TVL_TRY(std::move(lookup));
  TVL_TRY(check_cancel(cancel));
  // Needed on both paths: it guards the reuse of a stored search and the sending of a new one. The
  // two differ only in the error text.
  const auto second = TVL_TRY(snapshot(engine, directory));
  if (reuse) {
    if (second.fingerprint != first.fingerprint)
      return std::unexpected(invalid("Directory changed").keyed("identity.folder_changed", {}));
    // Returns the stored record as it is, with its old id and creation time; nothing is sent or
    // written.
    return std::move(*reuse);
  }
  if (second.fingerprint != first.fingerprint)
    return std::unexpected(invalid("Directory changed before search").keyed("identity.folder_changed", {}));

  // Checked only now, so a stored search can still be returned when the callable is empty.
  if (!web_search) return std::unexpected(AppError::unsupported("网页搜索尚未接入").keyed("identity.web_search_missing", {}));
  // Neither the write lock nor the database connection is held during the request, so a slow
  // answer does not block other work. The folder can change meanwhile, hence the third snapshot.
  const auto result = TVL_TRY(web_search(web_query));

  TVL_TRY(check_cancel(cancel));
  const auto third = TVL_TRY(snapshot(engine, directory));
  if (third.fingerprint != first.fingerprint) {
    return std::unexpected(invalid("搜索期间目录内容已变化，请重新检查并搜索").keyed("identity.folder_changed_during_search", {}));
  }

  GameIdentitySearch record;
  record.id = "identity_" + util::uuid_hex();
  record.root_path = root;
  record.fingerprint = first.fingerprint;
  record.query = std::string(query);
  record.status = status_of(result.status);
  record.message = result.message;
  record.provider = std::string(kSearchProvider);
  record.created_at = util::offset_timestamp(engine.env());
  // Other outcomes are stored as well, with no candidates. cached() does not reuse them and
  // confirm refuses them by status.
  if (result.status == ws::WebSearchStatus::Available) {
    for (const auto& hit : result.results) {
      if (record.candidates.size() == kMaxCandidates) break;
      record.candidates.push_back({hit.title, hit.title, hit.url, hit.snippet});
    }
  }
  // The record must be complete before this line, because any later change to a field other than
  // the id would break the seal. The digest is taken over the short id and then appended to it,
  // which is what seal_digest undoes when loading.
  const auto provisional = TVL_TRY(json::to_text(record));
  record.id += "_" + util::sha256_bytes(provisional);
  const auto evidence = TVL_TRY(json::to_text(record));
  // The limit load_evidence applies, checked before storing so that no record is written that
  // would be refused for its size.
  TVL_TRY(check_evidence_size(evidence.size(), query));

  auto write = transaction::write_lock();
  TVL_TRY(check_cancel(cancel));
  // Taken again under the write lock, since waiting for the lock may have let another file
  // operation change the folder.
  const auto fourth = TVL_TRY(snapshot(engine, directory));
  if (fourth.fingerprint != record.fingerprint) {
    return std::unexpected(invalid("Directory changed before evidence storage").keyed("identity.folder_changed", {}));
  }
  auto conn = engine.db().conn();
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  // Must run before the insert, or it would retire the new row too. It goes by folder alone: after
  // a search for "A game", one for "B game" leaves only the second usable.
  TVL_TRY(conn->execute("UPDATE game_identity_searches SET invalidated=1 WHERE root_path=?1", root));
  TVL_TRY(conn->execute(
      "INSERT INTO game_identity_searches(id,root_path,fingerprint,query,evidence_json,created_at)"
      " VALUES(?1,?2,?3,?4,?5,?6)",
      record.id, root, record.fingerprint, record.query, evidence, record.created_at));
  // The last point where cancelling has an effect. The transaction is still open, so both the
  // update and the insert are undone and earlier searches stay usable.
  TVL_TRY(check_cancel(cancel));
  TVL_TRY(txn.commit());
  return record;
}

}  // namespace tvl::game_identity
