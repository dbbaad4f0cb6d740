// The server record: validation rules, JSON forms, the consent digest and
// the comparisons made on it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "mcp/config/presets.h"
#include "mcp/config/server_config.h"
#include "platform/process/process.h"
#include "result_matchers.h"

namespace tvl::mcp::config {
namespace {

using error::Kind;
using test::IsError;

ServerConfig stdio_record() { return ServerConfig::stdio("demo", "Demo", "uvx", {"demo-mcp==1.0.0"}); }
ServerConfig http_record(std::string url) { return ServerConfig::http("web", "Web", std::move(url)); }

struct Case {
  const char* name;
  ServerConfig config;
  const char* message;  // nullptr: valid
};

TEST(Validate, TableOfRules) {
  auto with = [](ServerConfig c, auto change) {
    change(c);
    return c;
  };
  const std::string arg4096(4096, 'a');
  const std::vector<Case> cases = {
      {"48-byte id", with(stdio_record(), [](auto& c) { c.id = std::string(48, 'a'); }), nullptr},
      {"49-byte id", with(stdio_record(), [](auto& c) { c.id = std::string(49, 'a'); }),
       "MCP server ID must be 1-48 ASCII letters, digits, _ or -"},
      {"id with dot", with(stdio_record(), [](auto& c) { c.id = "a.b"; }),
       "MCP server ID must be 1-48 ASCII letters, digits, _ or -"},
      {"empty id", with(stdio_record(), [](auto& c) { c.id = ""; }),
       "MCP server ID must be 1-48 ASCII letters, digits, _ or -"},
      {"blank name", with(stdio_record(), [](auto& c) { c.name = " \u3000 "; }), "Invalid MCP display name"},
      {"256-byte name", with(stdio_record(), [](auto& c) { c.name = std::string(256, 'n'); }), nullptr},
      {"257-byte name of blanks", with(stdio_record(), [](auto& c) { c.name = "n" + std::string(256, ' '); }),
       "Invalid MCP display name"},
      {"name with U+0085", with(stdio_record(), [](auto& c) { c.name = "a\u0085b"; }), "Invalid MCP display name"},
      {"Chinese name", with(stdio_record(), [](auto& c) { c.name = "模组工具"; }), nullptr},
      {"64 args", with(stdio_record(), [](auto& c) { c.args.assign(64, ""); }), nullptr},
      {"65 args", with(stdio_record(), [](auto& c) { c.args.assign(65, "x"); }), "MCP arguments exceed limits"},
      {"4096-byte arg", with(stdio_record(), [&](auto& c) { c.args = {arg4096}; }), nullptr},
      {"4097-byte arg", with(stdio_record(), [&](auto& c) { c.args = {arg4096 + "a"}; }),
       "MCP arguments exceed limits"},
      {"arg with newline", with(stdio_record(), [](auto& c) { c.args = {"a\nb"}; }), "MCP arguments exceed limits"},
      {"17 bindings",
       with(stdio_record(),
            [](auto& c) {
              for (int i = 0; i < 17; ++i) c.env_secret_refs[fmt::format("bad-{}", i)] = "x";
            }),
       "Too many MCP secret bindings"},
      {"GITHUB_TOKEN", with(stdio_record(), [](auto& c) { c.env_secret_refs["GITHUB_TOKEN"] = "mcp.demo.t"; }), nullptr},
      {"_API_KEY", with(stdio_record(), [](auto& c) { c.env_secret_refs["_API_KEY"] = "mcp."; }), nullptr},
      {"lower-case variable", with(stdio_record(), [](auto& c) { c.env_secret_refs["github_token"] = "mcp.a"; }),
       "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL"},
      {"API_KEY", with(stdio_record(), [](auto& c) { c.env_secret_refs["API_KEY"] = "mcp.a"; }),
       "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL"},
      {"base URL off modio", with(stdio_record(), [](auto& c) { c.env_secret_refs["MODIO_API_BASE_URL"] = "mcp.a"; }),
       "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL"},
      {"base URL on modio",
       with(stdio_record(),
            [](auto& c) {
              c.id = "modio";
              c.env_secret_refs["MODIO_API_BASE_URL"] = "mcp.modio.api_base_url";
            }),
       nullptr},
      {"smallest bad binding first",
       with(stdio_record(),
            [](auto& c) {
              c.env_secret_refs["A_TOKEN"] = "bad";
              c.env_secret_refs["b_token"] = "mcp.x";
            }),
       "MCP secrets must reference a key named mcp.*"},
      {"upper-case MCP reference", with(stdio_record(), [](auto& c) { c.env_secret_refs["A_TOKEN"] = "MCP.a"; }),
       "MCP secrets must reference a key named mcp.*"},
      {"reference with slash", with(stdio_record(), [](auto& c) { c.env_secret_refs["A_TOKEN"] = "mcp.a/b"; }),
       "MCP secrets must reference a key named mcp.*"},
      {"129-byte reference",
       with(stdio_record(), [](auto& c) { c.env_secret_refs["A_TOKEN"] = "mcp." + std::string(125, 'a'); }),
       "MCP secrets must reference a key named mcp.*"},
      {"http localhost", http_record("http://localhost:8123/mcp"), nullptr},
      {"http [::1]", http_record("http://[::1]:9/mcp"), nullptr},
      {"http private network", http_record("http://10.0.0.1/mcp"),
       "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"},
      {"https with user", http_record("https://u@example.test/mcp"),
       "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"},
      {"https with query", http_record("https://example.test/mcp?a=1"),
       "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"},
      {"https with fragment", http_record("https://example.test/mcp#x"),
       "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"},
      {"http with command", with(http_record("https://example.test/mcp"), [](auto& c) { c.command = "x"; }),
       "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment"},
      {"http unparsable", http_record(""), "Invalid MCP HTTP URL"},
      {"stdio with URL", with(stdio_record(), [](auto& c) { c.url = "https://example.test/"; }),
       "Invalid stdio MCP configuration"},
      {"stdio with bearer", with(stdio_record(), [](auto& c) { c.bearer_secret_ref = "mcp.demo.bearer"; }),
       "Invalid stdio MCP configuration"},
      {"stdio without command", with(stdio_record(), [](auto& c) { c.command.reset(); }),
       "Invalid stdio MCP configuration"},
      {"credential page with path and fragment",
       with(stdio_record(), [](auto& c) { c.credential_url = "https://example.test/keys#new"; }), nullptr},
      {"credential page over loopback http",
       with(stdio_record(), [](auto& c) { c.credential_url = "http://127.0.0.1:8080/keys"; }), nullptr},
      // Users paste keys there: plain HTTP to another host is refused.
      {"credential page over public http",
       with(stdio_record(), [](auto& c) { c.credential_url = "http://example.test/keys"; }),
       "MCP credential URL must be an absolute HTTP(S) URL without user info"},
      {"credential page with blank",
       with(stdio_record(), [](auto& c) { c.credential_url = "https://example.test/a b"; }),
       "MCP credential URL must be an absolute HTTP(S) URL without user info"},
      {"credential page with backslash",
       with(stdio_record(), [](auto& c) { c.credential_url = "https://example.test\\a"; }),
       "MCP credential URL must be an absolute HTTP(S) URL without user info"},
      {"credential page with user",
       with(stdio_record(), [](auto& c) { c.credential_url = "https://me@example.test/"; }),
       "MCP credential URL must be an absolute HTTP(S) URL without user info"},
      {"credential page without scheme separator",
       with(stdio_record(), [](auto& c) { c.credential_url = "example.test/keys"; }),
       "MCP credential URL must be an absolute HTTP(S) URL without user info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) { EXPECT_THAT(c.config.validate(), IsError(Kind::Invalid, c.message)); }
    else TVL_EXPECT_OK(c.config.validate());
  }
}

TEST(Validate, SecretReferenceAlone) {
  TVL_EXPECT_OK(validate_secret_ref("mcp."));
  EXPECT_THAT(validate_secret_ref("mcp"), IsError(Kind::Invalid, "MCP secrets must reference a key named mcp.*"));
}

// The text the digest hashes is what Python's compact json.dumps writes for
// the same members, escapes and non-ASCII text included.
TEST(ConfirmationDigest, MatchesPythonCompactDump) {
  auto c = ServerConfig::stdio("py", "名称 \"q\" \\ /", "uvx", {"a\nb", "\x01\t", "ü€", ""});
  c.description = "ignored";
  c.credential_url = "https://example.test/keys";
  c.env_secret_refs = {{"B_TOKEN", "mcp.py.b"}, {"A_API_KEY", "mcp.py.a"}};
  c.enabled = true;
  c.plugin_slug = "demo-pack";
  TVL_ASSIGN_OR_FAIL(auto written, json::to_text(c));
  TVL_ASSIGN_OR_FAIL(auto digest, c.confirmation_digest());
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);

  const char* script =
      "import sys, json, hashlib\n"
      "obj = json.loads(sys.stdin.read())\n"
      "obj.pop('description', None); obj.pop('credential_url', None)\n"
      "text = json.dumps(obj, separators=(',', ':'), ensure_ascii=False)\n"
      "print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n";
  process::Command python("python3");
  python.search_path(true).arg("-c").arg(script);
  TVL_ASSIGN_OR_FAIL(auto out, process::run(python, written));
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_EQ(out.out, hex + "\n");
}

TEST(ConfirmationDigest, TextsOutsideItAndFlagsInside) {
  auto base = stdio_record();
  TVL_ASSIGN_OR_FAIL(auto d0, base.confirmation_digest());
  auto texts = base;
  texts.description = "other";
  texts.credential_url = "https://example.test/k";
  TVL_ASSIGN_OR_FAIL(auto d1, texts.confirmation_digest());
  EXPECT_EQ(d0, d1);
  auto enabled = base;
  enabled.enabled = true;
  TVL_ASSIGN_OR_FAIL(auto d2, enabled.confirmation_digest());
  EXPECT_NE(d0, d2);
  auto owned = base;
  owned.plugin_slug = "pack";
  TVL_ASSIGN_OR_FAIL(auto d3, owned.confirmation_digest());
  EXPECT_NE(d0, d3);
}

TEST(Json, WrittenFormLeavesOutAbsentTexts) {
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(stdio_record()));
  EXPECT_EQ(text,
            R"({"id":"demo","name":"Demo","transport":"stdio","command":"uvx","args":["demo-mcp==1.0.0"],"url":null,)"
            R"("env_secret_refs":{},"bearer_secret_ref":null,"enabled":false,"builtin":false})");
}

TEST(Json, ReadRules) {
  TVL_ASSIGN_OR_FAIL(auto minimal, json::from_text<ServerConfig>(R"({"id":"a","name":"A","transport":"stdio","command":null})"));
  EXPECT_TRUE(minimal.args.empty());
  EXPECT_FALSE(minimal.enabled);
  EXPECT_FALSE(minimal.command);
  TVL_ASSIGN_OR_FAIL(auto round, json::to_text(stdio_record()));
  TVL_ASSIGN_OR_FAIL(auto back, json::from_text<ServerConfig>(round));
  EXPECT_EQ(back, stdio_record());

  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"name":"A","transport":"stdio"})", "missing field `id`"},
      {R"({"id":"a","name":"A","transport":"Stdio"})", "unknown variant `Stdio`"},
      {R"({"id":"a","name":"A","transport":"stdio","extra":1})", "unknown field `extra`"},
      {R"({"id":"a","id":"b","name":"A","transport":"stdio"})", "duplicate field `id`"},
      {R"({"id":"a","name":"A","transport":"stdio","args":null})", "invalid type: null"},
      {R"({"id":"a","name":"A","transport":"stdio","enabled":null})", "invalid type: null"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_THAT(json::from_text<ServerConfig>(text), IsError(Kind::Json, testing::HasSubstr(message)));
  }
}

