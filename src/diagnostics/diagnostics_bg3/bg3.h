#pragma once
// tvl::diagnostics::bg3 — the structure and UUIDs of a Baldur's Gate 3
// "modsettings.lsx": a region "ModuleSettings" whose root node holds the
// installed mods ("Mods", entries "ModuleShortDesc") and the load order
// ("ModOrder", entries "Module"), each entry naming its mod by a UUID
// attribute. `inspect` reports a file that is not usable as a whole (one
// failure text) or the entries with a missing or malformed UUID, a UUID
// listed twice, or an order entry whose mod the mods list lacks.
//
// The text is untrusted: it is bounded to 1 MiB and 32768 XML nodes, and a
// document type declaration (with it, entity expansion) is refused before
// anything is looked at. Mod packages on disk, dependencies and the actual
// load order are not checked.
//
// Thread safety: pure functions.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics_pages/analyzers.h"

namespace tvl::diagnostics::bg3 {

struct Finding {
  std::string summary;
  std::uint64_t line = 0;  // the physical line on which the element begins
  bool operator==(const Finding&) const = default;
};

inline constexpr std::size_t MAX_TEXT_BYTES = 1048576;
inline constexpr std::size_t MAX_NODES = 32768;

inline constexpr std::string_view OVER_LIMIT = "modsettings.lsx 超出 XML 检查上限";
inline constexpr std::string_view HAS_DTD = "modsettings.lsx 包含不支持的 XML DTD";
inline constexpr std::string_view MALFORMED = "modsettings.lsx 不是完整、格式正确的 XML";
inline constexpr std::string_view UNSUPPORTED = "modsettings.lsx 的 ModuleSettings 结构不受支持";

// One of the four failure texts above, or at most `max_findings` findings
// in file order.
std::variant<std::string, std::vector<Finding>> inspect(
    std::string_view text, std::uint64_t max_findings = std::numeric_limits<std::uint64_t>::max());

// A forward-only line counter over a text, numbering as the file reader
// does (CR, LF and CR LF each end a line).
class PhysicalLines {
 public:
  explicit PhysicalLines(std::string_view text) : text_(text) {}
  // The line of byte `position`; positions at or before the last one asked
  // for get the line reached so far.
  std::uint64_t at(std::size_t position);

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::uint64_t line_ = 1;
  bool after_cr_ = false;
};

// Registers the analyzer's hook (the diagnostics start-up component's
// table calls it).
void register_analyzer(AnalyzerHooks& hooks);

}  // namespace tvl::diagnostics::bg3
