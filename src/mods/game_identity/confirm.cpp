// Confirmation of a stored online identity and the registration it makes.

#include "mods/game_identity/confirm.h"

#include <chrono>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "games/games/registration.h"
#include "mods/game_identity/evidence.h"
#include "mods/game_identity/records.h"
#include "mods/game_identity/snapshot.h"
#include "platform/env/env.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::game_identity {
namespace {

// Unicode White_Space.
bool white_space(char32_t c) {
  // Overlaps with hidden() on the control characters and on U+2028 and U+2029. What this adds for
  // names is the visible-width spaces, such as U+00A0 and U+3000.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that show nothing or reorder the text around them: C0 and C1 controls, soft hyphen,
// zero-width and direction marks, the byte order mark. Two names could look equal and differ by
// one of these.
bool hidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

// Plain range tests, so the answer does not depend on the locale as std::isalpha would.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool valid_confirmed_name(std::string_view name) {
  // Validity comes first because the loop below steps by decoded lengths, which needs well-formed
  // UTF-8.
  if (name.empty() || !utf8::is_valid(name)) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = utf8::decode(name, pos);
    // Only the plain space is allowed, and never at either end.
    if (hidden(d.cp) || (white_space(d.cp) && d.cp != 0x20)) return false;
    // The end is found by byte length: in "a " the space sits at 1 with length 1, and 1 + 1 equals
    // the size, so it is refused. Inner runs of spaces pass.
    if (d.cp == 0x20 && (pos == 0 || pos + d.length == name.size())) return false;
    if (d.cp == '/' || d.cp == '\\') return false;
    pos += d.length;
  }
  // "C:" is refused by its size and "C:x" by its third byte. "X: Rebirth" has a space there and
  // passes, and "AB:C" passes because its second byte is no colon.
  if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':' && (name.size() == 2 || name[2] != ' ')) {
    return false;
  }
  return name != "." && name != "..";
}

Result<games::Game> confirm(const transaction::FileEngine& engine, std::string_view search_id,
                            std::size_t candidate_index, std::string_view name, std::string_view confirmation) {
  // The phrase and the name are checked before any lock is taken, so a bad request does not wait
  // for file operations.
  if (confirmation != kConfirmationPhrase) {
    return std::unexpected(invalid("YMOHZPH_UICC_WSNVEWZH confirmation required")
        .keyed("identity.confirm_required", {}));
  }
  if (!valid_confirmed_name(name))
    return std::unexpected(invalid("游戏名称不能为空、含首尾空白、路径或控制字符").keyed("identity.name_invalid", {}));

  // The write lock comes before the database connection, the order search_with also uses; swapping
  // them in one place could deadlock the two. The locals are destroyed in reverse, so the
  // transaction ends first.
  auto write = transaction::write_lock();
  auto conn = engine.db().conn();
  // Rolled back on every early return.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  // Runs on the connection already held here, so the evidence is read in the same transaction that
  // later retires it.
  const auto evidence = TVL_TRY(load_evidence(engine.env(), *conn, search_id));
  // A transaction in one of these states may have left files half changed, so the folder is not
  // yet in a settled state to register.
  if (TVL_TRY(conn->query_row<bool>("SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN "
                                    "('applying','rolling_back','recovery_failed'))"))) {
    return std::unexpected(invalid("Resolve interrupted file transactions before registering a game")
        .keyed("identity.changes_interrupted", {}));
  }
  if (evidence.status != GameIdentityStatus::Available) {
    return std::unexpected(invalid("Only available search evidence can be confirmed")
        .keyed("identity.search_not_available", {}));
  }
  // With no candidates every index is refused, including 0.
  if (candidate_index >= evidence.candidates.size())
    return std::unexpected(invalid("Invalid candidate index").keyed("identity.candidate_unknown", {}));
  // Compares with the fingerprint stored at search time, so changes made between the search and
  // this call are caught.
  if (TVL_TRY(snapshot(engine, evidence.root_path)).fingerprint != evidence.fingerprint) {
    return std::unexpected(invalid("目录内容已变化，请重新检查并搜索").keyed("identity.folder_changed", {}));
  }

  const auto& chosen = evidence.candidates[candidate_index];
  // Every search sets its provider; evidence without one came from the
  // default provider.
  const std::string source = evidence.provider.value_or("bing");
  // The evidence is copied into the identity because the search row is retired below. The name is
  // the one the user typed, while the title, URL and snippet come from the chosen candidate and
  // may differ from it.
  json::Value identity = json::Value::object({
      {"candidateIndex", static_cast<std::uint64_t>(candidate_index)},
      {"confirmedAt", util::offset_timestamp(engine.env())},
      {"fingerprint", evidence.fingerprint},
      {"name", std::string(name)},
      {"query", evidence.query},
      {"searchId", evidence.id},
      {"snippet", chosen.snippet},
      {"source", source},
      {"title", chosen.title},
      {"untrusted", true},
      {"url", chosen.url},
  });
  auto game = TVL_TRY(games::register_online_identity(engine.env(), *conn, engine.paths(),
                                                      std::filesystem::path(evidence.root_path), name, identity));
  // The second comparison covers changes made while the game was being registered. Returning here
  // drops the transaction uncommitted, and the registration made on this connection goes with it.
  if (TVL_TRY(snapshot(engine, evidence.root_path)).fingerprint != evidence.fingerprint) {
    return std::unexpected(invalid("Directory changed during confirmation").keyed("identity.folder_changed", {}));
  }
  // Matches by folder rather than by id, so searches of the same folder with other queries are
  // retired too. It must precede the commit, so that the game and the retirement take effect
  // together.
  TVL_TRY(conn->execute("UPDATE game_identity_searches SET invalidated=1 WHERE root_path=?1", evidence.root_path));
  TVL_TRY(txn.commit());
  return game;
}

}  // namespace tvl::game_identity
