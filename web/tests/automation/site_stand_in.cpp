// The mod-site stand-in of the browser tests (test::SiteServer, TLS on
// 127.0.0.1, answering from tests/fixtures/sites) as a process of its own,
// for tests written in Node. Its first line on standard output is a JSON
// object: "env", the test overrides that point tolvane-automation at it
// (test::headless_site_env, with the arguments as the hosts whose downloads
// resolve to 127.0.0.1), and "origins", host name -> origin. Then each line
// on standard input is one JSON request, answered by one line:
//
//   {"route":"/v2/version/X","text":"...","contentType":"application/json"}
//   {"route":"/files/a.zip","file":"/tmp/a.zip","pieces":20,"gapMs":150}
//       answers "ok": the path now serves that text, or that file's bytes
//       (in `pieces` writes `gapMs` apart, so a download takes a while)
//   {"requests":"modrinth.tvltest"}
//       answers the JSON array of the paths requested of that host
//
// It ends when standard input closes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_sites.h"
#include "site_server.h"
#include "test_support.h"

namespace {

using tvl::test::HttpServer;
using tvl::test::SiteServer;

// A file's bytes, whole or in timed pieces, with its length announced.
tvl::test::Handler file_handler(std::string body, std::string type, std::size_t pieces, int gap_ms) {
  if (pieces <= 1) return HttpServer::text(200, std::move(body), {{"Content-Type", type}});
  const std::size_t step = (body.size() + pieces - 1) / pieces;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < body.size(); at += step) parts.push_back(body.substr(at, step));
  return [parts = std::move(parts), size = body.size(), type = std::move(type), gap_ms](tvl::test::HttpExchange& ex) {
    if (!ex.head(200, {{"Content-Type", type}}, tvl::test::Framing::ContentLength, size)) return;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0 && !ex.pause(std::chrono::milliseconds(gap_ms))) return;
      if (!ex.write(parts[i])) return;
    }
  };
}

std::string answer(SiteServer& sites, const nlohmann::json& request) {
  if (!request.is_object()) return "error: not an object";
  if (request.contains("route")) {
    const auto path = request.value("route", std::string());
    const auto type = request.value("contentType", std::string("application/octet-stream"));
    if (request.contains("text")) {
      sites.route(path, HttpServer::text(200, request.value("text", std::string()), {{"Content-Type", type}}));
      return "ok";
    }
    const auto file = request.value("file", std::string());
    if (file.empty()) return "error: a route needs a text or a file";
    sites.route(path, file_handler(tvl::test::read_file(file), type, request.value("pieces", std::size_t{1}),
                                   request.value("gapMs", 0)));
    return "ok";
  }
  if (request.contains("requests")) {
    const auto host = request.value("requests", std::string());
    auto paths = nlohmann::json::array();
    for (const auto& r : sites.requests_to(host)) paths.push_back(r.path);
    return paths.dump();
  }
  return "error: unknown request";
}

}  // namespace

int main(int argc, char** argv) {
  SiteServer sites;
  std::vector<std::string> download_hosts(argv + 1, argv + argc);
  nlohmann::json first;
  for (const auto& [name, value] : tvl::test::headless_site_env(sites, download_hosts)) first["env"][name] = value;
  for (const auto& host : SiteServer::hosts()) first["origins"][host] = sites.origin(host);
  std::cout << first.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << answer(sites, nlohmann::json::parse(line, nullptr, false)) << std::endl;
  }
  return 0;
}
