#pragma once
// The providers' client options for a SiteServer: every site origin points
// at the fake sites, pinned to 127.0.0.1 and trusted by the server's own
// certificate. Header-only, so that only tests that link the providers pull
// them in.
//
//   test::SiteServer sites;
//   auto state = std::make_shared<cache::HttpState>(env, limits);
//   auto list = TVL_MUST(providers::builtins(test::site_options(sites, state), {}, {}, {}));

#include <memory>
#include <string>

#include "mods/providers/builtins.h"
#include "mods/providers/provider.h"
#include "site_server.h"

namespace tvl::test {

inline sources::providers::SiteOrigins site_origins(const SiteServer& server) {
  sources::providers::SiteOrigins o;
  o.modrinth_api = server.origin(SiteServer::kModrinthApi);
  o.modrinth_web = server.origin(SiteServer::kModrinthWeb);
  o.curseforge_api = server.origin(SiteServer::kCurseforgeApi);
  o.thunderstore_api = server.origin(SiteServer::kThunderstore);
  o.thunderstore_web = server.origin(SiteServer::kThunderstore);
  o.nexus_api = server.origin(SiteServer::kNexusApi);
  o.nexus_graphql = server.origin(SiteServer::kNexusApi);
  o.nexus_web = server.origin(SiteServer::kNexusWeb);
  o.r7q_site = server.origin(SiteServer::kR7q);
  o.r7q_download_host = std::string(SiteServer::kR7qFiles);
  return o;
}

inline sources::providers::ClientOptions site_options(const SiteServer& server,
                                                      std::shared_ptr<sources::http::cache::HttpState> state) {
  sources::providers::ClientOptions options;
  options.state = std::move(state);
  options.sites = site_origins(server);
  for (const auto& host : SiteServer::hosts())
    options.pins.push_back(http::AddressPin{host, server.port(), {"127.0.0.1"}});
  options.test_ca_file = server.ca_file();
  return options;
}

}  // namespace tvl::test
