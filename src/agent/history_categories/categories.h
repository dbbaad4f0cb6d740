#pragma once
// tvl::history::categories — the kind of mod operation a conversation was
// opened for, derived without the model from the first sentence of the
// user's first request (six fixed patterns and a few fixed phrases) or from
// a fixed title given at creation; and the backfill of older conversations.
//
// The patterns are compiled once per process on first use (thread-safe) and
// shared read-only. The derivations are pure and cannot fail; the backfill
// runs on the connection the database migration hands in.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "store/db/db.h"

namespace tvl::history::categories {

enum class Category : std::uint8_t { Install, Uninstall, Remove, Adapter };

// "install", "uninstall", "remove", "adapter": the stored texts.
std::string_view text(Category category);
std::optional<Category> from_text(std::string_view text);

// The category of a user request, or none (questions, explanations,
// refusals, failure reports and objects that are not mods give none).
std::optional<Category> request_category(std::string_view request);

// The category a title given at creation implies: one of the fixed titles,
// alone or followed by ":" or "：".
std::optional<Category> fixed_title_category(std::string_view title);

// Fills `category` of every conversation that has none, from its earliest
// user message (first 2048 characters) or else its title. The first Db
// error ends it.
Result<void> backfill_conversation_categories(db::Connection& conn);

}  // namespace tvl::history::categories
