// Conversation settings: title, archive, pin and the conversation's own
// permission mode.

#include <cstddef>
#include <cstdint>

#include "agent/history/history.h"
#include "agent/history/text_impl.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "platform/util/util.h"
#include "store/settings/settings.h"

namespace tvl::history {
namespace {

// Counts decoded characters, not bytes, so 60 Chinese characters taking 180 bytes are accepted and
// a 61st is refused.
bool title_acceptable(std::string_view title) {
  if (title.empty()) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < title.size();) {
    const auto d = utf8::decode(title, pos);
    if (utf8::is_control(d.cp)) return false;
    if (++chars > detail::kMaxTitleChars) return false;
    pos += d.length;
  }
  return true;
}

// SQLite counts the rows an UPDATE matched even if their values stay the same, so pinning a pinned
// conversation succeeds and zero means that the id is unknown.
Result<void> changed_one(std::int64_t changed) {
  if (changed == 0) return std::unexpected(AppError::not_found("会话").keyed("conversation.missing", {}));
  return {};
}

}  // namespace

// No row means none, but a stored value that fails to parse or validate is an error, which also
// fails list_conversations as a whole.
Result<std::optional<agent::policy::PermissionMode>> read_permission_mode(db::Connection& conn,
                                                                          std::string_view id) {
  using Mode = std::optional<agent::policy::PermissionMode>;
  auto value = TVL_TRY(conn.query_optional<std::string>("SELECT value FROM settings WHERE key=?1",
                                                        settings::conversation_permission_key(id)));
  if (!value) return Mode{};
  auto text = TVL_TRY(json::from_text<std::string>(*value));
  TVL_TRY(settings::validate_permission_mode(text));
  return agent::policy::from_text(text);
}

Result<void> History::rename_conversation(std::string_view id, std::string_view title) const {
  // Trimming comes first, so surrounding blanks do not count towards the limit and a title of
  // blanks alone is refused as empty.
  const auto trimmed = utf8::trim_white_space(title);
  if (!title_acceptable(trimmed))
    return std::unexpected(AppError::invalid("对话名称必须为 1–60 个字符，且不能包含控制字符"));
  auto conn = db_.conn();
  // The title and the cleared pending flag change in one statement. updated_at is untouched, so a
  // rename does not reorder the list.
  return changed_one(TVL_TRY(
      conn->execute("UPDATE conversations SET title=?2,auto_title_pending=0 WHERE id=?1", id, trimmed)));
}

// Sets updated_at, which moves the conversation to the front of its pinned or unpinned group in
// the list it joins.
Result<void> History::archive_conversation(std::string_view id, bool archived) const {
  auto conn = db_.conn();
  return changed_one(TVL_TRY(
      conn->execute("UPDATE conversations SET archived=?2,updated_at=?3 WHERE id=?1", id, archived, util::now())));
}

// Leaves updated_at alone, so an unpinned conversation returns to its place by last update.
Result<void> History::set_conversation_pinned(std::string_view id, bool pinned) const {
  auto conn = db_.conn();
  return changed_one(TVL_TRY(conn->execute("UPDATE conversations SET pinned=?2 WHERE id=?1", id, pinned)));
}

Result<void> History::set_permission_mode(std::string_view id, std::optional<std::string_view> mode) const {
  if (mode) TVL_TRY(settings::validate_permission_mode(*mode));
  const auto key = settings::conversation_permission_key(id);
  auto conn = db_.conn();
  // The existence check and the writes share a transaction because the settings insert would
  // accept any id. Deferred mode takes no write lock until the first write.
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  TVL_TRY(ensure_conversation(*conn, id));
  if (mode) {
    // The mode is stored as a JSON string, quotes included, which read_permission_mode parses
    // back.
    TVL_TRY(conn->execute("INSERT INTO settings(key,value) VALUES(?1,?2)\n"
                          "                 ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                          key, TVL_TRY(json::to_text(*mode))));
  } else {
    // Without a row the conversation follows the application setting again. Deleting a row that is
    // not there is no error.
    TVL_TRY(conn->execute("DELETE FROM settings WHERE key=?1", key));
  }
  TVL_TRY(conn->execute("UPDATE conversations SET updated_at=?2 WHERE id=?1", id, util::now()));
  return tx.commit();
}

}  // namespace tvl::history
