#pragma once
// tvl::sources::resolutions history — the forms in which the agent and
// outside MCP clients hand a resolution id back, and the rewriting of the
// model's history so that the model sees resolution ids and game fields
// only, never a download or homepage URL.
//
// The download tasks own the records these forms are read with
// (`ClassificationInput` with its metadata rule, `AgentDownloadArgs` with
// its history reader) and build on this module's `AgentResolutionId`, so
// they reach these functions through `DownloadTaskRecords`, which the
// download-tasks module fills when it is built.
//
// Pure functions; any thread. None of them fails except
// `inbound_download_request`: what they cannot read they leave alone or
// replace by "{}".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::sources::resolutions {

// The game an outside MCP client files a download under.
struct InboundGame {
  enum class By { Id, Name };
  By by = By::Id;
  std::string value;
  bool operator==(const InboundGame&) const = default;
};

struct InboundDownload {
  std::string resolution_id;
  std::optional<InboundGame> game;
};

// A download call's arguments as the download tasks read them.
struct HistoryArgs {
  std::string resolution_id;
  // The classification input as a JSON object of its present keys
  // ("gameId", "gameName", "author", "projectPage").
  json::Value classification;
};

// Filled by the download tasks (`download_tasks::resolution_records()`),
// which sit above this module.
struct DownloadTaskRecords {
  // ClassificationInput::validate_metadata of an input whose only field is
  // this game; its error is passed on unchanged.
  std::function<Result<void>(const InboundGame&)> validate_game;
  // AgentDownloadArgs::from_history: the arguments of a download call in the
  // resolution-id form, or none (another record, extra keys, bad metadata).
  std::function<std::optional<HistoryArgs>(std::string_view)> from_history;
};

// The arguments of an outside MCP client's download: an object of
// "resolution_id" and at most one of "gameId" and "gameName", all texts.
// Invalid "下载只接受 resolution_id 和可选的一个 gameId 或 gameName", the
// resolution-id rule's error, or the metadata rule's.
Result<InboundDownload> inbound_download_request(const json::Value& arguments, const DownloadTaskRecords& records);

// What a "download_mod" call keeps of its argument text: compact JSON with
// the keys in byte order (author, gameId, gameName, projectPage,
// resolution_id), or "{}" for anything else.
std::string history_arguments(std::string_view text, const DownloadTaskRecords& records);

// Rewrites the model-facing messages in place: "download_mod" calls get
// their history arguments; the results of "resolve_mod" calls of the latest
// assistant message lose the URLs of their download preview.
void scrub_model_history(std::vector<json::Value>& messages, const DownloadTaskRecords& records);

}  // namespace tvl::sources::resolutions
