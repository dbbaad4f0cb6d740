// publish_plugin's flow over the catalog publication's own operations.

#include "publishing/agent_publication_tool/publication_tool.h"

#include "platform/env/env.h"
#include "publishing/manager_publication/approval.h"
#include "publishing/manager_publication/preparation.h"
#include "publishing/manager_publication/publishing.h"

namespace tvl::agent::publication_tool {

// Each closure holds its own copy of the site, so the flow can outlive this call and its three
// steps address the same site.
PublicationFlow automatic_flow(plugin_publish::MakerSite site) {
  PublicationFlow flow;
  flow.prepare = [site](const PublishArgs& source, const transaction::FileEngine& engine,
                        const settings::Settings& settings,
                        const ::tvl::runtime::CancellationToken& cancel) -> Result<json::Value> {
    const manager_publication::automatic::PreparationContext context{engine.env().runtime(), site, {}};
    // Both optionals are passed on as they are. publish_args has already made sure that exactly
    // one is set, and this step does not check it again.
    auto record = TVL_TRY(manager_publication::automatic::prepare_automatic(source.draft_id, source.slug, engine,
                                                                            settings, cancel, context));
    return json::to_value(record);
  };
  flow.approve = [site](const transaction::FileEngine& engine, const std::string& id,
                        const std::string& digest) -> Result<void> {
    // The value of a successful approval is dropped: the step's type reports only success or the
    // error.
    TVL_TRY(manager_publication::approve_publication(engine, id, digest, site));
    return {};
  };
  flow.publish = [site](const transaction::FileEngine& engine, const std::string& id, const std::string& digest,
                        const settings::Settings& settings,
                        const ::tvl::runtime::CancellationToken& cancel) -> Result<json::Value> {
    // Takes the same id and digest as the approval above, and returns the record as it stands
    // after sending, which publish_result then reads.
    auto record = TVL_TRY(manager_publication::publish_approved(id, digest, engine, settings, cancel, site));
    return json::to_value(record);
  };
  return flow;
}

}  // namespace tvl::agent::publication_tool
