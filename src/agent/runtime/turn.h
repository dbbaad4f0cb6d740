#pragma once
// tvl::agent::runtime — the records a user turn starts with and the runtime's
// own message write.
//
// `TurnRequest` is what the window sends for a turn; `PromptOrigin` says where
// its text came from. Both are read strictly (unknown, repeated and missing
// keys are refused with the reader's error naming the field) so that a value
// the program does not understand never passes unnoticed. The origin's stored
// form (`message_metadata`) is what later readers of a user message use to
// tell typed text from app-composed prompts.
//
// `append_message` stores an assistant or tool message of a running turn in
// one deferred transaction under the database lock. Plain records otherwise;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/attachments/attachment.h"
#include "agent/policy/permission.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"
#include "store/db/db.h"
#include "store/settings/settings.h"

namespace tvl::agent::runtime {

// Once declared, this namespace hides tvl::runtime from the code of every
// tvl::agent module, which names it `runtime::`; so its names are here too.
using ::tvl::runtime::BlockingRegion;
using ::tvl::runtime::CancellationToken;
using ::tvl::runtime::CancelRegistration;
using ::tvl::runtime::Deadline;
using ::tvl::runtime::describe;
using ::tvl::runtime::Notify;
using ::tvl::runtime::oneshot;
using ::tvl::runtime::OneshotReceiver;
using ::tvl::runtime::OneshotSender;
using ::tvl::runtime::Runtime;
using ::tvl::runtime::Semaphore;
using ::tvl::runtime::SemaphorePermit;
using ::tvl::runtime::sleep_for;
using ::tvl::runtime::sleep_until;
using ::tvl::runtime::Task;
using ::tvl::runtime::to_app_error;
using ::tvl::runtime::WaitError;

// Read from an object with the keys `conversationId`, `content`,
// `attachments`, `model`, `permissionMode` and `reasoningEffort` (the first
// two required, the others missing or null for "not given"), or from an array
// of exactly these six values in this order.
struct TurnRequest {
  std::string conversation_id;
  std::string content;
  std::optional<std::vector<attachments::Attachment>> attachments;
  std::optional<std::string> model;
  std::optional<policy::PermissionMode> permission_mode;
  std::optional<settings::ReasoningEffort> reasoning_effort;
};

Result<void> json_read(json::Node in, TurnRequest& out);

// Where the prompt came from, tagged by "kind".
struct PromptOrigin {
  struct User {};
  // The window's own description of a mod request, kept unchanged.
  struct ModRequest {
    std::uint32_t version = 0;
    std::string action;
    bool batch = false;
    std::vector<json::Value> targets;
  };
  struct AdapterPrompt {};
  struct QuestionnaireAnswer {};
  struct GameRename {};

  std::variant<User, ModRequest, AdapterPrompt, QuestionnaireAnswer, GameRename> value;

  // "user", "mod_request", "adapter_prompt", "questionnaire_answer",
  // "game_rename".
  std::string_view kind() const;

  // The text stored in the user message's `origin_json`: the origin object
  // as compact JSON with keys in byte order; a mod request also carries
  // `originalContent`, the request's content exactly as received.
  Result<std::string> message_metadata(std::string_view content) const;
};

// "kind" is required; a mod request needs exactly its four keys besides it
// (`version` an unsigned 32-bit integer); the other kinds ignore extra keys.
Result<void> json_read(json::Node in, PromptOrigin& out);

// Stores a message of a running turn ("msg_" id, now as created_at) and bumps
// the conversation's message count and updated_at, in one transaction. No
// role or tool-call checks: the turn loop writes only what it built itself.
// Returns the new id, or the database error (the transaction rolled back).
Result<std::string> append_message(const db::Db& db, std::string_view conversation_id, std::string_view role,
                                   std::string_view content, const std::optional<json::Value>& tool_calls,
                                   std::optional<std::string_view> tool_call_id);

}  // namespace tvl::agent::runtime
