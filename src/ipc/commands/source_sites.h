#pragma once
// tvl::commands — how the mod source, download and dependency commands reach
// the mod sites.
//
// The sites' client is built per call from the one process-wide HTTP state
// of the sites (the managed `sources::http::cache::HttpState`, made once at
// start-up; a process without it answers "无法创建来源客户端") and the
// model client's memory reading for the dependency graph's budget. Where the
// sites are is the build's configuration, unless a test driver registered
// `SourceSites` as managed state (tolvane-headless does so from its test
// overrides; the window never does).

#include <filesystem>
#include <vector>

#include "ipc/commands/commands.h"
#include "mods/providers/sites.h"
#include "platform/http/http.h"

namespace tvl::commands {

// TEST ONLY: the sites of a stand-in server, its host pins and its roots.
struct SourceSites {
  sources::providers::SiteOrigins sites;
  std::vector<http::AddressPin> pins;
  std::filesystem::path test_ca_file;
};

// The client options of one call.
sources::providers::ClientOptions source_client(const Call& call);

}  // namespace tvl::commands
