#pragma once
// tvl::filesystem — read-only looks into files and folders for the page and
// the agent: whole small text files and one directory level
// (`read_file`, `read_dir`), and paged reading of text files of any size
// and of large directories (`read_agent_path`, `read_agent_directory`).
//
// Every operation first resolves the requested path through the file
// engine's guarded resolution (`PathResolver`, implemented by the file
// engine) and from then on uses only the resolved path and the no-follow
// primitives of safe_fs. Binary content (a NUL byte) is refused; text is
// decoded as UTF-8 with invalid sequences replaced by U+FFFD. A file page
// never starts or ends inside a character or between CR and LF; a directory
// page is proven to come from the directory identified before the listing,
// and holds at most offset + limit names in memory.
//
// Thread safety: no state between calls; all operations are synchronous
// (callers run them on the blocking pool) and check the cancellation token
// between steps. No locks beyond what the resolver takes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "store/storage/storage.h"
#include "platform/util/util.h"

namespace tvl::filesystem {

inline constexpr std::uint64_t kMaxLines = 2000;
inline constexpr std::uint64_t kMaxBytes = 262144;
inline constexpr std::uint64_t kMinBytes = 4;
inline constexpr std::uint64_t kMaxEntries = 2000;
inline constexpr std::size_t kSkipBuffer = 8192;

// What reads need of the file engine: the resolved absolute path that a read
// may use (transaction::FileEngine::resolve_file_path), or its error.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  virtual Result<std::filesystem::path> resolve_file_path(std::string_view path) const = 0;
};

// Resolution by storage::AppPaths::guard_file_path against fixed roots (the
// file engine reads its roots from the database; tests and tools pass them).
class GuardedResolver : public PathResolver {
 public:
  GuardedResolver(const storage::AppPaths& paths, std::vector<std::filesystem::path> roots, bool allow_outside)
      : paths_(paths), roots_(std::move(roots)), allow_outside_(allow_outside) {}
  Result<std::filesystem::path> resolve_file_path(std::string_view path) const override;

 private:
  const storage::AppPaths& paths_;
  std::vector<std::filesystem::path> roots_;
  bool allow_outside_;
};

// ---- requests (snake_case keys, unknown keys ignored, null = absent) -----------

struct TextPageRequest {
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> byte_offset;
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
  bool any() const { return start_line || byte_offset || max_lines || max_bytes; }
};

struct DirectoryPageRequest {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool any() const { return offset || limit; }
};

struct AgentPathRequest {
  std::string path;
  TextPageRequest text;
  DirectoryPageRequest directory;
};

struct AgentDirectoryRequest {
  std::string path;
  DirectoryPageRequest page;
};

Result<void> json_read(json::Node in, AgentPathRequest& out);
Result<void> json_read(json::Node in, AgentDirectoryRequest& out);

// ---- results ------------------------------------------------------------------

struct TextLine {
  std::uint64_t line = 0;  // 1-based line number in the file
  std::string text;        // without its line end
  bool operator==(const TextLine&) const = default;
};

// {"lines": [...], "truncated": b}
struct TextFile {
  std::vector<TextLine> lines;
  bool truncated = false;
};

struct AgentDirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};

// {"path", "entries", "truncated", "next_offset" (only when truncated)}
template <typename Entry>
struct DirectoryPage {
  std::string path;
  std::vector<Entry> entries;
  bool truncated = false;
  std::optional<std::uint64_t> next_offset;
};
using AgentDirectoryPage = DirectoryPage<AgentDirectoryEntry>;

// A file page. `paged` is false only when the request had no text-page key
// and the page is not truncated; the JSON form then carries only `lines`
// and `truncated`.
struct TextPage {
  std::vector<TextLine> lines;
  bool truncated = false;
  bool paged = true;
  std::uint64_t byte_offset = 0;
  std::uint64_t end_byte_offset = 0;
  std::optional<std::uint64_t> next_byte_offset;
  bool starts_mid_line = false;
  bool ends_mid_line = false;
};

// Directory form: {"kind": "directory", ...DirectoryPage}; file form: the
// TextPage keys, without "kind".
struct AgentPathRead {
  std::variant<AgentDirectoryPage, TextPage> value;
};

void json_write(json::Writer& w, const TextLine& l);
void json_write(json::Writer& w, const TextFile& f);
void json_write(json::Writer& w, const AgentDirectoryEntry& e);
void json_write(json::Writer& w, const AgentDirectoryPage& p);
void json_write(json::Writer& w, const DirectoryPage<util::DirEntryInfo>& p);
void json_write(json::Writer& w, const TextPage& p);
void json_write(json::Writer& w, const AgentPathRead& r);

// ---- operations ---------------------------------------------------------------

// A whole text file: at most 262,144 bytes and 2,000 lines.
Result<TextFile> read_file(const PathResolver& engine, std::string_view path);
// One directory level, sorted by raw name bytes, at most 2,000 entries
// (util::DirEntryInfo records). The directory is opened without following
// any link; a path that is then no directory (a file, a link, nothing)
// gives an empty list.
Result<std::vector<util::DirEntryInfo>> read_dir(const PathResolver& engine, std::string_view path);
// A page of a directory or a text file.
Result<AgentPathRead> read_agent_path(const PathResolver& engine, const AgentPathRequest& request,
                                      const runtime::CancellationToken& cancel);
// A page of a directory with entry metadata.
Result<DirectoryPage<util::DirEntryInfo>> read_agent_directory(const PathResolver& engine,
                                                                const AgentDirectoryRequest& request,
                                                                const runtime::CancellationToken& cancel);

// Moves `position` back so that it splits neither a UTF-8 character nor a
// CR LF pair.
std::size_t text_boundary(std::span<const std::uint8_t> bytes, std::size_t position);
// Invalid "此文件是二进制内容，不能作为文本读取" when a NUL byte is present.
Result<void> require_no_nul(std::span<const std::uint8_t> bytes);

}  // namespace tvl::filesystem
