// The server configuration record: validation, JSON forms, the consent
// digest and the comparisons made on it.

#include "mcp/config/server_config.h"

#include <fmt/format.h>

#include "base/url/url.h"
#include "games/plugins/server_config_validator.h"
#include "base/utf8/utf8.h"
#include "mcp/config/presets.h"
#include "platform/util/util.h"

namespace tvl::mcp::config {

namespace {

constexpr std::string_view kIdMessage = "MCP server ID must be 1-48 ASCII letters, digits, _ or -";
constexpr std::string_view kNameMessage = "Invalid MCP display name";
constexpr std::string_view kArgsMessage = "MCP arguments exceed limits";
constexpr std::string_view kBindingsMessage = "Too many MCP secret bindings";
constexpr std::string_view kVariableMessage =
    "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL";
constexpr std::string_view kSecretMessage = "MCP secrets must reference a key named mcp.*";
constexpr std::string_view kCredentialMessage = "MCP credential URL must be an absolute HTTP(S) URL without user info";
constexpr std::string_view kHttpParseMessage = "Invalid MCP HTTP URL";
constexpr std::string_view kHttpMessage =
    "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment";
constexpr std::string_view kStdioMessage = "Invalid stdio MCP configuration";

// The refusal of a field, kept in its own words for the log and the agent,
// presented under `key` for the window.
std::unexpected<AppError> refused(std::string_view message, std::string_view key,
                                  std::vector<std::pair<std::string, std::string>> args = {}) {
  return fail(AppError::invalid(std::string(message)).keyed(key, std::move(args)));
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Walks code points, not bytes, because the continuation bytes of ordinary UTF-8 text lie in 0x80
// to 0xBF and would be mistaken for the controls 0x80 to 0x9F. Bytes that do not decode are passed
// over here and do not count as controls.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (d.valid && is_control(d.cp)) return true;
    i += d.length;
  }
  return false;
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The suffix rule keeps a record from setting variables such as PATH. FOO_TOKEN passes, foo_TOKEN
// fails on its lower-case letters, and MODIO_API_BASE_URL passes only for the server id modio.
bool valid_variable(std::string_view name, std::string_view server_id) {
  const bool suffix = name.ends_with("_API_KEY") || name.ends_with("_TOKEN") ||
                      (name == "MODIO_API_BASE_URL" && server_id == "modio");
  if (!suffix || name.size() > 96) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The hosts a plain-HTTP endpoint or page may name: this machine only.
bool loopback_host(const url::Url& u) {
  const auto host = u.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Arguments, bindings and a command belong to a process, so an HTTP record holding one of them is
// refused instead of having it ignored. A missing URL is parsed as empty text.
Result<void> validate_http(const ServerConfig& c) {
  auto parsed = url::Url::parse(c.url.value_or(""));
  if (!parsed) return refused(kHttpParseMessage, "mcp.server_url_invalid", {{"name", c.name}});
  const auto& u = *parsed;
  const bool scheme_ok = u.scheme() == "https" || (u.scheme() == "http" && loopback_host(u));
  if (!scheme_ok || !u.has_host() || u.has_credentials() || u.query() || u.fragment() || !c.args.empty() ||
      !c.env_secret_refs.empty() || c.command)
    return refused(kHttpMessage, "mcp.server_url_refused", {{"name", c.name}});
  return {};
}

// The counterpart of validate_http: a URL or a bearer reference must be absent, so a valid record
// describes one way of connecting. Arguments and bindings were already checked by validate.
Result<void> validate_stdio(const ServerConfig& c) {
  if (!c.command || c.command->empty() || c.command->size() > 4096 || has_control(*c.command) || c.url ||
      c.bearer_secret_ref)
    return refused(kStdioMessage, "mcp.stdio_config_invalid", {{"name", c.name}});
  return {};
}

// The members the digest and the written form share, in field order.
void write_members(json::Writer& w, const ServerConfig& c, bool with_texts) {
  // The digest is taken over this exact text, so changing a key, the order or the handling of
  // absent values here changes the digests, and consents stored earlier stop matching.
  w.field("id", c.id).field("name", c.name);
  if (with_texts && c.description) w.field("description", *c.description);
  w.field("transport", c.transport).field("command", c.command).field("args", c.args).field("url", c.url);
  if (with_texts && c.credential_url) w.field("credential_url", *c.credential_url);
  w.field("env_secret_refs", c.env_secret_refs)
      .field("bearer_secret_ref", c.bearer_secret_ref)
      .field("enabled", c.enabled)
      .field("builtin", c.builtin);
  if (c.plugin_slug) w.field("plugin_slug", *c.plugin_slug);
}

// Expects a lower-case hex digit and does not check it: the digit 7 gives 7, c gives 12.
std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

ServerConfig ServerConfig::stdio(std::string id, std::string name, std::string command,
                                 std::vector<std::string> args) {
  ServerConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.transport = McpTransport::Stdio;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

ServerConfig ServerConfig::http(std::string id, std::string name, std::string url) {
  ServerConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.transport = McpTransport::StreamableHttp;
  c.url = std::move(url);
  return c;
}

Result<void> validate_secret_ref(std::string_view reference) {
  if (reference.size() < 4 || reference.size() > 128 || !reference.starts_with("mcp."))
    return refused(kSecretMessage, "mcp.secret_ref_invalid", {{"reference", std::string(reference)}});
  for (char c : reference)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-')
      return refused(kSecretMessage, "mcp.secret_ref_invalid", {{"reference", std::string(reference)}});
  return {};
}

Result<void> validate_credential_url(std::string_view text) {
  const auto marker = text.find("://");
  if (marker == std::string_view::npos) return refused(kCredentialMessage, "mcp.credential_url_invalid");
  // The authority is what stands between the marker and the first slash, question mark or hash, or
  // the end of the text. From ://u@h/p it is u@h, which is refused; an @ in the path, as in
  // ://h/p@q, is allowed. Testing the raw text also catches an empty user name, as in ://@h/p,
  // whatever the parser makes of it.
  auto authority = text.substr(marker + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return refused(kCredentialMessage, "mcp.credential_url_invalid");
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    // The record keeps the raw text, not the parsed form, so characters a parser may drop or
    // rewrite, such as a tab or a backslash, are refused and not normalised.
    if (!d.valid || is_control(d.cp) || utf8::is_white_space(d.cp) || d.cp == U'\\')
      return refused(kCredentialMessage, "mcp.credential_url_invalid");
    i += d.length;
  }
  auto parsed = url::Url::parse(text);
  if (!parsed) return refused(kCredentialMessage, "mcp.credential_url_invalid");
  // Users paste their keys on this page, so it must come over TLS; plain
  // HTTP is left for a page served by this machine.
  const bool scheme_ok = parsed->scheme() == "https" || (parsed->scheme() == "http" && loopback_host(*parsed));
  if (!scheme_ok || !parsed->has_host() || parsed->has_credentials())
    return refused(kCredentialMessage, "mcp.credential_url_invalid");
  return {};
}

// Fields common to both transports are checked first, the transport's own rules last, and the
// first failure ends the check. Id and name lead, so later refusals quote a name already known to
// be short and free of controls. Sizes are in bytes: 256 bytes hold at most 85 Chinese characters
// of three bytes each.
Result<void> ServerConfig::validate() const {
  if (!valid_id(id)) return refused(kIdMessage, "mcp.server_id_invalid", {{"id", id}});
  if (utf8::trim_white_space(name).empty() || name.size() > 256 || has_control(name))
    return refused(kNameMessage, "mcp.server_name_invalid", {{"id", id}});
  if (args.size() > 64) return refused(kArgsMessage, "mcp.server_args_too_long", {{"name", name}});
  for (const auto& arg : args)
    if (arg.size() > 4096 || has_control(arg))
      return refused(kArgsMessage, "mcp.server_args_too_long", {{"name", name}});
  if (env_secret_refs.size() > 16) return refused(kBindingsMessage, "mcp.server_too_many_secrets", {{"name", name}});
  for (const auto& [variable, reference] : env_secret_refs) {
    if (!valid_variable(variable, id)) return refused(kVariableMessage, "mcp.server_variable_invalid");
    if (!validate_secret_ref(reference))
      return refused(kSecretMessage, "mcp.secret_ref_invalid", {{"reference", std::string(reference)}});
  }
  if (bearer_secret_ref) TVL_TRY(validate_secret_ref(*bearer_secret_ref));
  if (credential_url) TVL_TRY(validate_credential_url(*credential_url));
  return transport == McpTransport::StreamableHttp ? validate_http(*this) : validate_stdio(*this);
}

Result<Digest> ServerConfig::confirmation_digest() const {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  write_members(w, *this, false);
  w.end_object();
  TVL_TRY(w.finish());
  const std::string hex = util::sha256_bytes(text);
  Digest out{};
  // Byte i comes from hex digits 2i and 2i+1, the first being the high half: 3f gives 3 * 16 + 15
  // = 63. This needs the hash as 64 lower-case digits.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  return out;
}

bool ServerConfig::matches_http_endpoint(std::string_view endpoint) const {
  if (transport != McpTransport::StreamableHttp || !url) return false;
  auto parsed = url::Url::parse(*url);
  if (!parsed) return false;
  const std::string& href = parsed->href();
  // The size test limits the extra text to one byte. For an endpoint ending in /mcp, /mcp/
  // matches, /mcpx has the right length but no final slash, and /mcp/x is too long.
  return href == endpoint || (href.size() == endpoint.size() + 1 && href.starts_with(endpoint) && href.back() == '/');
}

// Equality covers all fields, so one added to the record counts as connection configuration unless
// it is evened out here as the description is. The enabled switch counts too, which is why
// sync_plugin_servers copies the stored value before it compares.
bool ServerConfig::same_connection_config(const ServerConfig& other) const {
  if (description == other.description) return *this == other;
  ServerConfig copy = *this;
  copy.description = other.description;
  return copy == other;
}

// The variable is given only while the arguments equal the preset's, exact package version
// included. One edited argument gives none, and so does a row owned by a package. Name,
// description and bindings are not compared.
std::optional<std::string_view> ServerConfig::source_download_dir_env() const {
  if (!builtin || plugin_slug || transport != McpTransport::Stdio || command != std::optional<std::string>("uvx"))
    return std::nullopt;
  for (const auto& preset : mod_source_presets()) {
    if (id != preset.id || args.size() != preset.arguments.size()) continue;
    if (std::equal(args.begin(), args.end(), preset.arguments.begin())) return preset.download_dir_env;
  }
  return std::nullopt;
}

// Checks the shape of the input only. The values still have to pass validate, which
// McpServers::insert and update call before they write.
Result<void> json_read(json::Node in, ServerConfig& out) {
  json::ObjectReader r(in, "ServerConfig");
  r.required("id", out.id)
      .required("name", out.name)
      .optional("description", out.description)
      .required("transport", out.transport)
      .optional("command", out.command)
      .optional("args", out.args)
      .optional("url", out.url)
      .optional("credential_url", out.credential_url)
      .optional("env_secret_refs", out.env_secret_refs)
      .optional("bearer_secret_ref", out.bearer_secret_ref)
      .optional("enabled", out.enabled)
      .optional("builtin", out.builtin)
      .optional("plugin_slug", out.plugin_slug);
  return r.finish();
}

void json_write(json::Writer& w, const ServerConfig& config) {
  w.begin_object();
  write_members(w, config, true);
  w.end_object();
}

void install_server_config_validator() {
  // The lambda copies the declared fields into the derived type, so declared servers meet the same
  // rules as records entered by hand.
  plugins::mcp::install_server_config_validator(
      [](const plugins::mcp::ServerConfig& fields) { return ServerConfig(fields).validate(); });
}

}  // namespace tvl::mcp::config
