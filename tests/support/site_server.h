#pragma once
// A fake of every mod site the providers talk to, on 127.0.0.1 over TLS:
// Modrinth, CurseForge, Thunderstore, the Nexus Mods REST and GraphQL APIs
// and the R7Q API (version 3). It answers from the recorded JSON fixtures
// under tests/fixtures/sites, shaped like the real APIs, and records every
// request so a test can check what was sent and what was not.
//
//   test::SiteServer sites;
//   auto options = test::site_options(sites, state);      // site_fixture.h
//   ... search ...
//   EXPECT_TRUE(sites.requests_to(test::SiteServer::kNexusApi).empty());
//   sites.route("/v2/graphql", HttpServer::text(200, R"({"errors":[1]})"));
//
// Every site has a host name of its own (the constants below); the client
// pins them all to this one server, whose certificate covers them. Paging
// is done here the way the sites do it: Thunderstore in pages of 20 with a
// "next" link, R7Q by page number and page size (filtered by gameId), so a
// test can ask for any window of the recorded listings. Nexus REST answers
// "/v1/games/<domain>/mods/<id>.json" from nexus/mods/<id>.json, 404 when
// there is none. Unrouted paths answer 404. Answers carry
// "Cache-Control: no-store", so repeated requests reach the server.
//
// What the resolvers, version lists and the dependency graph read, each
// from a fixture file named by the ids in the path (404 without one):
//   Modrinth     /v2/version/<id>            modrinth/versions/<id>.json
//                /v2/project/<id>/version    modrinth/projects/<id>.json (unfiltered)
//   Thunderstore /api/cyberstorm/listing/<c>/<ns>/<name>/[v/<ver>/]
//                                            thunderstore/packages/<c>-<ns>-<name>[-<ver>].json
//                /api/cyberstorm/package/<ns>/<name>/versions/?page=N
//                                            thunderstore/versions/<ns>-<name>.json in pages of 10
//   CurseForge   /v1/mods/<id>               curseforge/mods/<id>.json
//                /v1/mods/<id>/files[/<fid>] curseforge/files/<id>.json, paged by index and
//                                            pageSize with "pagination" (unfiltered)
//   Nexus Mods   /v1/games/<d>/mods/<id>/files.json                  nexus/files/<id>.json
//                /v1/games/<d>/mods/<id>/files/<f>/download_link.json
//                                            nexus/links/<f>.json, 403 without one (no premium)
//   R7Q          /api/v3/mods/<id>           r7q/mod-<id>.json in the envelope; success false
//                                            without one
//
// route() replaces a path's answer (any host) for one test; requests() and
// the handlers behave as in HttpServer (see http_server.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server.h"

namespace tvl::test {

class SiteServer {
 public:
  static constexpr std::string_view kModrinthApi = "api.modrinth.tvltest";
  static constexpr std::string_view kModrinthWeb = "modrinth.tvltest";
  static constexpr std::string_view kCurseforgeApi = "api.curseforge.tvltest";
  static constexpr std::string_view kThunderstore = "thunderstore.tvltest";
  static constexpr std::string_view kNexusApi = "api.nexusmods.tvltest";
  static constexpr std::string_view kNexusWeb = "www.nexusmods.tvltest";
  static constexpr std::string_view kR7q = "r7q.tvltest";
  static constexpr std::string_view kR7qFiles = "files.r7q.tvltest";

  SiteServer();
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>".
  std::string origin(std::string_view host) const;
  // Every host name above.
  static std::vector<std::string> hosts();
  std::filesystem::path ca_file() const;

  void route(std::string path, Handler handler);
  std::vector<RecordedRequest> requests() const;
  // The requests whose Host header names `host`.
  std::vector<RecordedRequest> requests_to(std::string_view host) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The text of a fixture file, by its path under tests/fixtures/sites.
  static std::string fixture(std::string_view relative);

  HttpServer& http() { return server_; }

 private:
  HttpServer server_;
};

// A request's query pairs, form-decoded ("+" is a space, %XX a byte), in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const RecordedRequest& request);
// The first value of a query key.
std::optional<std::string> query_param(const RecordedRequest& request, std::string_view key);
// The host of a request's Host header, without the port.
std::string request_host(const RecordedRequest& request);

}  // namespace tvl::test
