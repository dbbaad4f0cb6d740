// Attachment conversion commands: the page registers, uploads and cancels
// the conversion of a document attachment. All three answer failures with
// the conversion's own {code, message} object, not the IPC error object.
#include <memory>
#include <string>

#include "ipc/commands/groups_impl.h"
#include "mcp/agent_attachment/conversion.h"
#include "mcp/agent_attachment/conversions.h"

namespace tvl::commands {

namespace {

using agent_attachment::AttachmentConversionError;
using agent_attachment::AttachmentConversions;

// The fallback covers an error that cannot be written as JSON: the page then gets the bare message
// as a JSON string, so the call is still answered.
void reject(Call& c, const AttachmentConversionError& e) {
  auto text = json::to_text(e);
  c.reject_json(text ? std::move(*text) : json_string(e.message));
}

// Shared by begin and cancel, whose operations fail with the core's general error; it is converted
// here so that the page meets one error shape for all three commands. Success carries no data and
// answers null.
void answer_conversion(Call& c, const Result<void>& r) {
  if (!r) return reject(c, AttachmentConversionError::from(r.error()));
  c.resolve_json("null");
}

}  // namespace

void register_attachment_commands(Dispatcher& d) {
  d.add_sync("cancel_agent_attachment", [](Call& c) {
    auto window = TVL_ARG(c, c.window());
    auto conversions = TVL_ARG(c, c.state<AttachmentConversions>("conversions"));
    auto id = TVL_ARG(c, c.text("conversionId"));
    answer_conversion(c, agent_attachment::cancel_agent_attachment(*conversions, window, id));
  });
  d.add_async("convert_agent_attachment", [](Call& c) {
    auto window = TVL_ARG(c, c.window());
    auto conversions = TVL_ARG(c, c.state<AttachmentConversions>("conversions"));
    auto services = TVL_ARG(c, c.state<agent_attachment::ConverterServices>("services"));
    const Invocation& inv = c.invocation();
    agent_attachment::Headers headers(inv.headers.begin(), inv.headers.end());
    // `upload` only points at `headers` and, below, at the call's own payload. Both must stay in
    // place until the conversion has returned, so neither may be moved from before that.
    agent_attachment::Upload upload{&headers};
    // The body is read where it lies: no copy of the upload is made.
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&inv.payload)) {
      upload.bytes = *bytes;
      // Set only for a bytes payload. A call that came with JSON arguments leaves `bytes` and
      // `raw` at their defaults, and the conversion decides what to answer.
      upload.raw = true;
    }
    using Outcome = std::expected<std::string, AttachmentConversionError>;
    // Two layers of failure come back: the outer Result says whether the closure ran, the inner
    // Outcome carries the conversion's own typed error. The outer one must be tested first, since
    // the inner exists only when it holds a value.
    auto ran = blocking(c, conversions, [&](std::shared_ptr<AttachmentConversions> table) -> Result<Outcome> {
      return agent_attachment::convert_agent_attachment(*table, *services, window, upload, c.quit_token());
    });
    if (!ran) return reject(c, AttachmentConversionError::from(ran.error()));
    if (!*ran) return reject(c, ran->error());
    auto text = json::to_text(**ran);
    if (!text) return reject(c, AttachmentConversionError::from(text.error()));
    c.resolve_json(std::move(*text));
  });
  d.add_sync("begin_agent_attachment", [](Call& c) {
    auto window = TVL_ARG(c, c.window());
    auto conversions = TVL_ARG(c, c.state<AttachmentConversions>("conversions"));
    auto id = TVL_ARG(c, c.text("conversionId"));
    answer_conversion(c, agent_attachment::begin_agent_attachment(*conversions, window, id));
  });
}

}  // namespace tvl::commands
