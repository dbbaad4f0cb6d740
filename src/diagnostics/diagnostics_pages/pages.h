#pragma once
// tvl::diagnostics::paging — the paged, read-only reading of the load-order
// files and logs a game's adapter declares: `read_logs_page` serves the log
// read one `LogReport` page per request; `stream` is the reader itself,
// shared with the paged diagnosis.
//
// A read is a paged session (games/games_scan_pages): the first request
// starts a worker thread that builds the game's context, reads the
// load-order entries and then the log entries in declaration order, and
// pauses after each full page until the next page is asked for. Every page
// is checked against the game's current context before it goes out
// (`check_scope`). Nothing is written, no link is followed, log
// directories are not descended into. Files are read once, front to back,
// within the limits of `ReadOptions`; a file that changes while it is read
// ends as a failure record.
//
// The session registries are owned by the diagnostics start-up component
// (component.h), which registers them as managed state.
//
// Threads: `read_logs_page` blocks its caller (the blocking pool) until the
// page arrives. Only the worker touches the reader's state, the open file
// and the temporary database, so none of them is locked; the database of
// the file engine is locked by the calls that read it, briefly.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "games/games_scan_pages/sessions.h"
#include "platform/runtime/cancellation.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::diagnostics {
class Analyzers;
}

namespace tvl::diagnostics::paging {

// The registry of log-read sessions (LOG_PAGES).
using LogPageSessions = games::pages::Sessions<LogReport>;

// The ceilings applied when a read starts.
inline constexpr std::uint64_t MAX_FILES_CEILING = 32;
inline constexpr std::uint64_t PART_BYTES_CEILING = 1048576;
inline constexpr std::uint64_t PAGE_BYTES_CEILING = 4194304;
inline constexpr std::uint64_t READ_LINES_CEILING = 10000;
inline constexpr std::uint64_t DIAGNOSIS_LINES_CEILING = 128;
inline constexpr std::uint64_t LINE_CHARS_CEILING = 8192;
inline constexpr std::uint64_t DIRECTORY_ENTRIES_CEILING = 2048;
// Bytes of line text one page may hold.
inline constexpr std::uint64_t PAGE_TEXT_BYTES = 524288;

inline constexpr std::string_view LIMITATION_SCOPE =
    "逐页读取适配包声明的日志和顺序文件，不递归日志子目录；续页期间文件变化会停止读取该文件。";
inline constexpr std::string_view LIMITATION_EVIDENCE =
    "证据仅代表当前读取范围，缺少日志不证明缺少加载器；不会执行游戏、加载器、排序器或修复。";
inline constexpr std::string_view LIMITATION_VERSION = "登记的适配包版本与当前版本不同；目录解释可能已变化。";
inline constexpr std::string_view NOTE_LEGACY = "使用调用方选择或顺序文件规定的旧编码。";
inline constexpr std::string_view NOTE_BINARY = "检测到二进制内容或无效编码，未从此批次生成证据。";
inline constexpr std::string_view FILE_CHANGED = "读取期间文件有变化；请重新开始诊断";
inline constexpr std::string_view FILE_SHRANK = "读取期间文件缩短；请重新开始诊断";
inline constexpr std::string_view SCOPE_CHANGED = "诊断范围已变化，请重新开始诊断";
inline constexpr std::string_view DIRECTORY_UNVERIFIED = "无法验证日志目录";

// What a page end does with a finished page of read lines: the log read
// checks the scope and hands it to the session; the diagnosis diagnoses it.
// Success means the reader goes on.
using PageSink = std::function<Result<void>(LogReport)>;

// A fresh page of the game: its ids, the two fixed limitations, and the
// third when the registered adapter version is absent or differs.
LogReport base_report(const Context& context);

// Builds the context again and compares the game root, the user roots, the
// adapter slug and version, the platform and the file-engine roots (same
// paths, same order); Conflict SCOPE_CHANGED on any difference, or the
// context's own error.
Result<void> check_scope(const transaction::FileEngine& engine, const Context& context);

// The reader: every full page through `sink`, the last (partly filled)
// page returned. Fails with Invalid OPTIONS_NOT_POSITIVE before reading
// anything, Io/Db for the temporary de-duplication store, Cancelled, the
// sink's error, or Db of the de-duplication store. In a diagnosis
// (`diagnose`) the page line cap is min(maxLinesPerFile, maxEvidence, 128)
// and the analyzer hooks of `analyzers` (may be null) run.
Result<LogReport> stream(const Context& context, const ReadOptions& options, bool diagnose,
                         const runtime::CancellationToken& cancel, const PageSink& sink,
                         const Analyzers* analyzers = nullptr);

// One page of the log read of `game_id` under the paging key
// "<scope>:<game id>" ("desktop" for the command; the agent's tool passes
// its own scope). `nextCursor` is set while more pages follow. Errors: the
// session errors of games::pages::Sessions::request, the context's, the
// reader's, SCOPE_CHANGED.
Result<LogReport> read_logs_page(LogPageSessions& sessions, const transaction::FileEngine& engine,
                                 std::string_view game_id, const ReadOptions& options, std::string_view scope,
                                 const runtime::CancellationToken& cancel);

}  // namespace tvl::diagnostics::paging
