// The reads of the conversation store: existence, the conversation record
// and the conversation with its messages.

#include "agent/history/history.h"

namespace tvl::history {

Result<void> ensure_conversation(db::Connection& conn, std::string_view id) {
  if (!TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", id)))
    return std::unexpected(AppError::not_found("会话"));
  return {};
}

}  // namespace tvl::history
