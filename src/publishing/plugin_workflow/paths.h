#pragma once
// tvl::plugin_workflow paths: the workflow's places in the data folder, the
// one check every workflow path passes before it is read, written or handed
// to the file engine, the draft id rule and the workflow lock.
//
// Places (below the data folder): "staging/plugin-drafts/<draft id>/<slug>"
// (a draft), "staging/plugin-scratch/<name>" (the files a draft's plan
// copies from), "plugins/games/<slug>" (an installed package). A path is
// checked again at every use; nothing caches a checked path, because the
// check is not atomic with what follows it.
//
// The workflow lock guards no data: while one workflow operation holds it,
// no other plugin-workflow change or check runs. Lock order, outermost
// first: the skills lock, the workflow lock, the file engine's write lock,
// the database mutex. No operation takes the workflow lock while it holds
// the write lock or the database mutex; the hooks the engine runs under its
// write lock never take it. Not re-entrant. Any thread but the window
// thread.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"

namespace tvl::plugin_workflow {

namespace fs = std::filesystem;

using WorkflowGuard = std::unique_lock<std::mutex>;

// Blocks until the process-wide workflow lock (WORKFLOW_LOCK) is free and
// returns its guard.
WorkflowGuard workflow_lock();

// The path when it passes the check: the data folder is still a stable
// directory (its error passes through); the path is absolute, inside the
// data folder and free of ".." (else PathEscape with its display text); no
// existing component below the data folder is a link (Denied
// "拒绝包路径符号链接: <path up to the link>"); and its canonical form is the
// path itself (Denied "包路径已被重定向"). A path that does not exist yet
// passes. Metadata errors other than "not found" are Io.
Result<fs::path> checked_path(const transaction::FileEngine& engine, const fs::path& path);

// data/staging/plugin-drafts/<draft id>/<slug>, after the id and slug rules.
Result<fs::path> draft_path(const transaction::FileEngine& engine, std::string_view draft_id, std::string_view slug);
// data/plugins/games/<slug>, after the slug rule.
Result<fs::path> install_path(const transaction::FileEngine& engine, std::string_view slug);
// data/staging/plugin-scratch/<name>; the name is the caller's checked id.
Result<fs::path> scratch_path(const transaction::FileEngine& engine, std::string_view name);

// "draft_" and 32 lower-case hexadecimal digits; else Invalid "草稿 ID 格式无效".
Result<void> validate_draft_id(std::string_view text);

// The Invalid error carrying `message` unchanged.
AppError invalid(std::string message);

// A stored RFC 3339 time as a point in time (its offset applied), or none
// when absent or not of that form. Never an error.
std::optional<std::chrono::system_clock::time_point> recorded_time(const std::optional<std::string>& text);

}  // namespace tvl::plugin_workflow
