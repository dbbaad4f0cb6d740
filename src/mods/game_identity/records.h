#pragma once
// tvl::game_identity records — the online identity search of an unknown
// game folder: its status, its candidate names and the search record that is
// at once the operation's answer and the sealed evidence stored for the
// confirmation step.
//
// The record's compact JSON form is hashed into its own id, stored and
// re-hashed when it is loaded again, so its bytes are a format: keys in
// table order, `provider` left out when absent, strings escaped only where
// JSON requires ("/" and non-ASCII plain). Reading refuses unknown keys and
// requires every key but `provider`.
//
// Plain values; no locks; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::game_identity {

// "available", "needs_configuration", "unavailable"; mirrors the web search's.
enum class GameIdentityStatus : std::uint8_t { Available, NeedsConfiguration, Unavailable };
std::span<const std::string_view> json_variants(GameIdentityStatus);

struct GameIdentityCandidate {
  std::string name;  // a copy of the title
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const GameIdentityCandidate&) const = default;
};
Result<void> json_read(json::Node in, GameIdentityCandidate& out);
void json_write(json::Writer& w, const GameIdentityCandidate& c);

struct GameIdentitySearch {
  // "identity_" + 32 hex digits + "_" + the SHA-256 of the record written
  // with only the part before that last "_" as its id.
  std::string id;
  std::string root_path;
  std::string fingerprint;
  std::string query;
  GameIdentityStatus status = GameIdentityStatus::Unavailable;
  std::string message;
  std::vector<GameIdentityCandidate> candidates;  // at most 5
  std::string created_at;                          // RFC 3339 UTC, "+00:00"
  std::optional<std::string> provider;
  bool operator==(const GameIdentitySearch&) const = default;
};
Result<void> json_read(json::Node in, GameIdentitySearch& out);
void json_write(json::Writer& w, const GameIdentitySearch& s);

// The Invalid error carrying `text`.
AppError invalid(std::string_view text);

}  // namespace tvl::game_identity
