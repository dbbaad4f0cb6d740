#pragma once
// Private to mod_organization_jobs: the evidence builder and small helpers
// shared by the queue and finalize.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Connection;
}
namespace tvl::env {
class Env;
}

namespace tvl::mod_organization_jobs::detail {

// The Env's wall clock in whole Unix seconds.
std::int64_t now_seconds(const env::Env& env);

// The text parsed as JSON, null when it does not parse.
json::Value parse_or_null(std::string_view text);
// The member's string when the value is an object holding one.
std::optional<std::string> string_member(const json::Value& object, std::string_view key);
// The `path` strings of an array of objects (none when not an array).
std::vector<std::string> file_paths(const json::Value& files);

struct EvidenceRow {
  std::string install_id;
  std::string game_id;
  std::string locale;
  std::string game_name;
  std::string name;
  std::string source;
  std::optional<std::string> install_root;
  std::string files_json;
  std::string metadata_json;
  std::optional<std::string> display_name;
};

Result<json::Value> build_evidence(db::Connection& conn, const EvidenceRow& row);

}  // namespace tvl::mod_organization_jobs::detail
