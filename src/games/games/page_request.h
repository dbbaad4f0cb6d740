#pragma once
// The paging part of a caller's arguments: a session's id (`pages::Uuid`,
// which doubles as its cursor) and `pages::PageRequest`, with their JSON
// forms. Light on purpose: every paged job's options carry it, and the paged
// sessions take it without pulling in the games registry.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::games {

namespace pages {

// A 128-bit UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Any standard text form: hyphenated, 32 plain hexadecimal digits, braced
  // ("{…}") or URN ("urn:uuid:…"); hexadecimal digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID.
  static Uuid random();
  // Lower-case hyphenated, 36 characters.
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;
};
// Written as its hyphenated text; read from any form `parse` takes (other
// text and other JSON types are refused).
void json_write(json::Writer& w, const Uuid& id);
Result<void> json_read(json::Node in, Uuid& out);

// The paging part of a caller's arguments ("page" in the scan options).
struct PageRequest {
  std::optional<Uuid> cursor;      // "cursor": continue that session
  std::optional<Uuid> request_id;  // "requestId": the id a new session gets
  bool cancel = false;             // "cancel": end the session instead
};
// Unknown keys ignored; "cancel" must be a boolean (null refused); also the
// array form [cursor, requestId, cancel] with trailing values optional.
Result<void> json_read(json::Node in, PageRequest& out);

}  // namespace pages

}  // namespace tvl::games
