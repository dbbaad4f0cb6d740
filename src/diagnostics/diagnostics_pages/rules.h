#pragma once
// tvl::diagnostics rules — what a diagnosis makes of the files it has read:
// keyword signals of log lines, the entries of a Bethesda "Plugins.txt",
// the results the analyzers left on the file records, and the closing step
// that derives the status, the nothing-recognised cause and the repair
// suggestions. Every summary says what a signal suggests and what was not
// verified; no rule claims a fix, reorders a load order or installs
// anything.
//
// The rules read no database. Apart from one metadata read per enabled
// "Plugins.txt" entry and per install-record file (each after the context's
// guard) they work on text already read.
//
// Thread safety: pure over the caller's values, on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/analyzers.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/diagnosis.h"
#include "platform/runtime/cancellation.h"

namespace tvl::diagnostics {

inline constexpr std::string_view SUMMARY_VERSION = "日志提示运行时/游戏/模组版本可能不兼容；未验证实际版本约束";
inline constexpr std::string_view SUMMARY_DEPENDENCY = "日志提示可能缺少依赖或存在不兼容依赖；未解算版本或自动下载";
inline constexpr std::string_view SUMMARY_MISSING_FILE = "日志报告文件缺失；未将日志中的任意路径作为读取或修复目标";
inline constexpr std::string_view SUMMARY_LOADER = "日志提示加载器或模组加载失败；可能有其他根因，未执行程序验证";
inline constexpr std::string_view SUMMARY_FABRIC_FAILURE = "Fabric 日志记录了依赖解析失败；未确定具体冲突或修复方案";
inline constexpr std::string_view SUMMARY_UNSAFE_PLUGIN = "插件列表包含非插件名/不安全条目；没有把条目当成路径访问";
inline constexpr std::string_view SUMMARY_DUPLICATE_PLUGIN = "插件列表存在重复名称；未自动重排或删除条目";
inline constexpr std::string_view SUMMARY_PLUGIN_ABSENT =
    "启用列表中的插件文件在当前布局中不存在（文件名大小写按当前文件系统）";
inline constexpr std::string_view SUMMARY_PLUGIN_NOT_REGULAR = "启用的插件名对应的目标不是普通文件";
inline constexpr std::string_view SUMMARY_INSTALL_FILE_ABSENT = "启用安装记录中的文件不存在；记录可能陈旧，未自动重装";
inline constexpr std::string_view SUMMARY_NOTHING = "未在已检查的有限证据中识别到受支持模式；不表示游戏健康或故障已解决";

// Which group a lower-cased log line falls into, for the keyword rules:
// the first group with a phrase in the text. Negation phrases count only on
// word boundaries, so "10 errors" is not "0 errors".
enum class KeywordGroup : std::uint8_t { None, Negation, Version, Dependency, MissingFile, Loader };
KeywordGroup keyword_group(std::string_view lowered_text, std::string_view adapter_slug);
// The text lower-cased for the keyword rules (ASCII, and the two characters
// whose lower case holds an ASCII letter: U+212A, U+0130).
std::string lowered(std::string_view text);
// As lowered, into `out` (replaced), whose memory serves the next call.
void lower_into(std::string_view text, std::string& out);

// The diagnosis of the files of `report`, which becomes its `logs`. Uses
// `options.max_evidence` and `options.max_line_chars`; `analyzers` (may be
// null) gives the Fabric "unavailable" evidence. Cancelled between files.
Result<Diagnosis> diagnose_collected(const Context& context, std::string_view game_id, const ReadOptions& options,
                                     LogReport report, const runtime::CancellationToken& cancel,
                                     const Analyzers* analyzers = nullptr);

// Rebuilds the status, the nothing-recognised cause and the repair
// suggestions from the causes present; safe to call again.
void finish_diagnosis(Diagnosis& diagnosis);

// Checks that one recorded file of enabled install `install_id` (a JSON
// string or an object with a "path" string) still is a regular file.
void inspect_install_file(const Context& context, const ReadOptions& options, Diagnosis& diagnosis,
                          std::string_view install_id, const json::Value& entry);

}  // namespace tvl::diagnostics
