#pragma once
// tvl::agent::publication_tool (this module extends the agent's namespace
// from the publishing layer, where the publication flow lives):
// `publish_plugin`, with which the chat agent publishes one adapter package
// (a committed draft or an installed package) to the maker's catalog under
// the user's account. The agent names only the source; the automatic
// publication prepares the record the user reviews, and execute approves
// exactly its preview digest and sends it.
//
// A publication cannot be taken back and goes out in the user's name, so
// the prepared call always asks the user, whatever the permission mode: a
// model steered by a catalog entry or a web page must not publish unasked.
//
// The flow is handed in (`PublicationFlow`): start-up gives it
// `automatic_flow`, the catalog publication's own preparation, approval and
// send against the configured maker site; tests give it doubles. A flow
// with an empty step answers Unsupported "适配包发布流程尚未接入" for it, and
// nothing is prepared, approved or sent.
//
// Prepare and execute run on the calling worker (the preparation waits
// there for the model-written listing and the catalog, the send for the
// catalog); only the approval runs on the blocking pool. The tool keeps no
// state of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/preview.h"
#include "store/settings/settings.h"

namespace tvl::agent::publication_tool {

// Exactly one of the two, not blank after trimming; passed on untrimmed.
struct PublishArgs {
  std::optional<std::string> draft_id;
  std::optional<std::string> slug;
};
// An object of "draft_id" and "slug" (null counts as absent), or an array
// of the two in that order; anything else is Invalid
// "请只提供 draft_id 或 slug 中的一项".
Result<PublishArgs> publish_args(const json::Value& arguments);

// The publication steps over records in their JSON form
// ({id, preview, approvedDigest, state, remote, createdAt, updatedAt}).
struct PublicationFlow {
  // The automatic preparation of an "intended" record for the source.
  std::function<Result<json::Value>(const PublishArgs& source, const transaction::FileEngine& engine,
                                    const settings::Settings& settings, const ::tvl::runtime::CancellationToken& cancel)>
      prepare;
  // The approval of the record's preview digest; blocking database work.
  std::function<Result<void>(const transaction::FileEngine& engine, const std::string& id, const std::string& digest)>
      approve;
  // Sends the approved record; the record after sending.
  std::function<Result<json::Value>(const transaction::FileEngine& engine, const std::string& id,
                                    const std::string& digest, const settings::Settings& settings,
                                    const ::tvl::runtime::CancellationToken& cancel)>
      publish;
};

// The application's flow, all against the maker site `site`:
// `manager_publication::automatic::prepare_automatic` (the listing requested
// on the engine's runtime, with the model the settings choose),
// `manager_publication::approve_publication` and
// `manager_publication::publish_approved`, their errors unchanged.
PublicationFlow automatic_flow(plugin_publish::MakerSite site);

class PublishPlugin final : public tools::AgentTool {
 public:
  PublishPlugin(settings::Settings settings, PublicationFlow flow)
      : settings_(std::move(settings)), flow_(std::move(flow)) {}

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  settings::Settings settings_;
  PublicationFlow flow_;
};

// The ordered result of a sent record: {"plugin", "previewDigest",
// "publicationId", "state", "target"}; Json for a record of another form.
Result<json::Value> publish_result(const json::Value& record);

// Registers the one tool; the registry's error is returned.
Result<void> register_tools(const tools::ToolRegistry& registry, const settings::Settings& settings,
                            PublicationFlow flow);

}  // namespace tvl::agent::publication_tool
