#pragma once
// tvl::download_tasks run — the user interface's one way to bring a mod
// file into the library (the IPC command `download_mod`) and to stop it
// (`cancel_download`). The download form takes a resolution id made shortly
// before by the mod sources, registers the run under the page's task id,
// downloads through the download engine with "download://progress" events,
// and finishes it (target.h). The retry form files a saved download again
// by its artifact id, with no network, task or events.
//
// `DownloadTasks` is the registry of running download-form tasks (task id
// -> cancellation token), created empty at start-up and held by the shell;
// copies share one registry. Its mutex is held only for one check-and-
// insert, one removal or one cancel. The agent's download tools call the
// finishing operations directly and never appear here.
//
// Seams: the command layer deserialises `DownloadModArgs`, calls
// `download_mod` with the shell's Emitter and answers the receipt JSON; the
// source resolutions are reached through `TakeResolution`, which the
// command fills with sources::resolutions::Resolutions::take under the
// desktop scope.
//
// Threads: `run`, `retry` and `download_mod` block the calling thread for
// the whole download (an async worker, never the window thread); `cancel`
// may come from any thread at any moment.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/download/records.h"
#include "mods/download_dns/download_dns.h"
#include "mods/download_tasks/classification.h"
#include "mods/download_tasks/target.h"
#include "mods/sources/records.h"
#include "platform/events/events.h"
#include "platform/runtime/cancellation.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::download_tasks {

// Removes the resolution with this canonical id from the desktop scope and
// gives its file; Denied "下载解析 ID 不可用，请从来源重新解析版本" for one never
// issued, expired or of another scope.
using TakeResolution = std::function<Result<sources::ResolvedMod>(std::string_view resolution_id)>;

// One progress report, from the engine's thread, in order.
using ProgressFn = std::function<void(const download::DownloadProgress&)>;

// Emits "download://progress" {"progress": the report, "taskId": task id}
// through `emitter`; a failed emit is ignored.
ProgressFn progress_events(events::Emitter emitter, std::string task_id);

class DownloadTasks;

// A registered task: dropping it removes the entry for its id.
class Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

 private:
  friend class DownloadTasks;
  struct Registry;
  Guard(std::string task_id, std::shared_ptr<Registry> registry);
  std::string task_id_;
  std::shared_ptr<Registry> registry_;
};

class DownloadTasks {
 public:
  // `network` is what every run's download manager resolves and pins hosts
  // with (download_dns::Network::system in production).
  explicit DownloadTasks(sources::http::download_dns::Network network);

  // The download form. Invalid "下载任务ID无效" for a task id that is not 1
  // to 128 bytes of [A-Za-z0-9_-]; Conflict "下载任务已运行" while one runs
  // under it. The classification is resolved before the resolution is
  // taken, so a refused classification leaves it usable; from the take on
  // it is consumed whatever follows. Engine errors (Cancelled included)
  // pass on unchanged. The task's token is a child of `quit` (the
  // application's quit signal), so quitting ends the transfer as a cancel
  // does.
  Result<LibraryDownloadReceipt> run(std::string_view task_id, const transaction::FileEngine& engine,
                                     const TakeResolution& take, std::string_view resolution_id,
                                     const ClassificationInput& classification, const ProgressFn& progress,
                                     const runtime::CancellationToken& quit = {}) const;
  // The retry form: files the saved download `artifact_id` again.
  Result<LibraryDownloadReceipt> retry(const transaction::FileEngine& engine, std::string_view artifact_id,
                                       const ClassificationInput& classification) const;
  // Cancels the running task's token (its entry stays until the run ends);
  // NotFound "下载任务" when none runs under the id.
  Result<void> cancel(std::string_view task_id) const;

 private:
  Result<Guard> register_task(std::string_view task_id, const runtime::CancellationToken& token) const;

  std::shared_ptr<Guard::Registry> registry_;
  sources::http::download_dns::Network network_;
};

// The arguments of `download_mod`: "taskId", "resolutionId",
// "artifactId", "classification" (absent counts as empty).
struct DownloadModArgs {
  std::string task_id;
  std::optional<std::string> resolution_id;
  std::optional<std::string> artifact_id;
  std::optional<ClassificationInput> classification;
};
Result<void> json_read(json::Node in, DownloadModArgs& out);

// The body of `download_mod`: exactly one of the resolution id and the
// artifact id (Invalid "请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供"); a
// resolution id only in its canonical lower-case form (Invalid
// "下载只接受 resolve_mod 返回的 resolution_id"); then run or retry. The
// receipt comes back with its paths in the form shown to the user. `quit`
// goes to `run`.
Result<LibraryDownloadReceipt> download_mod(const DownloadTasks& tasks, const transaction::FileEngine& engine,
                                            const TakeResolution& take, const events::Emitter& emitter,
                                            const DownloadModArgs& args, const runtime::CancellationToken& quit = {});

}  // namespace tvl::download_tasks
