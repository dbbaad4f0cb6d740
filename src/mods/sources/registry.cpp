// The source registry and the search across sources.
#include "mods/sources/registry.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/runtime/runtime.h"

namespace tvl::sources {
namespace {

constexpr std::string_view kSourceFailed = "源请求失败；请检查网络、密钥权限或稍后重试";

// An empty id list means no restriction. Otherwise the id must match exactly, including case.
bool requested(const SearchQuery& query, std::string_view id) {
  return query.source_ids.empty() ||
         std::find(query.source_ids.begin(), query.source_ids.end(), id) != query.source_ids.end();
}

}  // namespace

Sources::Sources(std::vector<SourceHandle> sources, runtime::Runtime& runtime)
    : sources_(std::move(sources)), runtime_(&runtime) {}

Result<SourceHandle> Sources::provider(std::string_view id) const {
  // The handle is returned as a shared_ptr copy, so the source stays alive for the caller even if
  // this set is destroyed first.
  for (const auto& s : sources_)
    if (s->id() == id) return s;
  return fail(AppError::unsupported("未知 Mod 来源").keyed("source.unknown", {{"source", std::string(id)}}));
}

Result<SearchResult> Sources::search(const SearchQuery& query, const runtime::CancellationToken& token) const {
  if (query.limit < 1 || query.limit > 100)
    return fail(AppError::invalid("搜索分页大小必须为 1..100").keyed("source.search_limit", {}));
  if (token.is_cancelled()) return fail(AppError::cancelled());

  // Each source at most once, in list order, whatever order the ids came in.
  std::vector<SourceHandle> selected;
  for (const auto& s : sources_) {
    // Duplicates are judged by id, not by object, and the first in the list wins. With sources
    // modrinth, nexus, modrinth and requested ids nexus, modrinth, the selection is modrinth,
    // nexus.
    const bool seen = std::any_of(selected.begin(), selected.end(), [&](const SourceHandle& o) { return o->id() == s->id(); });
    if (!seen && requested(query, s->id())) selected.push_back(s);
  }

  // The searches own what they use, so that a cancelled call can return
  // while they are still winding down.
  auto shared_query = std::make_shared<const SearchQuery>(query);
  const runtime::CancellationToken searches = token.child();
  std::vector<runtime::Task<SearchResult>> tasks;
  tasks.reserve(selected.size());
  // Every task is started before the first one is waited for; waiting inside this loop would make
  // the sources run one after another. The lambda captures by value because a task may outlive
  // this call's locals.
  for (const auto& s : selected)
    tasks.push_back(runtime_->spawn_blocking(
        [s, shared_query, searches]() -> Result<SearchResult> { return s->search(*shared_query, searches); }));

  std::vector<Result<SearchResult>> answers;
  answers.reserve(tasks.size());
  // Waiting follows the order of selection, so answers[i] belongs to selected[i], which the merge
  // below relies on. A slow first source delays the collecting but not the work of the others.
  for (auto& t : tasks) {
    auto answer = t.get(token);
    // Tested after each wait, whatever the wait returned, so a cancelled call hands back no
    // partial result. Cancelling the child token tells the searches still running to stop.
    if (token.is_cancelled()) {
      searches.cancel();
      return fail(AppError::cancelled());
    }
    answers.push_back(std::move(answer));
  }

  SearchResult out;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    auto& answer = answers[i];
    // One failed source costs only its own hits: it leaves an Unavailable entry and the loop goes
    // on with the next answer.
    if (!answer) {
      // The failure's own text (a site's or a parser's) is never passed on.
      out.sources.push_back(SourceStatus::make(selected[i]->id(), SourceState::Unavailable, kSourceFailed));
      continue;
    }
    for (auto& m : answer->mods) out.mods.push_back(std::move(m));
    for (auto& st : answer->sources) out.sources.push_back(std::move(st));
  }
  // Compared with the full source list rather than the selection, and appended after the statuses
  // of the sources that ran. If no requested id is known, no task was started and the search still
  // succeeds, with no mods and one Unsupported entry per id given.
  for (const auto& id : query.source_ids) {
    const bool known = std::any_of(sources_.begin(), sources_.end(), [&](const SourceHandle& s) { return s->id() == id; });
    if (!known) out.sources.push_back(SourceStatus::make(id, SourceState::Unsupported, "未知来源"));
  }
  return out;
}

Result<VersionListResult> Sources::list_versions(const VersionListRequest& request,
                                                 const runtime::CancellationToken& token) const {
  if (request.limit < 1 || request.limit > 50)
    return fail(AppError::invalid("版本列表分页大小必须为 1..50").keyed("source.version_limit", {}));
  // An absent filter is fine, but one that is present and empty is refused, because the validator
  // demands at least one byte.
  if ((request.game_version && !valid_version_filter(*request.game_version)) ||
      (request.loader && !valid_version_filter(*request.loader)))
    return fail(AppError::invalid("游戏版本或加载器筛选格式无效").keyed("source.filter_invalid", {}));
  // The local handle keeps the source alive until its call has returned.
  auto source = TVL_TRY(provider(request.source_id));
  return source->list_versions(request, token);
}

Result<ResolveResult> Sources::resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const {
  auto source = TVL_TRY(provider(request.source_id));
  return source->resolve(request, token);
}

}  // namespace tvl::sources
