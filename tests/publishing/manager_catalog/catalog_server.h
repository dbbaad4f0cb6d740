#pragma once
// A loopback HTTPS catalog (test::HttpServer with TLS) whose listing and
// release files the test sets, serving one game; the releases it adds are
// of the slug "demo-game" with a valid package of that slug. Counts its
// requests.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../plugin_workflow/workflow_world.h"
#include "catalog_fixture.h"
#include "http_server.h"
#include "publishing/manager_catalog/client.h"

namespace tvl::test {

class Catalog {
 public:
  static constexpr std::string_view kSlug = "demo-game";

  Catalog() {
    server_.fallback([this](test::HttpExchange& ex) {
      std::lock_guard lock(mu_);
      auto it = bodies_.find(ex.request().path);
      if (it == bodies_.end()) {
        ex.reply(404, "");
      } else {
        ex.reply(200, it->second);
      }
    });
  }
  void set(std::string path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[std::move(path)] = std::move(body);
  }
  // One release of kSlug: its catalog entry and its two files.
  void release(std::string_view plugin_id, std::string_view release_id, std::string_view version,
               std::string skill = package_skill(kSlug)) {
    entries_.push_back(entry(plugin_id, release_id, version));
    set(std::string(file_path(release_id, "adapter.json")), package_manifest(std::string(kSlug), std::string(version)));
    set(std::string(file_path(release_id, "SKILL.md")), std::move(skill));
    set(std::string(manager_catalog::kGamesPath), catalog_listing({catalog_game("1", entries_, "Demo Game", "")}));
  }
  static json::Value entry(std::string_view plugin_id, std::string_view release_id, std::string_view version) {
    json::Value p = catalog_plugin(plugin_id, release_id, kSlug, version);
    p.set("name", std::string(kSlug) + " adapter");
    return p;
  }
  static std::string file_path(std::string_view release_id, std::string_view file) {
    return "/api/v1/manager-plugins/releases/" + std::string(release_id) + "/" + std::string(file);
  }
  manager_catalog::CatalogOptions options() const { return {server_.url(""), server_.ca_file()}; }
  std::size_t requests() const { return server_.request_count(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<json::Value> entries_;
  HttpServer server_{HttpServer::Options{.tls = true}};
};

}  // namespace tvl::test
