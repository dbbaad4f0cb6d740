#pragma once
// tvl::download_tasks agent download arguments — the one argument shape of
// the three agent tools that download a mod file and file it into the
// library: the tool's transfer part (a resolution id, a web address, or a
// maker-site work and file) plus the classification (classification.h),
// all keys of one flat JSON object. Tool calls are read strictly (only the
// tool's own keys), arguments kept in the chat history are re-read without
// an error, and arguments are written back as compact JSON text.
//
// The transfer records are defined here, below the agent and MCP layers
// that own the tools, so that those tools and this reader share them: the
// mod-source tool's `ResolutionTransfer` ("resolution_id"), the web tool's
// `WebTransfer` ("url") and the maker-site tool's `AttachmentTransfer`
// ("work_id", "file_id", JSON numbers only). The transfer values are only
// read here; each tool applies its own rules to them.
//
// Pure values and functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/download_tasks/classification.h"
#include "mods/resolutions/history.h"
#include "mods/resolutions/resolutions.h"

namespace tvl::download_tasks {

// The mod-source tool's transfer: the resolutions' own record.
using ResolutionTransfer = sources::resolutions::AgentResolutionId;
struct WebTransfer {
  std::string url;
  bool operator==(const WebTransfer&) const = default;
};
struct AttachmentTransfer {
  std::uint64_t work_id = 0;
  std::uint64_t file_id = 0;
  bool operator==(const AttachmentTransfer&) const = default;
};

template <typename Transfer>
struct AgentDownloadArgs {
  Transfer transfer;
  ClassificationInput classification;
  // Every key that is neither the transfer's nor the classification's.
  std::map<std::string, json::Value> other;

  // A tool call's arguments: an object whose every key is the tool's, with
  // valid metadata; else Invalid "下载参数无效；只接受该工具所列字段及公开项目页"
  // whatever the reason.
  static Result<AgentDownloadArgs> parse(const json::Value& arguments);
  // One JSON object text into the three parts, without the checks of
  // `validated` (Json errors for unreadable text or a bad transfer key).
  static Result<AgentDownloadArgs> from_text(std::string_view text);
  // Arguments kept in the chat history when they read and are acceptable;
  // else none, without a reason.
  static std::optional<AgentDownloadArgs> from_history(std::string_view text);

  // The arguments when no foreign key was read and the metadata is valid;
  // else none.
  std::optional<AgentDownloadArgs> validated() &&;
  // Compact: the transfer keys, the present classification keys, then the
  // other keys.
  Result<std::string> to_text() const;

  bool operator==(const AgentDownloadArgs&) const = default;
};

extern template struct AgentDownloadArgs<ResolutionTransfer>;
extern template struct AgentDownloadArgs<WebTransfer>;
extern template struct AgentDownloadArgs<AttachmentTransfer>;

// What the resolutions' history rewriting and outside download requests
// need of these records: the game-metadata rule and the history form of a
// download call.
sources::resolutions::DownloadTaskRecords resolution_records();

}  // namespace tvl::download_tasks
