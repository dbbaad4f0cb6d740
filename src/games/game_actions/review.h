#pragma once
// tvl::game_actions::review — the state digest that every reviewed game
// action's preview carries (`stateSha256`), and the identity comparison its
// committing step runs before it trusts a path it checked while preparing.
//
// The digest is the lower-case hex SHA-256 of the state written as one
// compact JSON array in a fixed order, so that any change of that state
// between preview and commit changes the digest even where it does not show
// in the preview's visible fields. Elements are written by the JSON writer
// (strings escaped only where JSON requires, "/" and non-ASCII plain; absent
// optionals null; ranges and std::array as arrays; records by their
// json_write). A game's confidence enters as its IEEE 754 bit pattern
// (`confidence_bits`), so that the digest is exact.
//
// Pure functions; no locks; any thread.

#include <bit>
#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::game_actions::review {

// The compact JSON array of the elements, in order: what the digest hashes.
// A Json error when an element cannot be written (a text that is not UTF-8).
template <typename... Elements>
Result<std::string> digest_text(const Elements&... elements) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  (w.value(elements), ...);
  w.end_array();
  TVL_TRY(w.finish());
  return out;
}

// SHA-256 of digest_text, 64 lower-case hex digits.
template <typename... Elements>
Result<std::string> digest(const Elements&... elements) {
  auto text = TVL_TRY(digest_text(elements...));
  return util::sha256_bytes(text);
}

// The bit pattern of a confidence value, as the digest writes it.
inline std::uint64_t confidence_bits(double confidence) { return std::bit_cast<std::uint64_t>(confidence); }

// Conflict "游戏或操作目标在审批期间已变化，请重新确认": what was reviewed
// is no longer what is there.
AppError changed();

// Success when both identities name the same object (volume, object bytes,
// and birth times both absent or both equal); otherwise `changed()`.
Result<void> require_same(const safe_fs::FileIdentity& expected, const safe_fs::FileIdentity& current);

}  // namespace tvl::game_actions::review
