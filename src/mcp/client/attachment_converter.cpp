// The document converter's one call: a file URL in, the tool result out.

#include "base/url/url.h"
#include "mcp/client/client.h"

namespace tvl::mcp::client {

namespace {

// "file://" + the absolute path, percent-encoded as a URL path; "%" is
// encoded too so that the server reads back exactly this path.
Result<std::string> file_url(const std::filesystem::path& path) {
  auto refused = [] {
    return std::unexpected(AppError::invalid("附件临时目录必须是本机的绝对路径，请检查系统临时目录设置。"));
  };
  const std::string& text = path.native();
  if (!path.is_absolute() || text.starts_with("//")) return refused();
  std::string escaped;
  for (char c : text) {
    if (c == '%')
      escaped += "%25";
    else
      escaped += c;
  }
  std::string out = "file://" + url::percent_encode(escaped, url::EncodeSet::Path);
  auto parsed = url::Url::parse(out);
  if (!parsed || parsed->host_kind() != url::HostKind::Empty) return refused();
  return out;
}

}  // namespace

Result<json::Value> McpClient::call_attachment_converter(const std::filesystem::path& path,
                                                         const tvl::runtime::CancellationToken& token) const {
  auto uri = TVL_TRY(file_url(path));
  json::Value arguments = json::Value::object();
  arguments.add("uri", std::move(uri));
  auto result = call_tool("convert_to_markdown", arguments, token);
  if (result) return result;
  // A connection that ended during the call is not left for the next start
  // to find: its child is reaped now. Nobody cancelled it, so it fails.
  if (is_closed()) (void)disconnect_and_wait();
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return std::unexpected(attachment_call_error(result.error()));
}

}  // namespace tvl::mcp::client
