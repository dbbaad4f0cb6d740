#pragma once
// A data folder with the real file engine, the trash's and the workflow's
// participants, and the steps workflow tests repeat: a package's texts, a
// draft written and applied through its reviewed plan, a deployment planned,
// applied and reconciled as the callers of an apply do.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "files/trash/trash.h"
#include "games/plugins/plugins.h"
#include "publishing/plugin_workflow/component.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/install.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::test {

inline std::string package_skill(std::string_view slug, std::string_view description = "Installs mods.",
                                 std::string_view body = "Use the pak root.\n") {
  return "---\nname: " + std::string(slug) + "\ndescription: " + std::string(description) + "\n---\n" +
         std::string(body);
}

// A valid manifest text for `slug`, optionally declaring one stdio MCP
// server with the local id `server`.
inline std::string package_manifest(const std::string& slug, const std::string& version = "1.0.0",
                                    std::optional<std::string> server = std::nullopt) {
  auto adapter = manifest_adapter(slug, version, slug + " Game");
  if (server) {
    plugins::mcp::PluginMcpServer s;
    s.id = *server;
    s.name = "Tools of " + slug;
    s.command = "node";
    s.args = {"server.js"};
    adapter.mcp_servers.push_back(s);
  }
  return TVL_MUST(plugins::manifest_text(adapter));
}

class WorkflowWorld : public EngineFixture {
 protected:
  WorkflowWorld()
      : EngineFixture({.setup = [] {
          EngineSetup setup;
          setup.participants.push_back(trash::make_participant());
          setup.participants.push_back(plugin_workflow::make_participant());
          return setup;
        }}) {}

  // A committed draft of the two texts.
  plugin_workflow::DraftPreview committed_draft(const std::string& slug, const std::string& adapter,
                                                const std::string& skill) {
    auto preview = plugin_workflow::plan_write_draft(engine(), slug, adapter, skill);
    TVL_EXPECT_OK(preview);
    if (!preview) return {};
    TVL_EXPECT_OK(apply(preview->plan.id));
    return *preview;
  }

  // Plans the install of a committed draft, applies it and reconciles;
  // returns the deployment's transaction id.
  std::string deploy(const std::string& draft_id) {
    auto preview = plugin_workflow::plan_install_plugin(engine(), draft_id);
    TVL_EXPECT_OK(preview);
    if (!preview) return {};
    auto applied = engine().approve_plan(preview->plan.id);
    TVL_EXPECT_OK(applied);
    auto plan = engine().apply_file_ops(preview->plan.id);
    TVL_EXPECT_OK(plan);
    if (plan) TVL_EXPECT_OK(plugin_workflow::reconcile_after_apply(engine(), *plan));
    return preview->plan.id;
  }

  // Draft and deployment of one package in one go.
  std::string install(const std::string& slug, const std::string& adapter, const std::string& skill) {
    auto draft = committed_draft(slug, adapter, skill);
    return deploy(draft.draft.id);
  }

  std::filesystem::path installed(std::string_view slug) const {
    return layout().root() / "plugins" / "games" / std::string(slug);
  }
};

}  // namespace tvl::test
