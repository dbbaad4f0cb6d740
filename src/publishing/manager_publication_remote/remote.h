#pragma once
// tvl::manager_publication remote — everything a catalog publication asks
// of the maker site goes through `Remote::call`, whose one implementation is
// `remote::Transport`: an open maker-site connection (plugin_publish_remote::
// PublicationMcp, 8 MiB answers) plus four rules of its own. Only the four
// catalog tools may be called; the API key never goes out as content; an
// answer counts only as one JSON object that can be verified; the catalog's
// refusal texts become this program's messages with fixed error kinds.
//
// The kind of a failed call is a contract with the sending flow: NotFound,
// Invalid, Denied and Conflict mean the catalog refused; anything else means
// the outcome is not known. A failure that certainly came before anything
// went out (a tool outside the list, the key in the arguments, arguments that
// are not an object or cannot be written, read arguments over their limit)
// is marked `unsent`, so that a send refused that way is recorded as an
// error and never as uncertain.
//
// Threads: blocking calls, one at a time per transport, which each flow
// opens for itself and drops when done. No lock is held here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish_remote/connection.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication {

// A failed call, and whether it certainly sent nothing.
struct CallFailure {
  AppError error;
  bool unsent = false;
};
using CallResult = std::expected<json::Value, CallFailure>;

// The failure alone, for callers to whom the mark does not matter.
Result<json::Value> plain(CallResult result);

class Remote {
 public:
  virtual ~Remote() = default;
  // One catalog tool with an object of arguments: the answer's payload,
  // always a JSON object, or the failure.
  virtual CallResult call(std::string_view tool, const json::Value& arguments,
                          const runtime::CancellationToken& token) const = 0;
};

namespace remote {

inline constexpr std::uint64_t kResponseLimit = 8 * 1024 * 1024;
// The compact arguments of a read tool may hold at most this.
inline constexpr std::uint64_t kReadArgumentLimit = 3 * 1024 * 1024;

inline constexpr std::string_view kPublishPlugin = "publish_manager_plugin";
inline constexpr std::string_view kPublishRelease = "publish_manager_plugin_release";
inline constexpr std::string_view kListOwn = "list_my_manager_plugins";
inline constexpr std::string_view kOwnTexts = "get_my_manager_plugin_texts";

class Transport final : public Remote {
 public:
  // The maker-site connection of `site` with the key read through
  // `settings` (the application's, or settings over one pinned key); its
  // errors (no or unusable key, cancellation, time-out, handshake) pass
  // through unchanged.
  static Result<Transport> connect(const settings::Settings& settings, const runtime::CancellationToken& token,
                                   const plugin_publish::MakerSite& site);
  explicit Transport(plugin_publish_remote::PublicationMcp connection) : connection_(std::move(connection)) {}

  // In order: the allow list (else `unavailable()`, unsent); the key in the
  // arguments (Denied "拒绝将 Brennix凭据作为插件正文或标签发送", unsent); an
  // object of arguments, written compact, read ones within their limit
  // (else the connection's uncertain-outcome error or the writer's Json
  // error, unsent); the call (its failures pass through); then the answer:
  // a refusal (`isError` true) is translated when it is one text item and
  // no `structuredContent`, else `unavailable()`; `structuredContent` must
  // be an object; else the one text item must hold a JSON object; neither
  // may carry the key (`unavailable()`).
  CallResult call(std::string_view tool, const json::Value& arguments,
                  const runtime::CancellationToken& token) const override;

  const plugin_publish_remote::PublicationMcp& connection() const { return connection_; }

 private:
  plugin_publish_remote::PublicationMcp connection_;
};

// The text of a tool result's only content item of type "text", or none.
std::optional<std::string> single_text(const json::Value& result);

// The program's error for a refusal text of `tool`; `unavailable()` for
// every text or tool the table does not name.
AppError translate_refusal(std::string_view tool, std::string_view text);

}  // namespace remote
}  // namespace tvl::manager_publication
