#pragma once
// tvl::mod_library download intents — the validated classification with
// which a finished download is filed into the library: the game it is for,
// the registered game's id when there is one, a public project page and an
// author hint. Stored with the download in the artifact catalog (key
// "native_library_intent") and re-validated whenever it is read back, so a
// saved download is filed again only for the game it was classified for.
//
// Pure values and functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::mod_library {

// What a caller gives besides the game, not yet validated.
struct DownloadMetadata {
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;
};

struct ValidatedMetadata {
  std::optional<std::string> project_page;  // normalised page
  std::optional<std::string> author_hint;   // trimmed
};

// The page through artifacts::explicit_project_page (its error passed on);
// the hint trimmed, 1 to 256 bytes, without control characters or "://",
// else Invalid "作者提示必须是公开作者名，不能是链接".
Result<ValidatedMetadata> validate_download_metadata(const DownloadMetadata& metadata);

struct NativeDownloadIntent {
  std::string game_name;               // trimmed, with a non-empty game key
  std::optional<std::string> game_id;  // byte for byte, untrimmed
  std::optional<std::string> project_page;
  std::optional<std::string> author_hint;

  // Validates name, id (at most 512 bytes, not blank, no control character,
  // else Invalid "原始下载归类的游戏标识无效") and metadata, in that order.
  static Result<NativeDownloadIntent> make(std::string_view game_name, std::optional<std::string_view> game_id,
                                           const DownloadMetadata& metadata);
  // The intent rebuilt through make from its own fields (what is read from
  // storage is never trusted as it stands).
  Result<NativeDownloadIntent> validated() const;
  // The target is this intent's game: the same id when the intent has one,
  // else no id and the same game key. Else Conflict "重试必须使用原下载归类的游戏".
  Result<void> check_target(std::string_view target_name, std::optional<std::string_view> target_id) const;
  // A copy without the page when it names the same endpoint as the address
  // the file was fetched from.
  NativeDownloadIntent without_transport_page(std::string_view transport_url) const;

  bool operator==(const NativeDownloadIntent&) const = default;
};

// {"game_name","game_id","project_page","author_hint"}, every key written,
// absent values as null. Reading accepts the keys in any order (others
// ignored, duplicates refused, "game_name" required) or an array of the
// four values.
void json_write(json::Writer& w, const NativeDownloadIntent& intent);
Result<void> json_read(json::Node in, NativeDownloadIntent& out);

}  // namespace tvl::mod_library
