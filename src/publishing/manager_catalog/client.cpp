/*
 * Runs size-bounded GETs against one catalog origin and returns the bodies as plain text, a parsed
 * listing or a pair of release files. The requests here go through get_with, which judges the
 * status before it keeps a body byte, then checks size and encoding. The listing calls build on
 * each other: search filters games, games takes its fields from snapshot, and snapshot parses what
 * get returns. release_files calls get_with directly, under a child of the client's stop token, so
 * one failed half can end the other while the client stays usable.
 */
#include "publishing/manager_catalog/client.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unicode/unicode.h"
#include "base/utf8/utf8.h"
#include "platform/runtime/cancellation.h"

namespace tvl::manager_catalog {
namespace {

constexpr std::string_view kTooLarge = "云端目录或插件文件超过大小限制";

// The id enters the path unescaped, so callers must check it first; release_files lets only a
// canonical positive decimal through.
std::string release_path(std::string_view release_id, std::string_view file) {
  return "/api/v1/manager-plugins/releases/" + std::string(release_id) + "/" + std::string(file);
}

Result<std::string> get_with(const http::Client& http, const CatalogOptions& options, std::string_view path,
                             std::string_view accept, std::uint64_t limit,
                             const runtime::CancellationToken& token) {
  http::Request request;
  request.url = options.origin + std::string(path);
  request.header("Accept", std::string(accept));
  request.total_timeout = std::chrono::seconds(20);
  request.connect_timeout = std::chrono::seconds(6);
  request.max_body_bytes = limit;
  request.version = http::HttpVersion::Http11;
  request.test_ca_file = options.test_ca_file;

  std::string body;
  auto on_head = [&body, limit](const http::ResponseHead& head) -> Result<http::Flow> {
    if (head.status == 200) {
      // The body's room is taken once, from its stated length, else the
      // limit: a listing regrown piece by piece was copied at every growth.
      http::reserve_body(body, std::min(http::declared_length(head.headers).value_or(limit), limit));
      return http::Flow::Continue;
    }
    if (head.status == 404 || head.status == 410) {
      return std::unexpected(
          AppError::not_found("云端插件目录或指定版本的文件不存在，可能已下架").keyed("catalog.release_gone", {}));
    }
    return std::unexpected(AppError::other("读取云端插件失败，HTTP " + std::to_string(head.status))
                               .keyed("catalog.http_failed", {{"status", std::to_string(head.status)}}));
  };
  auto on_chunk = [&](std::string_view piece) -> Result<http::Flow> {
    // Tested before the append, so the body never grows past the limit: exactly 131072 bytes pass
    // under kSkillLimit, one more is refused.
    if (body.size() + piece.size() > limit)
      return std::unexpected(AppError::invalid(std::string(kTooLarge)).keyed("catalog.too_large", {}));
    body.append(piece);
    return http::Flow::Continue;
  };
  auto head = http.stream(request, on_head, on_chunk, token);
  if (!head) {
    // A Body failure of the transport gets the same key as the check in on_chunk. Other errors
    // pass through unchanged, so a caller can still recognise a cancelled transfer by its kind.
    const error::NetError* net = head.error().net_error();
    if (net != nullptr && net->kind == error::NetErrorKind::Body) {
      return std::unexpected(AppError::invalid(std::string(kTooLarge)).keyed("catalog.too_large", {}));
    }
    return std::unexpected(std::move(head.error()));
  }
  // Checked on the whole body, because a chunk may end in the middle of a multi-byte character.
  if (!utf8::is_valid(body))
    return std::unexpected(AppError::invalid("云端目录或插件文件必须是有效的 UTF-8").keyed("catalog.not_utf8", {}));
  return body;
}

// Works on code points, not bytes: the last byte of 一 is 0x80, which a byte test would take for a
// C1 control.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    utf8::Decoded d = utf8::decode(text, pos);
    pos += d.length;
    if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

void json_write(json::Writer& w, const CatalogSearch& s) {
  w.begin_object()
      .field("games", s.games)
      .field("totalGames", s.totalGames)
      .field("skippedEntries", s.skippedEntries)
      .end_object();
}

CatalogClient::CatalogClient(CatalogOptions options, runtime::CancellationToken stop)
    : options_(std::move(options)), stop_(std::move(stop)) {}

std::string CatalogClient::source_page() const { return options_.origin + "/manager-plugins"; }

Result<std::string> CatalogClient::get(std::string_view path, std::string_view accept, std::uint64_t limit) const {
  return get_with(http_, options_, path, accept, limit, stop_);
}

Result<CatalogSnapshot> CatalogClient::snapshot() const {
  auto body = TVL_TRY(get(kGamesPath, "application/json", kListingLimit));
  return parse_catalog(body, options_.origin);
}

Result<CatalogSearch> CatalogClient::games() const {
  auto snap = TVL_TRY(snapshot());
  // Filled by position, and both counts have the same type: reordering the fields of CatalogSearch
  // would swap them without a compile error.
  return CatalogSearch{std::move(snap.games), snap.totalGames, snap.skippedEntries};
}

Result<CatalogSearch> CatalogClient::search(std::string_view query) const {
  // The limit counts bytes before trimming, so about 170 Chinese characters fit. A tab or line
  // feed is refused even at the ends, where trimming would have removed it.
  if (query.size() > 512 || has_control(query)) {
    return std::unexpected(AppError::invalid("云目录搜索词无效或过长").keyed("catalog.search_invalid", {}));
  }
  std::string needle = unicode::to_lower(utf8::trim_white_space(query));
  auto all = TVL_TRY(games());
  if (needle.empty()) return all;
  CatalogSearch kept{{}, all.totalGames, all.skippedEntries};
  for (CatalogGame& game : all.games) {
    if (matches_game(game, needle)) kept.games.push_back(std::move(game));
  }
  return kept;
}

Result<ReleaseFiles> CatalogClient::release_files(std::string_view release_id) const {
  if (!positive_id(release_id))
    return std::unexpected(AppError::invalid("云插件版本 ID 必须是正整数").keyed("catalog.release_id_invalid", {}));
  runtime::CancellationToken abandon = stop_.child();
  std::mutex mu;
  std::optional<AppError> first_error;
  ReleaseFiles files;
  // The transfer runs outside the lock; only storing its outcome is guarded. If adapter.json gives
  // 404, that error is kept and the token cancelled, and the cancellation error the other request
  // may then return is dropped.
  auto fetch = [&](std::string path, std::string_view accept, std::uint64_t limit, std::string& out) {
    auto text = get_with(http_, options_, path, accept, limit, abandon);
    std::lock_guard lock(mu);
    if (text) {
      out = std::move(*text);
    } else if (!first_error) {
      first_error = std::move(text.error());
      abandon.cancel();
    }
  };
  {
    // The inner block makes the jthread join before first_error and files are read without the
    // lock. std::ref is needed because the thread copies its arguments.
    std::jthread skill(fetch, release_path(release_id, "SKILL.md"), "text/markdown, text/plain", kSkillLimit,
                       std::ref(files.skillMarkdown));
    fetch(release_path(release_id, "adapter.json"), "application/json, text/plain", kManifestLimit,
          files.adapterJson);
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return files;
}

}  // namespace tvl::manager_catalog
