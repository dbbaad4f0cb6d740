/*
 * Runs downloads under ids that another thread can cancel. A run puts a child of the quit token
 * into a shared map and holds a Guard until filing has ended, so its id stays taken for that whole
 * time. The order within a run matters: id, classification, resolution, transfer, filing, with the
 * checks that can refuse placed before the resolution is consumed. A retry touches neither the map
 * nor the progress events, and `download_mod` chooses between the two forms from its arguments.
 */
#include "mods/download_tasks/tasks.h"

#include <algorithm>

#include "files/transaction/engine.h"
#include "mods/download_manager/download_manager.h"
#include "mods/library_intent/text_rules.h"
#include "mods/resolutions/resolutions.h"

namespace tvl::download_tasks {

// `mu` guards `tasks`. `std::less<>` lets the map be searched by string_view without building a
// string. Guards share ownership, so the registry lives on while one of them still has an entry to
// remove.
struct Guard::Registry {
  std::mutex mu;
  std::map<std::string, runtime::CancellationToken, std::less<>> tasks;
};

namespace {

// Plain ASCII ranges keep the answer independent of the locale: "dl_7-x" passes, "a b" fails on
// the space, and so does a byte above 127.
bool valid_task_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// What every run hands the engine: three attempts, half a second before the
// first retry, half an hour in all, and no byte cap of the run's own.
download::DownloadOptions run_options() {
  download::DownloadOptions options;
  options.max_attempts = 3;
  options.retry_delay = std::chrono::milliseconds(500);
  options.read_timeout = std::chrono::milliseconds(1'800'000);
  options.max_bytes = UINT64_MAX;
  return options;
}

}  // namespace

ProgressFn progress_events(events::Emitter emitter, std::string task_id) {
  // The callback owns the emitter and the id, so it does not depend on the caller's arguments
  // staying alive. A report that cannot be serialised is skipped and the download goes on.
  return [emitter = std::move(emitter), task_id = std::move(task_id)](const download::DownloadProgress& progress) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object().field("progress", progress).field("taskId", task_id).end_object();
    if (!w.finish()) return;
    emitter.emit("download://progress", std::move(payload));
  };
}

Guard::Guard(std::string task_id, std::shared_ptr<Registry> registry)
    : task_id_(std::move(task_id)), registry_(std::move(registry)) {}

// The moved-from Guard is left with a null registry, which its destructor takes to mean that there
// is nothing to remove.
Guard::Guard(Guard&& other) noexcept
    : task_id_(std::move(other.task_id_)), registry_(std::move(other.registry_)) {}

Guard::~Guard() {
  if (!registry_) return;
  // Declared outside the locked block, so the token taken from the map is destroyed after the
  // mutex is released.
  runtime::CancellationToken released;
  {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->tasks.find(task_id_);
    if (it == registry_->tasks.end()) return;
    released = std::move(it->second);
    registry_->tasks.erase(it);
  }
}

DownloadTasks::DownloadTasks(sources::http::download_dns::Network network)
    : registry_(std::make_shared<Guard::Registry>()), network_(std::move(network)) {}

Result<Guard> DownloadTasks::register_task(std::string_view task_id, const runtime::CancellationToken& token) const {
  // One lock covers the look-up and the insert; otherwise two calls with the same id could both
  // find it free.
  std::lock_guard lock(registry_->mu);
  if (registry_->tasks.contains(task_id)) return fail(AppError::conflict("下载任务已运行"));
  registry_->tasks.emplace(std::string(task_id), token);
  // Moving the Guard into the Result empties the temporary. If it kept its registry, its
  // destructor would lock `mu` again while this function still holds it.
  return Guard(std::string(task_id), registry_);
}

Result<LibraryDownloadReceipt> DownloadTasks::run(std::string_view task_id, const transaction::FileEngine& engine,
                                                  const TakeResolution& take, std::string_view resolution_id,
                                                  const ClassificationInput& classification,
                                                  const ProgressFn& progress,
                                                  const runtime::CancellationToken& quit) const {
  if (!valid_task_id(task_id)) return fail(AppError::invalid("下载任务ID无效"));
  // A child token lets `cancel` end this run alone, while quitting still reaches it through the
  // parent.
  const runtime::CancellationToken token = quit.child();
  // Never read, but it must stay in scope: its destructor frees the id on every way out, including
  // the early error returns below.
  const auto guard = TVL_TRY(register_task(task_id, token));
  auto target = TVL_TRY(classification.resolve_target(engine));
  // fault: start-up hands every download run its resolutions
  if (!take) return fail(AppError::other("download run without the source resolutions"));
  // From here on the resolution is consumed, whatever happens next.
  const auto resolved = TVL_TRY(take(resolution_id));
  const auto manager =
      TVL_TRY(download::DownloadManager::with_options(engine.paths(), run_options(), engine.env(), network_));
  auto artifact = TVL_TRY(manager.download_mod(resolved, progress, token));
  // Filing gets no token, so a cancel that arrives after the transfer no longer stops the run.
  // `resolved` is used a second time here, as the source to record.
  return std::move(target).finish(engine, std::move(artifact), ResolvedSource{resolved});
}

Result<LibraryDownloadReceipt> DownloadTasks::retry(const transaction::FileEngine& engine, std::string_view artifact_id,
                                                    const ClassificationInput& classification) const {
  auto target = TVL_TRY(classification.resolve_target(engine));
  auto record = TVL_TRY(target.saved_for_retry(engine, artifact_id));
  // Nothing else holds this token, so a retry cannot be cancelled from outside.
  const runtime::CancellationToken token;
  return std::move(target).retry_saved(std::move(record), engine, token);
}

Result<void> DownloadTasks::cancel(std::string_view task_id) const {
  std::lock_guard lock(registry_->mu);
  auto it = registry_->tasks.find(task_id);
  if (it == registry_->tasks.end()) return fail(AppError::not_found("下载任务").keyed("download.task_missing", {}));
  // The entry is left for the Guard to erase, so a new run under this id meets Conflict until the
  // cancelled one has returned.
  it->second.cancel();
  return {};
}

Result<void> json_read(json::Node in, DownloadModArgs& out) {
  json::ObjectReader r(in, "DownloadModArgs");
  r.required("taskId", out.task_id)
      .optional("resolutionId", out.resolution_id)
      .optional("artifactId", out.artifact_id)
      .optional("classification", out.classification);
  return r.finish();
}

Result<LibraryDownloadReceipt> download_mod(const DownloadTasks& tasks, const transaction::FileEngine& engine,
                                            const TakeResolution& take, const events::Emitter& emitter,
                                            const DownloadModArgs& args, const runtime::CancellationToken& quit) {
  // Equal means both given or both missing; either way the choice of form would be unclear.
  if (args.resolution_id.has_value() == args.artifact_id.has_value())
    return fail(AppError::invalid("请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供"));
  const auto classification = args.classification.value_or(ClassificationInput{});
  if (args.resolution_id) {
    // Checked ahead of `run`, so a malformed id registers no task and takes no resolution.
    TVL_TRY(sources::resolutions::resolution_id(*args.resolution_id));
    const auto progress = progress_events(emitter, args.task_id);
    auto out = TVL_TRY(tasks.run(args.task_id, engine, take, *args.resolution_id, classification, progress, quit));
    return out.into_user_paths();
  }
  auto out = TVL_TRY(tasks.retry(engine, *args.artifact_id, classification));
  return out.into_user_paths();
}

}  // namespace tvl::download_tasks
