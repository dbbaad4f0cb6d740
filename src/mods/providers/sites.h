#pragma once
// tvl::sources::providers sites — where the mod sites are, and what the
// providers' shared client is built from. The origins are deployment
// settings (this folder's CMakeLists.txt); tests point them at a server on
// 127.0.0.1. Plain values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace tvl::sources::http::cache {
class HttpState;
}

namespace tvl::sources::providers {

// Where the sites are: scheme and host (and port) of each API and website,
// without a trailing "/".
struct SiteOrigins {
  std::string modrinth_api;
  std::string modrinth_web;
  std::string curseforge_api;
  std::string thunderstore_api;
  std::string thunderstore_web;
  std::string nexus_api;
  std::string nexus_graphql;
  std::string nexus_web;
  std::string r7q_site;           // the API root is this + "/api/v3"
  std::string r7q_download_host;  // compared byte for byte with a URL's host

  // The origins this build was configured with.
  static SiteOrigins configured();
  std::string r7q_api() const { return r7q_site + "/api/v3"; }
};

// The bytes this process may still use, or none when unknown. The
// dependency graph's budget is 1/32 of it (32 MiB when none).
using MemoryProbe = std::function<std::optional<std::uint64_t>()>;

// What `builtins` builds its client from.
struct ClientOptions {
  // The process's shared cache and limits; required. The one process-wide
  // state is owned by the start-up component of the source commands (the
  // IPC command layer's), built over the Env; tests make their own.
  std::shared_ptr<http::cache::HttpState> state;
  SiteOrigins sites = SiteOrigins::configured();
  // Seam: the command layer fills this with the model client's memory
  // reading (agent::sse::available_memory, a layer above this one) when it
  // builds the sources; left empty, the budget is the fixed 32 MiB.
  MemoryProbe available_memory;
  // TEST ONLY: site hosts pinned to a server on 127.0.0.1 and the roots it
  // is trusted by.
  std::vector<tvl::http::AddressPin> pins;
  std::filesystem::path test_ca_file;
};

}  // namespace tvl::sources::providers
