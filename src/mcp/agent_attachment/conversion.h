#pragma once
// tvl::agent_attachment conversion — one upload from the page turned into
// text: UTF-8 text files as they are, every other file through the
// built-in document converter "markitdown", staged in a private temporary
// file ("tvl-attachment-" + six letters and digits + the extension) in the
// system temporary directory, created exclusively with mode 0600 and
// removed on every way out.
//
// `convert_agent_attachment` blocks (the converter lock, the connection
// start, the tool call): run it on the blocking pool. The steps are public
// for tests and the benchmark. Locks: the conversion table's (leaf), then
// the converter lock before the MCP connection slots and the database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/agent_attachment/conversions.h"
#include "mcp/mcp_connections/connections.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::agent_attachment {

// Request headers by lower-case name.
using Headers = std::map<std::string, std::string, std::less<>>;

// What a conversion through the converter needs: the connection registry,
// the settings (the server's secrets) and the agent's tool registry (the
// converter's tools join it like any connection's). Managed state that the
// upload command takes; start-up registers it from the connection registry
// and the agent runtime once both are built.
struct ConverterServices {
  mcp::mcp_connections::McpConnections connections;
  settings::Settings settings;
  agent::tools::ToolRegistry tools;
};

// "x-attachment-conversion-id": none when absent; else 36 bytes of visible
// ASCII (or TAB) forming a UUID, lower-cased; Invalid "附件转换标识无效。".
Result<std::optional<std::string>> conversion_id_header(const Headers& headers);
// "x-attachment-name", percent-decoded ("+" stays); Invalid
// "附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。"
// when missing, not visible ASCII or TAB, over 3060 bytes, with a bad
// escape or not UTF-8 once decoded.
Result<std::string> decode_name(const Headers& headers);
// A single plain file name of at most 255 characters and a non-empty body.
Result<void> validate_upload(std::string_view name, std::size_t body_length);
// The text of a ".md", ".markdown" or ".txt" file (any case) without its
// byte-order mark, when it is UTF-8 without NUL; none otherwise.
std::optional<std::string_view> utf8_text_attachment(std::string_view name, std::span<const std::uint8_t> body);
// Invalid "附件未提取到文本，请选择含可读取文字的文件后重试。" for blank text.
Result<void> require_text(std::string_view text);
// The suffix of the temporary file: "." + the name's extension when it is
// 1 to 16 ASCII letters and digits (case kept), else empty.
std::string temporary_suffix(std::string_view name);
// The system temporary directory: TMPDIR when set and non-empty, else /tmp.
std::filesystem::path system_temp_dir();
// Writes `body` to a new temporary file in `dir` in 128 KiB chunks, the
// token looked at before each chunk and after the last; the path. On a
// failure or a cancellation the file is removed: Other
// "无法写入附件临时文件。请检查系统临时目录的权限和剩余空间后重试。" or
// Cancelled.
Result<std::filesystem::path> stage_upload(std::span<const std::uint8_t> body, std::string_view name,
                                           const std::filesystem::path& dir, const runtime::CancellationToken& token);
// The text items of a tool result joined by blank lines; Invalid for a
// result flagged as an error or without visible text.
Result<std::string> extract_markdown(const json::Value& result);

// The body of a request: raw bytes, or none for a JSON body.
struct Upload {
  const Headers* headers = nullptr;
  std::span<const std::uint8_t> bytes;
  bool raw = false;
};

// The whole command for the calling `window`: the text, or the failure as
// the page receives it. Quitting (`quit`) cancels it as the page's cancel
// does.
std::expected<std::string, AttachmentConversionError> convert_agent_attachment(
    const AttachmentConversions& conversions, const ConverterServices& services, std::string_view window,
    const Upload& upload, const runtime::CancellationToken& quit = {});

}  // namespace tvl::agent_attachment
