#pragma once
// tvl::manager_publication account — the two read-only questions to the
// catalog about the plugins the user's account owns: one page of them, and
// the stored texts and tags of one. An answer counts only when it is well
// formed; anything else is `unavailable()` and never taken as a fact.
//
// The IPC command `list_my_manager_plugins` (a later command group's) checks
// its limit (1 to 100, else Invalid "每页可查询 1–100 个插件") before it
// connects, then runs `own_page` over a transport of its own.
//
// Blocking: one remote call each, on the caller's transport.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication_remote/remote.h"

namespace tvl::manager_publication {

// The answer of "list_my_manager_plugins": `items`, other members ignored.
struct Page {
  std::vector<PublishedPlugin> items;
};
Result<void> json_read(json::Node in, Page& out);

// The answer of "get_my_manager_plugin_texts": exactly these three members.
struct OwnPluginTexts {
  std::string adapter;
  std::string skill;
  std::vector<std::string> tags;
  bool operator==(const OwnPluginTexts&) const = default;
};
Result<void> json_read(json::Node in, OwnPluginTexts& out);

// One page of the account's plugins in the order sent: at most `limit`,
// each `valid_plugin`, no id twice; else `unavailable()` and no partial
// page. Call errors pass through.
Result<std::vector<PublishedPlugin>> own_page(const Remote& remote, const runtime::CancellationToken& token,
                                              std::uint32_t limit, std::uint32_t offset);
// The stored texts of plugin `id`, whose tags must form a `tags_set`; else
// `unavailable()`. Call errors pass through.
Result<OwnPluginTexts> own_texts(const Remote& remote, std::int64_t id, const runtime::CancellationToken& token);

}  // namespace tvl::manager_publication
