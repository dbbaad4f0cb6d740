#pragma once
// tvl::sources::ModSource — the one interface every mod site is reached
// through. The registry, the search across sources, the IPC commands and the
// agent's tools hold sources only as `std::shared_ptr<const ModSource>`.
//
// A source is immutable once built; any number of calls may run on one
// instance at once, from any thread. The operations block their thread for
// the network (run them on the blocking pool) and watch the caller's token:
// a cancelled call ends with AppError::cancelled() and drops its requests.
// A source reports what it cannot do (manual download, unsupported, needs
// configuration, limited) in the status of its answer; an error is for
// malformed requests, malformed or contradictory site answers and failed
// requests.

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "mods/sources/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::providers::dependency_graph {
struct DependencyGraphRequest;
struct DependencyGraph;
}  // namespace tvl::sources::providers::dependency_graph

namespace tvl::sources {

class ModSource {
 public:
  virtual ~ModSource() = default;

  // Stable identifier ("modrinth", "thunderstore", "curseforge", "nexus",
  // "r7q"), compared byte for byte.
  virtual std::string_view id() const = 0;
  // As configured right now (key present, missing or malformed); sends
  // nothing.
  virtual SourceStatus status() const = 0;
  virtual Result<SearchResult> search(const SearchQuery& query, const runtime::CancellationToken& token) const = 0;
  virtual Result<ResolveResult> resolve(const ResolveRequest& request,
                                        const runtime::CancellationToken& token) const = 0;
  virtual Result<VersionListResult> list_versions(const VersionListRequest& request,
                                                  const runtime::CancellationToken& token) const = 0;
  // The dependency graph of one version (records in
  // mods/dependency_graph/dependency_graph.h, which callers and
  // implementations include). Only Modrinth has one; every other source
  // fails with Unsupported "此来源不支持依赖图".
  virtual Result<providers::dependency_graph::DependencyGraph> dependency_graph(
      const providers::dependency_graph::DependencyGraphRequest& request,
      const runtime::CancellationToken& token) const = 0;
};

using SourceHandle = std::shared_ptr<const ModSource>;

}  // namespace tvl::sources