TEST(Comparisons, HttpEndpointAndConnection) {
  const auto endpoint = "https://example.test/api/v1/mcp";
  EXPECT_TRUE(http_record("HTTPS://EXAMPLE.test/api/v1/mcp/").matches_http_endpoint(endpoint));
  EXPECT_TRUE(http_record("https://example.test:443/api/v1/mcp").matches_http_endpoint(endpoint));
  EXPECT_FALSE(http_record("https://example.test/api/v1/mcp///").matches_http_endpoint(endpoint));
  EXPECT_FALSE(http_record("https://example.test/api/v1/mcp").matches_http_endpoint("https://EXAMPLE.test/api/v1/mcp"));
  EXPECT_FALSE(stdio_record().matches_http_endpoint(endpoint));

  auto a = stdio_record();
  auto b = a;
  b.description = "changed";
  EXPECT_TRUE(a.same_connection_config(b));
  b.credential_url = "https://example.test/";
  EXPECT_FALSE(a.same_connection_config(b));
}

TEST(Comparisons, SourceDownloadDirectory) {
  for (const auto& preset : mod_source_presets()) {
    SCOPED_TRACE(std::string(preset.id));
    auto row = preset.config();
    row.builtin = true;
    EXPECT_EQ(row.source_download_dir_env(), preset.download_dir_env);
  }
  auto modio = mod_source_presets()[0].config();
  EXPECT_FALSE(modio.source_download_dir_env()) << "not marked built-in";
  modio.builtin = true;
  auto more = modio;
  more.args.push_back("--verbose");
  EXPECT_FALSE(more.source_download_dir_env());
  auto other = modio;
  other.command = "npx";
  EXPECT_FALSE(other.source_download_dir_env());
}

}  // namespace
}  // namespace tvl::mcp::config
