#include "publishing/manager_publication/account.h"

#include <set>

#include "publishing/manager_publication_auto/errors.h"

namespace tvl::manager_publication {

Result<void> json_read(json::Node in, Page& out) {
  json::ObjectReader r(in, "Page", json::Unknown::Ignore);
  r.required("items", out.items);
  return r.finish();
}

Result<void> json_read(json::Node in, OwnPluginTexts& out) {
  json::ObjectReader r(in, "OwnPluginTexts");
  r.required("adapter", out.adapter).required("skill", out.skill).required("tags", out.tags);
  return r.finish();
}

Result<std::vector<PublishedPlugin>> own_page(const Remote& remote, const runtime::CancellationToken& token,
                                              std::uint32_t limit, std::uint32_t offset) {
  json::Value args = json::Value::object();
  args.add("limit", static_cast<std::int64_t>(limit));
  args.add("offset", static_cast<std::int64_t>(offset));
  const auto answer = TVL_TRY(plain(remote.call(remote::kListOwn, args, token)));
  auto page = json::from_value<Page>(answer);
  if (!page || page->items.size() > limit) return std::unexpected(unavailable());
  std::set<std::int64_t> ids;
  for (const auto& item : page->items) {
    if (!valid_plugin(item) || !ids.insert(item.id).second) return std::unexpected(unavailable());
  }
  return std::move(page->items);
}

Result<OwnPluginTexts> own_texts(const Remote& remote, std::int64_t id, const runtime::CancellationToken& token) {
  json::Value args = json::Value::object();
  args.add("plugin_id", id);
  const auto answer = TVL_TRY(plain(remote.call(remote::kOwnTexts, args, token)));
  auto texts = json::from_value<OwnPluginTexts>(answer);
  if (!texts || !tags_set(texts->tags)) return std::unexpected(unavailable());
  return std::move(*texts);
}

}  // namespace tvl::manager_publication
