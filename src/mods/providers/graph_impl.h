#pragma once
// The Modrinth dependency-graph walk's own records and checks. Private to
// the providers.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/dependency_graph/dependency_graph.h"
#include "mods/sources/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::providers::dependency_graph {

// What the walk keeps of one version; shared read-only between the cache
// and the nodes.
struct VersionMetadata {
  std::string project_id;
  std::string version_id;
  std::optional<std::vector<ModDependency>> dependencies;
  bool compatible = false;

  // What keeping it costs the memory budget.
  std::uint64_t retained_bytes() const;
};

// What the walk keeps of one project's version list.
struct ProjectChoices {
  std::vector<std::string> candidates;  // at most five compatible ids, in list order
  bool sole_release = false;            // exactly one, and a release
};

// Both "game_versions" and "loaders" arrays of texts hold the request's
// value. Other "来源列表格式无效" for a missing array, "Modrinth 版本的兼容声明
// 无效" for an element that is no text.
Result<bool> graph_compatibility(const json::Value& version, const DependencyGraphRequest& request);

// One fetch of the walk: the token is looked at before it and after it, so
// a result obtained after cancellation is dropped.
template <typename Fetch>
auto cancellable(const runtime::CancellationToken& token, Fetch&& fetch) -> decltype(fetch()) {
  if (token.is_cancelled()) return fail(AppError::cancelled());
  auto out = fetch();
  if (token.is_cancelled()) return fail(AppError::cancelled());
  return out;
}

// Every 256th item of a finishing loop gives way to other threads once and
// looks at the token.
inline Result<void> checkpoint(const runtime::CancellationToken& token, std::size_t index) {
  if (index % 256 != 0) return {};
  std::this_thread::yield();
  if (token.is_cancelled()) return fail(AppError::cancelled());
  return {};
}

}  // namespace tvl::sources::providers::dependency_graph
