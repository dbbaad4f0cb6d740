#pragma once
// tvl::agent::diagnostic_tools — read_logs and diagnose_game: read-only,
// paged access to the log and load-order files that a registered game's
// adapter declares, and the diagnosis over the same bounded reading. One
// type, `DiagnosticTool`, told apart by its name. Log text is outside text:
// every result carries "trust": "untrusted_external" after its own keys.
//
// Paging sessions belong to the diagnostics component's registries and are
// named by the caller's page scope and the game id, so a cursor works only
// for the caller and game that started it. Stateless tools; each execution
// is one blocking job (the page workers are the sessions' own threads).

#include <memory>
#include <string>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/pages.h"

namespace tvl::agent::diagnostic_tools {

// The diagnostics component's session registries and diagnosis services;
// the registries must outlive every call (the component is managed state
// for the whole run).
struct DiagnosticSessions {
  std::shared_ptr<diagnostics::paging::LogPageSessions> logs;
  std::shared_ptr<diagnostics::paging::DiagnosisPageSessions> diagnoses;
  diagnostics::paging::DiagnosisServices services;
};

class DiagnosticTool final : public tools::AgentTool {
 public:
  DiagnosticTool(std::string name, DiagnosticSessions sessions) : name_(std::move(name)), sessions_(std::move(sessions)) {}

  tools::ToolDefinition definition() const override;
  // The arguments as preview, class 0; nothing is checked here.
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

  // The read options of a call: `options` read strictly (Json errors), then
  // the agent's smaller defaults for the byte and line limits it left out.
  static Result<diagnostics::ReadOptions> read_options(const json::Value& arguments);

 private:
  std::string name_;
  DiagnosticSessions sessions_;
};

// Registers "read_logs", then "diagnose_game", each on its own; the first
// failure is returned (read_logs stays when only diagnose_game fails).
Result<void> register_tools(const tools::ToolRegistry& registry, const DiagnosticSessions& sessions);

}  // namespace tvl::agent::diagnostic_tools
