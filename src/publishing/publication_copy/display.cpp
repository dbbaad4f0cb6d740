// The display block: parsing, the catalog's reading and the writer.

#include "publishing/publication_copy/display.h"

#include <vector>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "publishing/publication_copy/legacy_cover.h"
#include "publishing/publication_copy/text_impl.h"

namespace tvl::publication_copy {

namespace {

// Reads and writes the block that carries a listing's description at the end of a SKILL.md.
// Parsing works from the end backwards: it finds the last start marker, splits off the body before
// it, then checks what follows down to the end marker. The catalog's reading adds a check that the
// body parses as a skill under its own name. The writer uses the same parser to drop an earlier
// block, so it works on the bare body and running it on its own output does not stack blocks.
constexpr std::string_view kBrokenMarkers = "Skill 的发布展示标记重复或损坏，不覆盖原正文";
constexpr std::string_view kNoSummaryLine = "Skill 文件头缺少发布摘要位置";
constexpr std::string_view kDescriptionKey = "description:";
constexpr std::string_view kNameKey = "name:";

// Matches a marker of either version anywhere, even in the middle of a line.
bool holds_marker(std::string_view text) {
  for (auto marker : kDisplayMarkers)
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

std::string without_cr_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR with no LF after it is kept as content.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Pieces of `text` between occurrences of `separator`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The last piece is pushed even when empty, so the result has at least one element: empty
      // text gives one empty piece.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

bool valid_legacy_content(std::string_view content, std::string& description) {
  // The last blank line divides text from cover, so the description itself may have several
  // paragraphs.
  const auto cut = content.rfind("\n\n");
  if (cut == std::string_view::npos) return false;
  const std::string_view text = content.substr(0, cut);
  const std::string_view cover = content.substr(cut + 2);
  // The strict size test leaves room for the closing parenthesis, which keeps the length
  // subtraction below from wrapping around.
  if (cover.size() <= kLegacyCoverPrefix.size() || !cover.starts_with(kLegacyCoverPrefix) || !cover.ends_with(')'))
    return false;
  for (auto paragraph : split(text, "\n\n"))
    if (!plain_line(paragraph)) return false;
  const std::string_view base64 = cover.substr(kLegacyCoverPrefix.size(), cover.size() - kLegacyCoverPrefix.size() - 1);
  if (!valid_legacy_cover(base64) || !valid_description(text)) return false;
  description = std::string(text);
  return true;
}

// The front matter's name as `read_display` finds it.
std::optional<std::string> front_matter_name(std::string_view body) {
  // The first line is skipped unchecked; the later parse of the body judges it.
  std::size_t start = body.find('\n');
  if (start == std::string_view::npos) return std::nullopt;
  ++start;
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // The body keeps its original line ends, so a CR must go before the comparison with the
    // closing dashes.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") return std::nullopt;
    if (line.size() >= kNameKey.size() && line.starts_with(kNameKey)) {
      const std::string_view value = utf8::trim_white_space(line.substr(kNameKey.size()));
      if (value.starts_with('\'')) {
        if (value.size() >= 2 && value.ends_with('\'')) return std::string(value.substr(1, value.size() - 2));
        return std::string(value);
      }
      if (value.starts_with('"')) {
        // A double-quoted name is decoded as JSON, so escapes are resolved; one that fails to
        // parse gives no name.
        auto parsed = json::parse(value);
        if (!parsed || !parsed->is_string()) return std::nullopt;
        return parsed->as_string();
      }
      return std::string(value);
    }
    if (end == body.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Display> display(std::string_view text) {
  auto at = text.rfind(kDisplayStartV2);
  bool v2 = true;
  // Version 1 is tried only when no version 2 start marker exists anywhere in the text.
  if (at == std::string_view::npos) {
    at = text.rfind(kDisplayStartV1);
    v2 = false;
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::string_view body = text.substr(0, at);
  if (body.ends_with("\r\n\r\n")) body.remove_suffix(4);
  else if (body.ends_with("\n\n")) body.remove_suffix(2);
  else return std::nullopt;
  if (holds_marker(body)) return std::nullopt;

  // Both versions' start markers are 35 bytes long, so the version 2 size serves for either.
  std::string after = without_cr_lf(text.substr(at + kDisplayStartV2.size()));
  std::string_view rest = after;
  if (!rest.starts_with("\n\n")) return std::nullopt;
  rest.remove_prefix(2);
  // Drops one line end at most. With a second one the last line would be empty and fail the end
  // marker test.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  const auto last = rest.rfind('\n');
  if (last == std::string_view::npos || rest.substr(last + 1) != (v2 ? kDisplayEndV2 : kDisplayEndV1))
    return std::nullopt;
  const std::string_view content = rest.substr(0, last);

  Display out;
  // This view points into the caller's text, which must outlive the result; the description is
  // copied because its source is a local string.
  out.body = body;
  if (v2) {
    if (!valid_description(content)) return std::nullopt;
    out.description = std::string(content);
  } else if (!valid_legacy_content(content, out.description)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_display(std::string_view text) {
  auto block = display(text);
  if (!block) return std::nullopt;
  auto name = front_matter_name(block->body);
  if (!name || !plugins::parse_skill(block->body, *name)) return std::nullopt;
  return std::move(block->description);
}

Result<std::string> render_skill(const plugins::GamePackage& package, const PublicationListing& listing) {
  const std::string_view text = package.skill_markdown;
  std::string_view body = text;
  if (auto block = display(text)) {
    // The view stays valid after the block goes out of scope, since it points into the package's
    // text.
    body = block->body;
  } else if (holds_marker(text)) {
    return fail(invalid(std::string(kBrokenMarkers)).keyed("publication.display_markers_broken", {}));
  }
  TVL_TRY(plugins::parse_skill(body, package.adapter.slug));

  // The first non-empty line of at least 12 bytes that begins with
  // "description:" before the front matter closes.
  std::optional<std::pair<std::size_t, std::size_t>> summary_line;
  std::size_t start = 0;
  bool first = true;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) {
      // The first line is exempt because it may be the opening dashes, which would otherwise end
      // the search at once.
      if (!first && line == "---") break;
      if (line.size() >= kDescriptionKey.size() && line.starts_with(kDescriptionKey)) {
        // The length excludes the line end, so the original LF or CR LF survives the replacement:
        // "description: old" followed by CR LF records 16 bytes.
        summary_line = {start, line.size()};
        break;
      }
    }
    first = false;
    start = end + 1;
  }
  if (!summary_line) return fail(invalid(std::string(kNoSummaryLine)).keyed("publication.no_summary_line", {}));

  // JSON escapes line breaks, so the summary cannot spill into further front-matter lines.
  const std::string summary = TVL_TRY(detail::json_string(listing.summary));
  std::string out;
  // The fixed text adds 90 bytes, so 128 spares a reallocation.
  out.reserve(body.size() + summary.size() + listing.description.size() + 128);
  out.append(body.substr(0, summary_line->first));
  out.append("description: ").append(summary);
  out.append(body.substr(summary_line->first + summary_line->second));
  out.append("\n\n").append(kDisplayStartV2).append("\n\n").append(listing.description).append("\n");
  out.append(kDisplayEndV2).append("\n");
  return out;
}

}  // namespace tvl::publication_copy
