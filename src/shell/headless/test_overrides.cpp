#include "shell/headless/test_overrides.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/model_catalog/model_catalog.h"
#include "files/transaction/rollback_reads.h"
#include "files/trash/trash.h"
#include "ipc/commands/source_sites.h"
#include "mods/download_dns/download_dns.h"
#include "mods/mod_library/crash_points.h"
#include "mods/web_search/search.h"
#include "platform/http/http.h"
#include "publishing/plugin_publish/preview.h"

namespace tvl::test_overrides {
namespace {

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto at = std::min(text.find(by, from), text.size());
    if (at > from) out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

// The sites of a stand-in server, when the test overrides name one.
std::shared_ptr<commands::SourceSites> test_sites() {
  const char* origins = std::getenv("TVL_TEST_SITE_ORIGINS");
  if (!origins) return nullptr;
  auto sites = std::make_shared<commands::SourceSites>();
  const auto given = nlohmann::json::parse(origins, nullptr, false);
  auto set = [&given](const char* key, std::string& field) {
    if (given.is_object() && given.contains(key) && given[key].is_string()) field = given[key].get<std::string>();
  };
  auto& o = sites->sites;
  set("modrinth_api", o.modrinth_api);
  set("modrinth_web", o.modrinth_web);
  set("curseforge_api", o.curseforge_api);
  set("thunderstore_api", o.thunderstore_api);
  set("thunderstore_web", o.thunderstore_web);
  set("nexus_api", o.nexus_api);
  set("nexus_graphql", o.nexus_graphql);
  set("nexus_web", o.nexus_web);
  set("r7q_site", o.r7q_site);
  set("r7q_download_host", o.r7q_download_host);
  if (const char* pins = std::getenv("TVL_TEST_SITE_PINS"))
    for (const auto& pin : split(pins, ',')) {
      const auto eq = pin.find('=');
      const auto colon = pin.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) continue;
      const long port = std::strtol(pin.c_str() + colon + 1, nullptr, 10);
      if (port <= 0 || port > 65535) continue;
      sites->pins.push_back(http::AddressPin{pin.substr(0, eq), static_cast<std::uint16_t>(port),
                                                  {pin.substr(eq + 1, colon - eq - 1)}});
    }
  if (const char* ca = std::getenv("TVL_TEST_SITE_CA_FILE")) sites->test_ca_file = ca;
  return sites;
}

// The downloads' network for a stand-in server on 127.0.0.1.
std::optional<sources::http::download_dns::Network> test_download_network(runtime::Runtime& runtime) {
  const char* hosts = std::getenv("TVL_TEST_DOWNLOAD_HOSTS");
  if (!hosts) return std::nullopt;
  auto network = sources::http::download_dns::Network::system(runtime);
  network.admit = [](const url::IpAddress& a) {
    const auto* v4 = std::get_if<url::Ipv4Address>(&a);
    return v4 && (v4->value >> 24) == 127;
  };
  network.system_resolver = [names = split(hosts, ',')](const std::string& host, std::uint16_t)
      -> Result<std::vector<url::IpAddress>> {
    for (const auto& name : names)
      if (sources::http::download_dns::same_name(name, host))
        return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f000001})};
    // fault: never shown: the lookup tells any failure of its resolver as a host it could not resolve
    return std::unexpected(AppError::other("no such host"));
  };
  if (const char* ca = std::getenv("TVL_TEST_SITE_CA_FILE")) network.test_ca_file = ca;
  return network;
}

// The undo walk's stop for a test (TVL_TEST_UNDO_STOP_IN), kept for the
// process's life. The engine's test seam is private to it; these two test
// programs are its only other users.
// With `exact`, the step of that very path (a file moved into the trash has
// a folder of its own there, so no second step comes in it).
void stop_undo_in(const char* folder, bool exact = false) {
  static std::optional<transaction::detail::UndoStepProbe> probe;
  probe.emplace([folder = std::filesystem::path(folder), exact, seen = 0](const std::filesystem::path& placed) mutable {
    if (exact ? placed == folder && ++seen == 1 : placed.parent_path() == folder && ++seen == 2) ::raise(SIGSTOP);
  });
}

