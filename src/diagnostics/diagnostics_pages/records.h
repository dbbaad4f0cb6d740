#pragma once
// tvl::diagnostics records — the options and page records of a bounded,
// paged read of the log and load-order files a game's adapter declares, and
// the cleaning of every untrusted text a read or diagnosis passes on.
//
// `ReadOptions` comes in from the page and the agent as JSON (closed key
// table); `LogReport` and what it holds go out as JSON with the keys in the
// order declared below. Those orders and the enumeration texts are read by
// the page and the agent, so they do not change.
//
// The three analyzer fields of `DiagnosticFile` are filled only in a
// diagnosis, by the analyzers behind the hooks of analyzers.h; they are
// carried in memory and never written. A `DiagnosticFile`'s lines are a
// `LogLines` (lines.h): copies of a record share the line texts and stay
// independent.
//
// Thread safety: plain values; pure functions. No locks.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/lines.h"
#include "games/games/page_request.h"

namespace tvl::diagnostics {

// ---- Options ------------------------------------------------------------------

// The fallback encodings of log files, named as the WHATWG Encoding Standard
// names them: "windows-1252", "windows-1251", "gbk", "big5", "shift_jis".
enum class LegacyLogEncoding : std::uint8_t { Windows1252, Windows1251, Gbk, Big5, ShiftJis };
std::span<const std::string_view> json_variants(LegacyLogEncoding);

// The largest count: "no bound" for the rules' own copy of the options.
inline constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

struct ReadOptions {
  std::uint64_t max_files = 16;                 // "maxFiles", ceiling 32
  std::uint64_t max_bytes_per_file = 262144;    // "maxBytesPerFile", ceiling 1048576
  std::uint64_t max_total_bytes = 2097152;      // "maxTotalBytes", ceiling 4194304
  std::uint64_t max_lines_per_file = 2000;      // "maxLinesPerFile", ceiling 10000
  std::uint64_t max_line_chars = 2048;          // "maxLineChars", ceiling 8192
  std::uint64_t max_directory_entries = 256;    // "maxDirectoryEntries", ceiling 2048
  std::uint64_t max_evidence = 64;              // "maxEvidence"
  std::optional<LegacyLogEncoding> legacy_log_encoding;  // "legacyLogEncoding"
  games::pages::PageRequest page;               // "page"
};
// Closed key table, in the order above; the array form is accepted too.
Result<void> json_read(json::Node in, ReadOptions& out);

// Invalid "诊断分页参数必须为正数" when any of the seven counts is 0.
Result<void> check_positive(const ReadOptions& options);
inline constexpr std::string_view OPTIONS_NOT_POSITIVE = "诊断分页参数必须为正数";

// ---- Records ------------------------------------------------------------------

enum class FileKind : std::uint8_t { Log, LoadOrder };
std::span<const std::string_view> json_variants(FileKind);  // "log", "load_order"

enum class ReadStatus : std::uint8_t { Read, Missing, Denied, Binary, UnknownEncoding, IoError, LimitReached };
// "read", "missing", "denied", "binary", "unknown_encoding", "io_error", "limit_reached"
std::span<const std::string_view> json_variants(ReadStatus);

// LogLine, LineView and LogLines: lines.h.

struct ReadIssue {
  std::string root;
  std::string path;
  std::string message;
};
void json_write(json::Writer& w, const ReadIssue& issue);

// What the analyzers leave on a file record (analyzers.h).
class FabricStartup;
class AnalyzerEvidence;
class BethesdaFinding;

// One line of a Fabric dependency failure, with the sentence it stands for.
struct FabricDetail {
  LogLine line;
  std::string sentence;
};
struct FabricFailure {
  LogLine line;
  std::vector<FabricDetail> details;
};
// The Fabric result of "logs/latest.log".
struct FabricFileResult {
  std::shared_ptr<const FabricStartup> evidence;
  std::optional<FabricFailure> failure;
};
// The Bethesda result of a "Plugins.txt".
struct BethesdaFileResult {
  std::shared_ptr<const AnalyzerEvidence> evidence;
  std::vector<std::shared_ptr<const BethesdaFinding>> findings;
};
// One Baldur's Gate 3 mod-settings finding: its sentence and line.
struct Bg3Finding {
  std::string sentence;
  std::uint64_t line = 0;
};
// Absent, the analyzer's failure text, or a batch of findings.
using Bg3Findings = std::variant<std::monostate, std::string, std::vector<Bg3Finding>>;

struct DiagnosticFile {
  std::string file;  // the absolute path as displayed
  FileKind kind = FileKind::Log;
  ReadStatus status = ReadStatus::Read;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;  // "modifiedAt"
  std::uint64_t bytes_read = 0;            // "bytesRead"
  bool truncated = false;
  std::optional<std::string> encoding;
  LogLines lines;
  bool continued = false;
  bool continues = false;
  std::vector<std::string> notes;

  // Not written.
  std::optional<FabricFileResult> fabric_evidence;
  std::optional<BethesdaFileResult> bethesda_evidence;
  Bg3Findings bg3_findings;
};
void json_write(json::Writer& w, const DiagnosticFile& file);

inline constexpr std::size_t MAX_ISSUES = 64;
inline constexpr std::size_t ISSUE_CHARS = 2048;

struct LogReport {
  std::string game_id;          // "gameId"
  std::string adapter_slug;     // "adapterSlug"
  std::string adapter_version;  // "adapterVersion"
  std::vector<DiagnosticFile> files;
  std::vector<ReadIssue> issues;
  std::uint64_t bytes_read = 0;  // "bytesRead"
  bool truncated = false;
  std::optional<games::pages::Uuid> next_cursor;  // "nextCursor"
  std::vector<std::string> limitations;

  // Appends an issue of the declared entry (`root`, `path`) with the message
  // cleaned and cut to 2048 characters; past 64 issues sets `truncated`.
  void issue(std::string_view root, std::string_view path, std::string_view message);
};
void json_write(json::Writer& w, const LogReport& report);

// A record that lists a file without content: `file` the path as
// displayed, no size, time or encoding, no lines, one note.
DiagnosticFile blank_file(const std::filesystem::path& path, FileKind kind, ReadStatus status, std::string note);
// The failure record of a file that could not be read: the status the
// error implies (status_of) and its display text as the note.
DiagnosticFile failed_file(const std::filesystem::path& path, FileKind kind, const AppError& error);
// "missing" for an Io not-found, "denied" for an Io permission failure, a
// path escape or a denial, "io_error" for everything else.
ReadStatus status_of(const AppError& error);

// ---- Text cleaning --------------------------------------------------------------

// Whether a code point is shown as its escape: a control other than TAB,
// DEL and the C1 controls, and the direction-formatting characters.
bool escaped(char32_t c);
// Appends the escape of `c`: "\u{" lower-case hex "}".
void append_escape(std::string& out, char32_t c);
// The text (UTF-8; invalid bytes replaced) with every escaped character
// written as its escape.
std::string clean_text(std::string_view text);
// The cleaned text cut to its first `limit` characters, and whether
// anything was cut. No marker is appended.
std::pair<std::string, bool> bounded_text(std::string_view text, std::uint64_t limit);


}  // namespace tvl::diagnostics
