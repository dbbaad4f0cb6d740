#pragma once
// tvl::manager_catalog::CatalogClient — the one component that talks to the
// maker's plugin catalog: HTTPS GETs of the games listing and of the two
// files of a release, each body bounded while it streams, nothing followed,
// nothing retried, nothing cached.
//
// Every status but 200 is refused (404 and 410 mean withdrawn); a declared
// or streamed body past its request's limit stops the transfer, so no more
// than the limit is ever held; a body must be UTF-8. Certificate and host
// name verification are always on; the options only choose the origin and,
// in tests, the trusted roots.
//
// The calls block their thread for the transfer (run them on the blocking
// pool). A client holds no state between calls and may be shared. A client
// made with a stop token (the start-up update's: the process's exit) ends
// every transfer in flight when it is cancelled, and each later call at
// once, with `AppError::cancelled()`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_catalog/catalog.h"

namespace tvl::manager_catalog {

// Where the catalog lives. Production uses the defaults: the built-in
// origin and the system's trusted roots.
struct CatalogOptions {
  std::string origin{default_catalog_origin()};
  // TEST ONLY: the trusted roots of a loopback TLS server.
  std::filesystem::path test_ca_file;
};

inline constexpr std::uint64_t kListingLimit = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kManifestLimit = 256ull * 1024;
inline constexpr std::uint64_t kSkillLimit = 128ull * 1024;

inline constexpr std::string_view kGamesPath = "/api/v1/manager-plugins/games";

// The games list handed to the user interface and the agent.
struct CatalogSearch {
  std::vector<CatalogGame> games;
  std::uint64_t totalGames = 0;
  std::uint64_t skippedEntries = 0;
};
void json_write(json::Writer& w, const CatalogSearch& search);

// The two texts of one release, unparsed.
struct ReleaseFiles {
  std::string adapterJson;
  std::string skillMarkdown;
};

class CatalogClient {
 public:
  explicit CatalogClient(CatalogOptions options = {}, runtime::CancellationToken stop = {});

  const CatalogOptions& options() const { return options_; }
  bool stopped() const { return stop_.is_cancelled(); }
  // The catalog's public page, shown as a preview's source.
  std::string source_page() const;

  // One GET of the origin followed by `path`, its body as text.
  Result<std::string> get(std::string_view path, std::string_view accept, std::uint64_t limit) const;
  Result<CatalogSnapshot> snapshot() const;
  Result<CatalogSearch> games() const;
  // The games matching `query` (trimmed, lower-cased); the counts are the
  // listing's whatever the query kept.
  Result<CatalogSearch> search(std::string_view query) const;
  // "adapter.json" and "SKILL.md" of a release, both requests in flight at
  // once; the first failure wins and abandons the other.
  Result<ReleaseFiles> release_files(std::string_view release_id) const;

 private:
  CatalogOptions options_;
  runtime::CancellationToken stop_;
  http::Client http_;
};

}  // namespace tvl::manager_catalog
