// The R7Q API client: envelope, credential filter, search page and readers.
#include "mods/r7q/r7q.h"

#include <fmt/format.h>

#include <charconv>

#include "base/utf8/utf8.h"
#include "mods/sources_http/download_url.h"

namespace tvl::sources::r7q {
namespace {

// Turns the site's JSON answers into checked values and ModSummary records. A search runs through
// page, which adds its parameters and hands the request to data; data sends it, looks for the key
// in the whole answer and only then opens the envelope. The readers id, text, optional_text and
// icon then take the payload apart field by field. Apart from a refused icon, a bad field ends the
// page with an error. No state is kept between calls; request_id and direct_url work on texts
// supplied by their callers.
constexpr std::string_view kUploadPrefix = "/static/upload/mod/";

}  // namespace

AppError invalid() { return AppError::invalid("R7Q 响应字段或关联关系无效").keyed("source.r7q_malformed", {}); }

// positive_id has already accepted the digits as a 64-bit number, so the result of from_chars
// needs no look. The remaining bound is kMaxId: 9007199254740991 passes and 9007199254740992 is
// refused.
Result<std::uint64_t> request_id(std::string_view text) {
  auto digits = TVL_TRY(http::positive_id(text));
  std::uint64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);  // positive_id proved it fits
  if (v > kMaxId) return fail(invalid());
  return v;
}

// Takes the pointer that find returns, so an absent member needs no check at the call site. Zero
// is refused although its JSON type fits.
Result<std::uint64_t> id(const json::Value* value) {
  if (!value || value->type() != json::Type::Unsigned) return fail(invalid());
  const auto v = value->as_unsigned();
  if (v < 1 || v > kMaxId) return fail(invalid());
  return v;
}

// The limit counts Unicode scalars, not bytes: "模组" uses 2 of it, though it takes 6 bytes in
// UTF-8. Trimming serves only the blank check.
Result<std::string> text(const json::Value& object, std::string_view key, std::size_t limit) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return fail(invalid());
  const std::string& s = v->as_string();
  if (utf8::trim_white_space(s).empty() || utf8::count_scalars(s) > limit ||
      s.find('\0') != std::string::npos)
    return fail(invalid());
  return s;
}

// Only an exactly empty string counts as missing. A text of spaces reaches text, is blank after
// trimming and fails, as does a number or an object.
Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key,
                                                 std::size_t limit) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null() || (v->is_string() && v->as_string().empty())) return std::optional<std::string>();
  return std::optional<std::string>(TVL_TRY(text(object, key, limit)));
}

std::optional<std::string> icon(std::optional<std::string_view> text, std::string_view site_origin) {
  if (!text) return std::nullopt;
  std::string candidate(*text);
  // Only an upload path without fragment, query or backslash gets the origin put in front. Any
  // other text goes to the validator as it stands, so an absolute URL can still pass.
  if (text->size() >= kUploadPrefix.size() && text->starts_with(kUploadPrefix) &&
      text->find_first_of("#?\\") == std::string_view::npos)
    candidate = std::string(site_origin) + candidate;
  auto url = http::validate_download_url(candidate);
  if (!url) return std::nullopt;
  return url->href();
}