// The purge's stop for a test (TVL_TEST_PURGE_STOP_AFTER, "set_aside:N"
// or "deleted:N"), kept for the process's life.
void stop_purge_after(const std::string& when) {
  const auto colon = when.find(':');
  if (colon == std::string::npos) return;
  const std::string stage = when.substr(0, colon);
  const long after = std::strtol(when.c_str() + colon + 1, nullptr, 10);
  if (after <= 0 || (stage != "set_aside" && stage != "deleted")) return;
  const auto step = stage == "set_aside" ? trash::PurgeStep::SetAside : trash::PurgeStep::Deleted;
  static std::optional<trash::PurgeStepProbe> probe;
  probe.emplace([step, after, seen = 0L](trash::PurgeStep reached, const std::string&) mutable {
    if (reached == step && ++seen == after) ::raise(SIGSTOP);
  });
}

// The library filing's stop for a test (TVL_TEST_FILING_STOP_AT, a crash
// point's name): the first filing to reach it stops the process. At the
// start-up filing's hash ("while_hashing") it then holds that filing there
// until the quit has begun (the runtime's shutdown), so that the quit
// always finds it mid-hash.
std::string& filing_stop_point() {
  static std::string point;
  return point;
}

const runtime::CancellationToken*& filing_hold_until() {
  static const runtime::CancellationToken* token = nullptr;
  return token;
}

void stop_filing_at(const char* point, const runtime::CancellationToken& quit) {
  filing_stop_point() = point;
  filing_hold_until() = &quit;
  mod_library::crash_points::set_process_hook([](std::string_view reached) {
    static std::atomic<bool> stopped{false};
    if (reached != filing_stop_point() || stopped.exchange(true)) return;
    ::raise(SIGSTOP);
    if (reached == mod_library::crash_points::kWhileHashing)
      while (!filing_hold_until()->wait_for(std::chrono::milliseconds(1000))) {
      }
  });
}

}  // namespace

void apply(commands::StateRegistry& states, app::Options& options, runtime::Runtime& runtime) {
  if (const char* catalog = std::getenv("TVL_TEST_MODEL_CATALOG_URL")) {
    auto endpoints = std::make_shared<agent::model_catalog::Endpoints>();
    endpoints->model_catalog_url = catalog;
    states.manage(std::move(endpoints));
  }
  if (auto sites = test_sites()) states.manage(std::move(sites));
  if (const char* search_runtime = std::getenv("TVL_TEST_SEARCH_RUNTIME_DIR"))
    states.manage<sources::web_search::BrowserRuntime>(
        std::make_shared<sources::web_search::RuntimeRoot>(search_runtime));
  if (const char* endpoint = std::getenv("TVL_TEST_MAKER_MCP_ENDPOINT"))
    states.manage(std::make_shared<plugin_publish::MakerSite>(plugin_publish::MakerSite{endpoint}));
  if (const char* origin = std::getenv("TVL_TEST_PLUGIN_CATALOG")) {
    options.catalog_origin = std::string(origin);
    if (const char* ca = std::getenv("TVL_TEST_PLUGIN_CATALOG_CA")) options.catalog_test_ca_file = ca;
  }
  options.download_network = test_download_network(runtime);
  if (const char* folder = std::getenv("TVL_TEST_UNDO_STOP_IN")) stop_undo_in(folder);
  if (const char* path = std::getenv("TVL_TEST_UNDO_STOP_AT")) stop_undo_in(path, true);
  if (const char* count = std::getenv("TVL_TEST_PURGE_STOP_AFTER")) stop_purge_after(count);
  if (const char* point = std::getenv("TVL_TEST_FILING_STOP_AT")) stop_filing_at(point, runtime.shutdown_token());
}

std::filesystem::path resource_directory(std::filesystem::path built_in) {
  if (const char* dir = std::getenv("TVL_TEST_RESOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return built_in;
}

}  // namespace tvl::test_overrides
