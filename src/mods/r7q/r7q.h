#pragma once
// tvl::sources::r7q — talking to the R7Q site's API (version 3): the answer
// envelope, the refusal of any answer that echoes the user's key, the search
// page and the strict readers of the site's identifiers, texts and icons.
//
// The site's answers are untrusted: every identifier, length and relation
// is checked, and any inconsistency is the one error `invalid()` instead of a
// partial result. An answer that carries the key anywhere (a member name, a
// text, the text of a number) is dropped whole, so a site that reflects
// request headers can never hand the key on to the page or the agent.
//
// The resolve's request of one mod ("/mods/" + id) goes through `data` as
// well; `direct_url` decides which of a mod's resources is a file the
// application may fetch itself.
//
// Threads: stateless functions, callable from any thread; `data` and `page`
// block for the network through the provider request frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/sources/records.h"
#include "mods/sources_http/provider_http.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::r7q {

// Ids are JSON integers the site's JavaScript clients can hold exactly.
inline constexpr std::uint64_t kMaxId = 9007199254740991ull;  // 2^53 - 1

// Invalid "R7Q 响应字段或关联关系无效".
AppError invalid();

// An id given by the user or the agent: the positive-id rule (its own error
// "需要来源的正整数 ID"), then at most kMaxId (else `invalid()`).
Result<std::uint64_t> request_id(std::string_view text);
// A JSON integer from 1 to kMaxId; anything else (absent, text, fraction) is
// `invalid()`.
Result<std::uint64_t> id(const json::Value* value);
// The member `key` of `object`: a text that is not blank, holds at most
// `limit` scalar values (counted untrimmed) and no NUL; returned untrimmed.
Result<std::string> text(const json::Value& object, std::string_view key, std::size_t limit);
// Absent, null or "" give none; anything else must pass `text`.
Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key, std::size_t limit);
// The icon URL of a mod: a site-relative upload path is put under
// `site_origin`; the result must pass the download-URL rule. Never fails:
// a refused icon is left out.
std::optional<std::string> icon(std::optional<std::string_view> text, std::string_view site_origin);
// A direct download link: a plain HTTPS URL on exactly `download_host`, no
// port written out, no query, no "%" or "\\", under "/static/upload/resource/"
// or "/static/upload/resource2/", every path segment of ASCII letters,
// digits, "-", "." and "_" (no empty, "." or ".." segment). The serialized
// URL, or none (a cloud-drive page, a third directory, an escape...).
std::optional<std::string> direct_url(std::string_view text, std::string_view download_host);
// Whether `key` occurs anywhere in `value` (member names included; numbers,
// booleans and null by their JSON text).
bool has_credential(const json::Value& value, std::string_view key);

// Sends a prepared request (key attached) and unpacks the envelope
// {success, data}. `key` is the configured key, when there is one: an
// answer holding it is refused with Denied "R7Q 响应被凭据过滤器拦截". A
// refused request is Denied "R7Q 拒绝请求；请检查 API Key 权限或稍后重试";
// a broken envelope `invalid()`; request failures are the frame's errors.
Result<json::Value> data(http::RequestBuilder request, std::optional<std::string_view> key,
                         const runtime::CancellationToken& token);

// One page of the site's mod search, in the site's order. `mods_request` is
// the authenticated GET of the API root's "/mods"; the page's parameters
// (page, pageSize = query.limit, order, search = query.query, gameId) are
// added here. The answer must echo the page and size, hold at most that many
// mods and only mods of `game_id` when one is given; `invalid()` otherwise,
// Other "来源列表格式无效" for a list that is not a list.
Result<std::vector<ModSummary>> page(http::RequestBuilder mods_request, std::string_view site_origin,
                                     std::optional<std::string_view> key, const SearchQuery& query,
                                     std::uint64_t page_number, std::optional<std::uint64_t> game_id,
                                     const runtime::CancellationToken& token);

}  // namespace tvl::sources::r7q