std::optional<std::string> direct_url(std::string_view text, std::string_view download_host) {
  // Refusing "%" on the raw text means no encoded dot or slash, such as "%2e%2e", has to be
  // considered in the checks below.
  if (text.find_first_of("%\\") != std::string_view::npos) return std::nullopt;
  // Dot segments are looked for before parsing because URL parsing resolves them.
  // "/static/upload/x/../resource/a.zip" would come out as "/static/upload/resource/a.zip" and
  // pass the directory check below.
  for (std::size_t at = 0;;) {
    const auto slash = text.find('/', at);
    const std::string_view piece = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "." || piece == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  auto url = http::validate_download_url(text);
  // The host must match as a whole, so a subdomain of download_host is refused too.
  if (!url || url->host() != download_host || url->port() || url->query()) return std::nullopt;
  const std::string_view path = url->path();
  // The closing slash belongs to the prefix; without it a sibling such as
  // "/static/upload/resource3/" would match as well.
  if (!path.starts_with("/static/upload/resource/") && !path.starts_with("/static/upload/resource2/"))
    return std::nullopt;
  // A doubled slash shows up here as an empty segment. The character list lets "mod-1.2_a.zip"
  // through and stops "mod+1.zip".
  for (const auto& segment : url->path_segments()) {
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (char c : segment)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return std::nullopt;
  }
  return url->href();
}

// Walks the parsed tree rather than the raw body, so a key written with JSON escapes is compared
// in its decoded form. A match inside a longer text counts, and the walk ends at the first one.
bool has_credential(const json::Value& value, std::string_view key) {
  // An empty needle is found in every string, so without this line an empty key would block every
  // answer.
  if (key.empty()) return false;
  switch (value.type()) {
    case json::Type::String:
      return value.as_string().find(key) != std::string::npos;
    case json::Type::Array:
      for (const auto& item : value.items())
        if (has_credential(item, key)) return true;
      return false;
    case json::Type::Object:
      for (const auto& m : value.members())
        if (m.key.find(key) != std::string::npos || has_credential(m.value, key)) return true;
      return false;
    // Numbers are compared by their written digits: the key "234" is found in the number 12345.
    default: {
      auto written = json::to_text(value);
      // A scalar always writes; should it not, the answer cannot be shown
      // to be clean and counts as holding the key.
      return !written || written->find(key) != std::string::npos;
    }
  }
}

Result<json::Value> data(http::RequestBuilder request, std::optional<std::string_view> key,
                         const runtime::CancellationToken& token) {
  json::Value answer = TVL_TRY(http::json(std::move(request), token));
  if (key) {
    // A key outside printable ASCII cannot be searched for reliably in a
    // site's re-encoded echo, so nothing such a key fetched is trusted.
    for (unsigned char c : *key)
      if ((c < 0x20 && c != '\t') || c > 0x7E) return fail(invalid());
    // Runs before success is read, so a refusal or a malformed envelope that holds the key is also
    // reported as blocked.
    if (has_credential(answer, *key))
      return fail(AppError::denied("R7Q 响应被凭据过滤器拦截").keyed("source.r7q_credential_blocked", {}));
  }
  const json::Value* success = answer.find("success");
  if (!success || !success->is_bool()) return fail(invalid());
  if (!success->as_bool())
    return fail(AppError::denied("R7Q 拒绝请求；请检查 API Key 权限或稍后重试").keyed("source.r7q_refused", {}));
  json::Value* payload = answer.find("data");
  if (!payload || payload->is_null()) return fail(invalid());
  // payload points into answer, which ends with this function, so the value is moved out rather
  // than returned by reference.
  return std::move(*payload);
}

Result<std::vector<ModSummary>> page(http::RequestBuilder mods_request, std::string_view site_origin,
                                     std::optional<std::string_view> key, const SearchQuery& query,
                                     std::uint64_t page_number, std::optional<std::uint64_t> game_id,
                                     const runtime::CancellationToken& token) {
  mods_request.query("page", fmt::format("{}", page_number))
      .query("pageSize", fmt::format("{}", query.limit))
      .query("order", "0")
      .query("search", query.query);
  if (game_id) mods_request.query("gameId", fmt::format("{}", *game_id));
  json::Value body = TVL_TRY(data(std::move(mods_request), key, token));

  // The field must be a JSON unsigned integer: for page 2 the number 2 matches, while the text "2"
  // does not.
  auto equals = [&body](std::string_view field, std::uint64_t expected) {
    const json::Value* v = body.find(field);
    return v && v->type() == json::Type::Unsigned && v->as_unsigned() == expected;
  };
  if (!equals("page", page_number) || !equals("pageSize", query.limit)) return fail(invalid());
  const json::Value* list = body.find("data");
  if (!list || !list->is_array()) return fail(AppError::other("来源列表格式无效").keyed("source.list_malformed", {}));
  if (list->items().size() > query.limit) return fail(invalid());

  std::vector<ModSummary> out;
  out.reserve(list->items().size());
  for (const json::Value& mod : list->items()) {
    const auto mod_id = TVL_TRY(id(mod.find("id")));
    const auto mod_game = TVL_TRY(id(mod.find("game_id")));
    // Without a requested game, mods of different games may share a page. With one, a single
    // foreign mod fails the whole page instead of being skipped.
    if (game_id && mod_game != *game_id) return fail(invalid());
    ModSummary m;
    m.source_id = "r7q";
    m.project_id = fmt::format("{}", mod_id);
    m.game_id = fmt::format("{}", mod_game);
    m.name = TVL_TRY(text(mod, "mods_title", 512));
    m.summary = TVL_TRY(optional_text(mod, "mods_desc", 4096)).value_or("");
    m.author = TVL_TRY(optional_text(mod, "mods_author", 256));
    auto image = TVL_TRY(optional_text(mod, "mods_image_url", 2048));
    m.icon_url = icon(image, site_origin);
    // An absent or null count leaves downloads at its default. A count of another type, such as a
    // text or a negative number, fails the page.
    if (const json::Value* n = mod.find("mods_download_cnt"); n && !n->is_null()) {
      if (n->type() != json::Type::Unsigned) return fail(invalid());
      m.downloads = n->as_unsigned();
    }
    m.homepage_url = fmt::format("{}/mod/{}", site_origin, mod_id);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tvl::sources::r7q
