#pragma once
// tvl::mod_organization suggestion — a display name and tags proposed for an
// install, by the agent's install tools (staged with the planned install)
// or by the organizer's model (judged by the job queue), and `stage`, which
// writes the agent's suggestion into a planned install's metadata.

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Db;
}
namespace tvl::env {
class Env;
}

namespace tvl::mod_organization {

// JSON {"displayName": string, "tags": [string]} (both required, other keys
// ignored), or the array [displayName, tags]. No limits of its own.
struct OrganizationSuggestion {
  std::string display_name;
  std::vector<std::string> tags;
  bool operator==(const OrganizationSuggestion&) const = default;
};
Result<void> json_read(json::Node in, OrganizationSuggestion& out);
void json_write(json::Writer& w, const OrganizationSuggestion& value);

// Sets the metadata's "organization" to {"displayName", "locale", "tags"}:
// the cleaned name (200 characters) or "", the effective interface locale,
// and the first 16 tags that clean to 48 characters. A metadata value that
// is not an object is replaced by one. Locks the database briefly for the
// locale: the caller must not hold it. Never fails.
void stage(const env::Env& env, const db::Db& db, json::Value& metadata,
           const std::optional<OrganizationSuggestion>& suggestion);

}  // namespace tvl::mod_organization
