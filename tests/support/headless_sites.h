#pragma once
// The test overrides that point tolvane-headless at a SiteServer: the sites'
// origins, their hosts pinned to 127.0.0.1 and trusted by the server's own
// certificate, and downloads from `download_hosts` resolved to 127.0.0.1.
//
//   test::SiteServer sites;
//   test::HeadlessClient::Options options;
//   options.env = test::headless_site_env(sites, {"modrinth.tvltest"});
//   driver.start(options);

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "headless_client.h"
#include "site_server.h"

namespace tvl::test {

inline std::vector<std::pair<std::string, std::string>> headless_site_env(
    const SiteServer& server, const std::vector<std::string>& download_hosts = {}) {
  const auto origin = [&server](std::string_view host) { return json_quote(server.origin(host)); };
  const std::string origins = fmt::format(
      R"({{"modrinth_api":{},"modrinth_web":{},"curseforge_api":{},"thunderstore_api":{},"thunderstore_web":{},)"
      R"("nexus_api":{},"nexus_graphql":{},"nexus_web":{},"r7q_site":{},"r7q_download_host":{}}})",
      origin(SiteServer::kModrinthApi), origin(SiteServer::kModrinthWeb), origin(SiteServer::kCurseforgeApi),
      origin(SiteServer::kThunderstore), origin(SiteServer::kThunderstore), origin(SiteServer::kNexusApi),
      origin(SiteServer::kNexusApi), origin(SiteServer::kNexusWeb), origin(SiteServer::kR7q),
      json_quote(SiteServer::kR7qFiles));
  std::string pins;
  for (const auto& host : SiteServer::hosts())
    pins += fmt::format("{}{}=127.0.0.1:{}", pins.empty() ? "" : ",", host, server.port());
  std::string downloads;
  for (const auto& host : download_hosts) downloads += (downloads.empty() ? "" : ",") + host;
  std::vector<std::pair<std::string, std::string>> env = {
      {"TVL_TEST_SITE_ORIGINS", origins},
      {"TVL_TEST_SITE_PINS", pins},
      {"TVL_TEST_SITE_CA_FILE", server.ca_file().string()},
  };
  if (!downloads.empty()) env.emplace_back("TVL_TEST_DOWNLOAD_HOSTS", downloads);
  return env;
}

}  // namespace tvl::test
