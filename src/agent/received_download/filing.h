#pragma once
// tvl::agent::received_download filing — the tool "file_received_mod": one
// archive a browser finished downloading into a receipt folder becomes a
// verified mod library entry. It never installs, and never moves, renames or
// deletes the received file; the library copies it.
//
// Prepare inspects the file and shows a preview that binds the target, the
// folder, the path and the file's fingerprint; nothing stays open while the
// user decides. Execute inspects again from the name and files only when the
// new preview equals the approved one as a JSON value, handing the open file
// to the library, which checks it once more under its write lock. Nothing is
// written before that filing.
//
// Stateless and shared; each operation's file and database work is one job
// on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/received_download/inspection.h"
#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/mod_library/received.h"

namespace tvl::agent::received_download {

// The preview's two fixed warnings, in order.
inline constexpr std::string_view kNotProvenance = "本地哈希不证明下载来源或真实性";
inline constexpr std::string_view kArchiveOnly = "只归档到管理器 Mods，不安装，不移除原文件";

// {"filename", "gameId", "gameName", "modName", "projectPage",
//  "receiptFolder", "sourceFingerprint", "sourcePath", "warnings"}.
json::Value receipt_preview(const Args& args, const Target& target, const Receipt& receipt,
                            const ReceiptFingerprint& fingerprint);

// The compact JSON array naming what a filing stores: the target (["gameId",
// id] or ["gameName", name]), the folder, the file name, the entry name, the
// project page or null, and the digest.
std::string receipt_key_text(const Args& args, const Target& target, Folder folder, std::string_view sha256);
// "received-" and the SHA-256 of the key text: the same receipt filed again
// names the same entry.
std::string library_entry_id(std::string_view key_text);

class ReceivedModTool final : public tools::AgentTool {
 public:
  explicit ReceivedModTool(mod_library::PlaywrightDirectory playwright) : playwright_(std::move(playwright)) {}

  tools::ToolDefinition definition() const override;
  // The normalised arguments' compact form, "{}" when they do not read.
  std::optional<std::string> history_arguments(std::string_view arguments) const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  // The library's entry, as the library writes it.
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  mod_library::PlaywrightDirectory playwright_;
};

// "list_mod_receipt_folders" and "file_received_mod" as one batch, all or
// nothing; `playwright` reads the browser server's output folder.
Result<void> register_tools(const tools::ToolRegistry& registry, const mod_library::PlaywrightDirectory& playwright);

}  // namespace tvl::agent::received_download
