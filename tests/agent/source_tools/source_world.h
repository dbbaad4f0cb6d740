/*
 * Gives a mod-source tool everything it needs to run in a test, with site lookups and downloads
 * both ending at the fixture's own servers. SetUp() fills in the services and registers the tools.
 * A test then calls publish_file() to put a version on the fake site and its bytes on the file
 * server, resolved() to get a resolution id, and run() to call a tool by name. publish_file() must
 * come before the call that looks the version up.
 */
#pragma once
// The world of the mod-source tool tests: a data folder with a real
// database and mod library, the fake mod sites over TLS, one HTTP state
// shared by every call (as start-up makes it), the resolution registry, the
// six tools registered, and a loopback TLS file server that the resolved
// files point at, reached through the download network's resolver seam.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/source_tools/source_tools.h"
#include "engine_fixture.h"
#include "http_server.h"
#include "json_text.h"
#include "memory_secret_store.h"
#include "mods/http_cache/http_cache.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "site_fixture.h"
#include "site_server.h"

namespace tvl::agent::source_tools {

using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;
using test::json_of;

// This host must agree in three places: the file server's certificate, the resolver in SetUp() and
// the URLs that publish_file() writes.
inline constexpr std::string_view kCdn = "cdn.modrinth.tvltest";

// Gives the 64-byte digest as 128 lower-case hex digits; the width in {:02x} keeps leading zeros,
// so byte 0x0a becomes "0a".
inline std::string sha512_hex(std::string_view bytes) {
  unsigned char out[64];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha512(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

class SourceWorld : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    sources::http::cache::HttpLimits limits;
    limits.spacing = std::chrono::milliseconds(0);
    state = std::make_shared<sources::http::cache::HttpState>(env_, limits);
    // Made here and not with the fixture, because it needs engine().db(), which is used only after
    // the base SetUp() has run.
    settings.emplace(engine().db(), std::make_shared<test::MemorySecretStore>(), env_);
    resolutions = std::make_shared<sources::resolutions::Resolutions>(env_);
    services.client = test::site_options(sites, state);
    services.network.runtime = &env_.runtime();
    // Admits IPv4 loopback and nothing else: 0x7f000001 >> 24 is 127, while for an IPv6 address,
    // even ::1, get_if gives null and the answer is no.
    services.network.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      return v4 && (v4->value >> 24) == 127;
    };
    services.network.system_resolver = [](const std::string& host,
                                          std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      if (host == kCdn) return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f000001})};
      return std::unexpected(AppError::download_dns("no such host"));
    };
    services.network.test_ca_file = files.ca_file();
    TVL_ASSERT_OK(register_tools(registry, *settings, resolutions, services));
    TVL_ASSERT_OK(test::rows::insert_conversation(engine().db(), {.id = "conv_1"}));
    TVL_ASSERT_OK(test::rows::insert_conversation(engine().db(), {.id = "conv_2"}));
  }

  tools::SharedTool tool(std::string_view name) {
    auto t = registry.get(name);
    EXPECT_TRUE(t.has_value());
    return t ? *t : nullptr;
  }
  tools::ToolContext context(ResolutionScope scope = ResolutionScope::conversation("conv_1")) const {
    return tools::ToolContext{std::move(scope), engine(), cancel, progress};
  }
  // Takes a tool through both steps with the same scope and arguments; if prepare() fails, its
  // error is returned and execute() is not reached.
  Result<json::Value> run(std::string_view name, const json::Value& args,
                          ResolutionScope scope = ResolutionScope::conversation("conv_1")) {
    auto t = tool(name);
    auto prepared = TVL_TRY(t->prepare(context(scope), args));
    return t->execute(context(scope), args, std::move(prepared));
  }

  // A Modrinth version `version` whose one file, `bytes` long, is served by
  // the file server at "/files/<name>".
  void publish_file(std::string_view version, std::string_view name, const std::string& bytes) {
    files.route(fmt::format("/files/{}", name), test::HttpServer::text(200, bytes));
    // Digest and size come from the same bytes that the route serves, so they match the download.
    // The version and name go in unescaped and must be plain text.
    const std::string body = fmt::format(
        R"({{"id":"{}","project_id":"DlProj01","name":"Download Test","version_number":"1.0.0","game_versions":["1.20.1"],)"
        R"("loaders":["fabric"],"files":[{{"hashes":{{"sha512":"{}"}},"url":"{}","filename":"{}","primary":true,"size":{}}}]}})",
        version, sha512_hex(bytes), files.url_for(kCdn, fmt::format("/files/{}", name)), name, bytes.size());
    // no-store asks the shared HTTP state not to keep the reply, so publishing a version again
    // takes effect at the next lookup.
    sites.route(fmt::format("/v2/version/{}", version),
                test::HttpServer::text(200, body, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
  }
  // resolve_mod of that version from `scope`; its resolution id.
  std::string resolved(std::string_view version, ResolutionScope scope = ResolutionScope::conversation("conv_1")) {
    auto out = run("resolve_mod", json_of(fmt::format(R"({{"source_id":"modrinth","version_id":"{}"}})", version)),
                   std::move(scope));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().debug());
    if (!out) return "";
    const auto* download = out->find("download");
    EXPECT_TRUE(download && download->is_object());
    return download && download->is_object() ? download->find("resolution_id")->as_string() : "";
  }

  std::shared_ptr<sources::http::cache::HttpState> state;
  std::optional<settings::Settings> settings;
  std::shared_ptr<sources::resolutions::Resolutions> resolutions;
  Services services;
  tools::ToolRegistry registry;
  runtime::CancellationToken cancel;
  tools::ProgressFn progress;
  test::SiteServer sites;
  test::HttpServer files{test::HttpServer::Options{.tls = true, .tls_names = {std::string(kCdn)}}};
};

}  // namespace tvl::agent::source_tools
