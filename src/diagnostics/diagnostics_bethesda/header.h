#pragma once
// tvl::diagnostics::bethesda header — the masters a Bethesda plugin file
// (".esp", ".esm", ".esl") declares in its TES4 record.
//
// Plugin files are untrusted. `read_header` reads a bounded prefix of one
// file through the diagnostic path guard and re-checks that the file did
// not change while it was read; `parse_header` walks the record header and
// its subrecords with strict bounds. Compressed headers are not
// decompressed. Every way a read can fail is a `HeaderIssue` with a fixed
// text; nothing here fails the diagnosis.
//
// Thread safety: no state; each call stands alone. The caller's budget is
// the only thing carried between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::diagnostics {
struct Context;
}

namespace tvl::diagnostics::bethesda {

enum class HeaderIssueKind : std::uint8_t { Missing, Unreadable, Invalid, Limited };

// Why no master list came out of a header.
struct HeaderIssue {
  HeaderIssueKind kind = HeaderIssueKind::Invalid;
  std::string message;  // empty for Missing

  // "Plugins.txt 声明的插件文件不存在", "无法安全读取插件头: {}",
  // "插件 TES4 头无效: {}", "插件 TES4 头超出有界解析范围: {}".
  std::string note() const;
  bool operator==(const HeaderIssue&) const = default;
};

// The masters' file names, as decoded, in the order of their MAST
// subrecords.
using Masters = std::vector<std::string>;
using HeaderResult = std::expected<Masters, HeaderIssue>;

inline constexpr std::uint64_t MAX_HEADER_READ = 262144;
inline constexpr std::uint32_t MAX_DATA_SIZE = 131072;
inline constexpr std::size_t MAX_SUBRECORDS = 4096;
inline constexpr std::size_t MAX_MASTERS = 256;
inline constexpr std::size_t MAX_MAST_PAYLOAD = 256;
inline constexpr std::size_t NOTE_CHARS = 512;

// Reads the header of the plugin at `path` (guarded by `context`), taking
// what it reads from `budget`.
HeaderResult read_header(const Context& context, const std::filesystem::path& path, std::uint64_t& budget);

// Parses the first bytes of a plugin file (`bytes`, all that was read) of
// `file_size` bytes. Never reads past `bytes`.
HeaderResult parse_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// The text unchanged when it has at most 512 characters, else its first
// 512 characters followed by "…".
std::string bounded_note(std::string_view text);

}  // namespace tvl::diagnostics::bethesda
