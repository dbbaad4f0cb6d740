#pragma once
// tvl::diagnostics::fabric::failure — the unmet dependencies of a Fabric
// "Mod resolution failed" report, read in its English or Simplified Chinese
// wording. The reader is strict: a report that departs from its fixed
// layout anywhere gives no details at all, and the diagnosis then records
// the failure only as a whole.
//
// Thread safety: pure functions over the caller's lines.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics_pages/records.h"

namespace tvl::diagnostics::fabric::failure {

// 1 to 16 details in report order, or none.
std::optional<std::vector<FabricDetail>> dependency_details(const DiagnosticFile& file, std::uint64_t failure_line);

// The message of an INFO record of "main" whose logger is absent or
// "FabricLoader/Resolution".
std::optional<std::string_view> resolution_info(std::string_view text);
// "'Name' (id)" at the start of `text`: the id and what follows.
std::optional<std::pair<std::string_view, std::string_view>> label(std::string_view text);
bool frame(std::string_view text, std::string_view method, std::string_view file_prefix);
bool valid_wildcard_prefix(std::string_view text);
bool valid_chinese_range(std::string_view text);
bool valid_english_range(std::string_view text);

enum class Locale : std::uint8_t { English, Chinese };

struct Requirement {
  std::string_view mod_id;
  std::string_view mod_version;
  std::string_view required_id;
  bool missing = false;
};

std::optional<Locale> from_solution_heading(std::string_view text);
bool is_suggestion(Locale locale, std::string_view text);
std::optional<Requirement> parse_required(Locale locale, std::string_view text);

}  // namespace tvl::diagnostics::fabric::failure
