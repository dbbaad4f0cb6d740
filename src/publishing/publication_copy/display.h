#pragma once
// tvl::publication_copy — the SKILL.md display block: the listing's
// description at the end of the published SKILL.md between two markers,
// byte for byte what the catalog shows. Version 2 is written and read;
// version 1, an older form with an embedded pixel cover, is only read.
//
// As written (LF is a line feed):
//   <body> LF LF "<!-- tvl-publication-display:v2 -->" LF LF <description>
//   LF "<!-- /tvl-publication-display:v2 -->" LF
// where the body is the SKILL.md before the block with its front-matter
// description replaced by the listing's summary. A body that ends with a
// line feed meets the separator as three; readers strip exactly two.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "games/plugins/plugins.h"
#include "publishing/publication_copy/listing.h"

namespace tvl::publication_copy {

inline constexpr std::string_view kDisplayStartV2 = "<!-- tvl-publication-display:v2 -->";
inline constexpr std::string_view kDisplayEndV2 = "<!-- /tvl-publication-display:v2 -->";
inline constexpr std::string_view kDisplayStartV1 = "<!-- tvl-publication-display:v1 -->";
inline constexpr std::string_view kDisplayEndV1 = "<!-- /tvl-publication-display:v1 -->";
inline constexpr std::string_view kDisplayMarkers[] = {kDisplayStartV2, kDisplayEndV2, kDisplayStartV1,
                                                        kDisplayEndV1};

// The line of a version 1 block that carries its cover, before the Base64.
inline constexpr std::string_view kLegacyCoverPrefix = "![适配包封面](data:image/png;base64,";

struct Display {
  std::string description;  // with LF line ends
  std::string_view body;    // the text before the block, into the parsed text
};

// The block at the end of a SKILL.md (the last start marker, version 2
// before version 1), or nothing when there is none or it is malformed: a
// body holding a marker, anything after the end marker but one line end, a
// description that breaks the description rule, a version 1 paragraph that
// is not a plain line or a cover that `valid_legacy_cover` refuses. CR LF
// line ends are read like LF.
std::optional<Display> display(std::string_view skill_markdown);

// The description the catalog may show: a well-formed block whose body is
// a valid SKILL.md for the name its front matter gives; otherwise nothing.
std::optional<std::string> read_display(std::string_view skill_markdown);

// The SKILL.md publication copy of `package` (its `skill_markdown`, for its
// manifest slug): an earlier block replaced, the first front-matter
// "description:" line given the listing's summary as a JSON string, and
// the version 2 block with the listing's description appended. Errors:
//   Invalid "Skill 的发布展示标记重复或损坏，不覆盖原正文" (markers but no
//     well-formed block)
//   `plugins::parse_skill`'s error for the body, unchanged
//   Invalid "Skill 文件头缺少发布摘要位置" (no description line in the
//     front matter)
Result<std::string> render_skill(const plugins::GamePackage& package, const PublicationListing& listing);

}  // namespace tvl::publication_copy
