// download_mod and retry_mod_library_download: the request read by origin,
// the previews, the execute-time checks, the take, the transfer and the
// filing.

#include <fmt/format.h>

#include "agent/source_tools/source_tools.h"
#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "mods/artifacts/catalog.h"
#include "mods/download_manager/download_manager.h"
#include "mods/download_tasks/agent_args.h"
#include "mods/download_tasks/classification.h"
#include "mods/resolutions/history.h"

namespace tvl::agent::source_tools {
namespace {

using json::Value;
using Scope = sources::resolutions::ResolutionScope;

// Part of the previews that are compared at execution, so a call approved while this had another
// value would be refused.
constexpr std::string_view kDestination = "Mods/";

// Describes the caller for for_agent, which binds the game. Only a conversation carries an id and
// a workspace lookup; a scope of neither kind keeps the default origin. The result points at
// context.engine and must not outlive it.
download_tasks::AgentCall agent_call(const tools::ToolContext& context) {
  download_tasks::AgentCall call;
  call.engine = &context.engine;
  if (context.scope.kind == Scope::Kind::Conversation) {
    call.origin = download_tasks::AgentCall::Origin::Conversation;
    call.conversation_id = context.scope.id;
    // Passed as a function, so building the call reads no database; the selection is fetched only
    // if the callee asks for it.
    call.workspace = [](const db::Db& db, std::string_view conversation) { return workspace::selection(db, conversation); };
  } else if (context.scope.kind == Scope::Kind::McpSession) {
    call.origin = download_tasks::AgentCall::Origin::McpSession;
  }
  return call;
}

Result<Value> target_json(const download_tasks::DownloadTarget& target) {
  return tools::sorted(TVL_TRY(json::to_value(target)));
}

// The progress of the transfer as {"download": progress}; none without a
// sink.
download::ProgressFn download_progress(const tools::ToolContext& context) {
  if (!context.progress) return {};
  // Captures the context by reference, so the callback may run only while the tool call is alive.
  // download meets this by passing it straight to download_mod.
  return [&context](const download::DownloadProgress& p) {
    auto value = json::to_value(p);
    // Progress is only informative: an update that can't be converted is dropped and the transfer
    // goes on.
    if (!value) return;
    context.report_progress(tools::object({{"download", tools::sorted(*value)}}));
  };
}

Result<download::DownloadManager> engine_for(const tools::ToolContext& context,
                                             const sources::http::download_dns::Network& network) {
  // 3 attempts, 0.5 s before the first retry, 1,800 s, no byte ceiling.
  return download::DownloadManager::with_options(context.engine.paths(), download::DownloadOptions{},
                                                 context.engine.env(), network);
}

}  // namespace

// prepare and download both run this on the call's arguments, and download compares the two
// previews. Whatever is added to the preview must come out the same both times; a timestamp, for
// example, would get every download refused.
Result<PreparedDownload> SourceTool::download_request(const tools::ToolContext& context,
                                                      const Value& arguments) const {
  PreparedDownload out;
  if (context.scope.kind == Scope::Kind::McpSession) {
    auto inbound =
        TVL_TRY(sources::resolutions::inbound_download_request(arguments, download_tasks::resolution_records()));
    out.resolution_id = std::move(inbound.resolution_id);
    // The one path that can leave the target empty. The other branch either binds a target through
    // for_agent or fails.
    if (inbound.game) {
      download_tasks::ClassificationInput input;
      if (inbound.game->by == sources::resolutions::InboundGame::By::Id)
        input.game_id = inbound.game->value;
      else
        input.game_name = inbound.game->value;
      out.target = TVL_TRY(input.resolve_target(context.engine));
    }
  } else {
    auto args = TVL_TRY(download_tasks::AgentDownloadArgs<download_tasks::ResolutionTransfer>::parse(arguments));
    out.resolution_id = TVL_TRY(sources::resolutions::resolution_id(args.transfer.resolution_id));
    out.target = TVL_TRY(args.classification.for_agent(agent_call(context)));
  }
  const auto preview = TVL_TRY(resolutions_->preview(context.scope, out.resolution_id));
  Value shown = TVL_TRY(json::to_value(preview));
  // Without a target the file is not filed into the library, so the preview must not show a
  // classification or destination.
  if (out.target) {
    shown.set("classification", TVL_TRY(target_json(*out.target)));
    shown.set("destination", kDestination);
  }
  out.preview = tools::sorted(shown);
  return out;
}

Result<Value> SourceTool::download(const tools::ToolContext& context, const Value& arguments,
                                   const tools::PreparedTool& prepared) const {
  auto request = TVL_TRY(download_request(context, arguments));
  // Compares before take, so a mismatch leaves the id unspent. If the game resolves differently
  // after approval, for instance, the classification changes and the call is denied here.
  if (prepared.effect != tools::Effect::Change || prepared.plan || !(prepared.preview == request.preview))
    return std::unexpected(AppError::denied("下载与审批预览不一致"));
  // From here on the id is spent, whatever happens next.
  const auto file = TVL_TRY(resolutions_->take(context.scope, request.resolution_id));
  const auto manager = TVL_TRY(engine_for(context, services_.network));
  auto artifact = TVL_TRY(manager.download_mod(file, download_progress(context), context.cancel));
  // With a target, finish consumes both target and artifact and its receipt is the answer. Without
  // one, the artifact is recorded and returned itself.
  if (request.target) {
    auto receipt = TVL_TRY(std::move(*request.target)
                               .finish(context.engine, std::move(artifact), download_tasks::ResolvedSource{file}));
    return tools::sorted(TVL_TRY(json::to_value(receipt.into_user_paths())));
  }
  // An outside client that named no game: a plain catalogued download.
  if (auto recorded = artifacts::record_resolved(context.engine, artifact, file, std::nullopt); !recorded)
    return std::unexpected(
        AppError::other(fmt::format("下载文件已保存，但无法记录回执；请勿重复下载。{}", recorded.error().display()))
            .keyed("agent.download_receipt_unrecorded", {{"detail", recorded.error().display()}}));
  // The artifact is moved only now because record_resolved above still needed it.
  return tools::sorted(TVL_TRY(json::to_value(std::move(artifact).into_user_paths())));
}

// Runs at prepare and again at execution, like download_request. Cancellation and origin are
// checked before the arguments are read, so an MCP session is refused whatever it sends.
Result<PreparedRetry> retry_request(const tools::ToolContext& context, const Value& arguments) {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (context.scope.kind != Scope::Kind::Conversation)
    return std::unexpected(AppError::denied("下载入库重试只供桌面 Agent 使用"));
  auto args = json::from_value<RetryArgs>(arguments);
  // Replaces the reader's error with one fixed message that names the accepted fields.
  if (!args) return std::unexpected(AppError::invalid("只接受原下载回执 artifactId 和对应游戏 gameId 或 gameName"));
  const download_tasks::ClassificationInput input{args->game_id, args->game_name, std::nullopt, std::nullopt};
  // The game is bound first because the saved record is then looked up through that target.
  auto target = TVL_TRY(input.for_agent(agent_call(context)));
  auto record = TVL_TRY(target.saved_for_retry(context.engine, args->artifact_id));

  // Refers into record, as does the use of its fields below, so record may be moved only in the
  // final return.
  const auto& intent = record.native_library_intent;
  // Prefers the intent's value, then the fallback, then null. An intent without a project page
  // shows the record's page; authorHint has no fallback and becomes null.
  const auto saved = [&](const std::optional<std::string>& own, const std::optional<std::string>& fallback) {
    return tools::text_or_null(own ? own : fallback);
  };
  const auto action = tools::preview_text("preview.retry_saved_receipt");
  // Size and sha256 are part of the comparison, so a saved record whose values changed after
  // approval is refused by retry.
  Value preview = tools::object({
      {"artifactId", record.artifact.id},
      {"filename", record.artifact.filename},
      {"size", record.artifact.size},
      {"sha256", record.artifact.sha256},
      {"classification", TVL_TRY(target_json(target))},
      {"projectPage", saved(intent ? intent->project_page : std::nullopt, record.project_page)},
      {"authorHint", saved(intent ? intent->author_hint : std::nullopt, std::nullopt)},
      {"destination", kDestination},
      {"action", action.text},
      {"actionMessage", action.keyed},
  });
  return PreparedRetry{std::move(target), std::move(record), std::move(preview)};
}

// Works from the saved record, so no resolution id is taken and no download manager is built.
Result<Value> SourceTool::retry(const tools::ToolContext& context, const Value& arguments,
                                const tools::PreparedTool& prepared) const {
  auto request = TVL_TRY(retry_request(context, arguments));
  if (prepared.effect != tools::Effect::Change || prepared.plan || !(prepared.preview == request.preview))
    return std::unexpected(AppError::denied("重试回执或游戏与审批预览不一致"));
  // Moves target and record out of the request, which is why the preview comparison has to come
  // first.
  auto receipt =
      TVL_TRY(std::move(request.target).retry_saved(std::move(request.record), context.engine, context.cancel));
  return tools::sorted(TVL_TRY(json::to_value(receipt.into_user_paths())));
}

}  // namespace tvl::agent::source_tools
