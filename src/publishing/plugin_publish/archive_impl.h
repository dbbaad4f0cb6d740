#pragma once
// The legacy publication archive: a stored ZIP of "adapter.json" and
// "SKILL.md" whose every byte is a fixed value or a function of the two
// texts (dated 1980-01-01 00:00, mode 0100644, made by Unix, no extra
// fields, comments, descriptors or ZIP64), 214 bytes plus the texts.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tvl::plugin_publish::detail {

// Appends the archive to `out` (whose capacity the caller reserved).
// UnsafeArchive for a text of 4 GiB or more, which the format cannot hold.
Result<void> write_archive(std::string& out, std::string_view adapter_json, std::string_view skill_markdown);

}  // namespace tvl::plugin_publish::detail
