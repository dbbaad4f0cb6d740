#pragma once
// tvl::mod_organizer reply — the organization model request for one job and
// the reading of its answer.
//
// `generate` sends the built-in organizer skill as the system message and
// the job's evidence and locale as the user message, with no tools, and
// bounds the answer while it arrives (4,096 bytes of content, 256 KiB of
// reasoning). It never sends the evidence when it contains the model key,
// and refuses an answer that repeats the key. It blocks the calling thread
// for the request (run it on the blocking pool) and does no database work.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client/client.h"
#include "base/error/error.h"
#include "mods/mod_organization/suggestion.h"
#include "mods/mod_organization_jobs/jobs.h"
#include "platform/runtime/cancellation.h"

namespace tvl::mod_organizer {

inline constexpr std::size_t kMaxContentBytes = 4096;
inline constexpr std::size_t kMaxReasoningBytes = 262'144;

// A suggestion, or none for {"insufficientEvidence":true}.
using Reply = std::optional<mod_organization::OrganizationSuggestion>;

// The answer text, trimmed and without a ```json or ``` fence, read as
// exactly {"displayName": string, "tags": [string]} or exactly
// {"insufficientEvidence": bool}. Anything else is a Json error; false is
// Invalid "Mod 整理模型未返回有效结果". No side effects.
Result<Reply> decode_reply(std::string_view text);

// The compact user message: {"evidence": ..., "locale": ...}.
Result<std::string> user_message(const mod_organization_jobs::Job& job);

// One request for the job (see above). Denied "整理资料含有模型凭据" before
// anything is sent when the message holds the key; Invalid "Mod 整理回复过长"
// while receiving (not retried); Invalid "Mod 整理模型未返回完整的分类结果"
// for an unfinished answer, one not ending with "stop", or one holding the
// key; the model client's errors otherwise.
Result<Reply> generate(const agent::client::ModelConfig& config, std::string_view skill_body,
                       const mod_organization_jobs::Job& job, const runtime::CancellationToken& token,
                       const agent::client::ClientOptions& client_options = {});

}  // namespace tvl::mod_organizer
