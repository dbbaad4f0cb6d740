#pragma once
// tvl::agent::context — token estimates without a tokenizer: a per-family
// profile turns the compact JSON text of each message, content part and tool
// definition into tokens, with a safety margin on the whole request. The
// estimate decides when a turn's history is compacted and how large the
// summarizer's requests may be, so it errs on the high side. Pure functions;
// any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/json.h"

namespace tvl::agent::context {

class TokenProfile {
 public:
  enum Kind : std::uint8_t { Gpt, Claude, Generic };

  constexpr TokenProfile(Kind kind) : kind_(kind) {}

  // By the lower-cased model id: "claude" or "anthropic" anywhere → Claude;
  // "gpt-" anywhere → Gpt; shorter than 2 characters → Generic; starting
  // with "gpt", "o1", "o3" or "o4" → Gpt; else Generic.
  static TokenProfile for_model(std::string_view model_id);

  Kind kind() const { return kind_; }
  // Characters of a word run per token: 4, 3, 2.
  std::uint64_t run_chars() const;
  // Cost of one non-ASCII character outside word runs: 1, 1, 2.
  std::uint64_t non_ascii_cost() const;
  // The total rounded up by ×5/4, ×4/3, ×3/2; saturating.
  std::uint64_t with_margin(std::uint64_t total) const;

  bool operator==(const TokenProfile&) const = default;

 private:
  Kind kind_;
};

// The raw count of a text: each maximal run of A-Z, a-z, 0-9 and "_" costs
// its length divided by the profile's run size, rounded up; every other
// character costs 1 (a non-ASCII one `non_ascii_cost`). Saturates.
std::uint64_t estimate_serialized_tokens(TokenProfile profile, std::string_view text);

// The raw count of a value's compact JSON text (keys in byte order), counted
// as it is written, so the text is never held whole.
std::uint64_t estimate_value_tokens(TokenProfile profile, const json::Value& value);

// A request's estimate with margin, at least 1: 8 + 4 per message; a message
// whose content is a list of parts costs its role's JSON text + 12 and each
// part (an "image_url" part a flat 2048, never serialized); any other message
// its whole JSON text; tool definitions, when there are any, their JSON text
// + 8 each + 16.
std::uint64_t estimate_request_tokens(TokenProfile profile, std::span<const json::Value> messages,
                                      std::span<const json::Value> tools);

}  // namespace tvl::agent::context
