#pragma once
// tvl::sources::Sources — the ordered set of mod sources of one command or
// tool call, the look-up by id, and the one place a request reaches several
// sites: the search across sources merges every selected source's answer,
// and a failing, unconfigured or unknown source becomes one status entry
// instead of failing the whole search.
//
// A set is built afresh for each call (from the built-in providers and the
// current keys) and never changed afterwards. Ids are compared byte for byte.
//
// Threads: any. `search` runs the selected sources' searches at the same time
// on the runtime's blocking pool (the sources block their thread for the
// network) and waits for all of them, keeping the answers in selection
// order. The caller's token is watched the whole time: once it fires, the
// call ends at once with AppError::cancelled(), the per-source searches are
// cancelled through a child token and whatever they found is dropped. No
// locks of its own.

#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/sources/records.h"
#include "mods/sources/source.h"
#include "platform/runtime/cancellation.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::sources {

class Sources {
 public:
  // `runtime` runs the concurrent per-source searches and must outlive every
  // call.
  Sources(std::vector<SourceHandle> sources, runtime::Runtime& runtime);

  const std::vector<SourceHandle>& all() const { return sources_; }

  // The first source whose id equals `id`; Unsupported "未知 Mod 来源".
  Result<SourceHandle> provider(std::string_view id) const;

  // Every selected source's hits and statuses, in list order; a source that
  // fails is reported "unavailable", a requested id that names no source
  // "unsupported". Fails only for a limit outside 1..100 (Invalid "搜索分页大小
  // 必须为 1..100", before any source is asked) and for cancellation.
  Result<SearchResult> search(const SearchQuery& query, const runtime::CancellationToken& token) const;

  // The named source's page of versions. Invalid "版本列表分页大小必须为 1..50",
  // Invalid "游戏版本或加载器筛选格式无效", Unsupported "未知 Mod 来源", checked in
  // this order before anything is sent; then the source's answer or error.
  Result<VersionListResult> list_versions(const VersionListRequest& request,
                                          const runtime::CancellationToken& token) const;

  // The named source's resolve answer, unchanged; Unsupported "未知 Mod 来源".
  // (The file it resolves is published through resolutions::Resolutions;
  // the dependency graph's entry is dependency_graph::modrinth_dependency_graph.)
  Result<ResolveResult> resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const;

 private:
  std::vector<SourceHandle> sources_;
  runtime::Runtime* runtime_;
};

}  // namespace tvl::sources
