/*
 * Turns a verified download into a library entry in two persistent steps: the catalog record, then
 * the filing. Filing reads the record back by artifact id, so a first attempt and a later retry
 * both work from what the catalog stored. The two steps fail with different messages, since only a
 * recorded download can be filed again by its id. `finish` and `retry_saved` consume the target:
 * they move it into a job on the blocking pool and wait for the answer, so `saved_for_retry` has
 * to be called before `retry_saved`, while the target is still whole.
 */
#include "mods/download_tasks/target.h"

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "files/transaction/engine.h"
#include "mods/artifacts/catalog.h"
#include "mods/library_intent/intent.h"
#include "mods/library_intent/text_rules.h"
#include "mods/mod_library/catalog_ingest.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "store/storage/storage.h"

namespace tvl::download_tasks {
namespace {

// What a filing job hands back: its own outcome, so that a job that did not
// complete (refused by a runtime shutting down, or failed abnormally) is
// told apart from one that answered an error.
struct Filed {
  Result<LibraryDownloadReceipt> outcome;
};

// The outer Result tells whether the task completed, the `Filed` inside it what the job answered,
// so callers test the outer one first. The job is moved into the task and runs on a pool thread
// while `get` holds this one.
template <typename F>
Result<Filed> on_blocking_pool(const transaction::FileEngine& engine, F job) {
  auto task = engine.env().runtime().spawn_blocking([job = std::move(job)]() mutable { return Filed{job()}; });
  return task.get();
}

// An absent record becomes NotFound here, while an error of the lookup itself passes on unchanged.
Result<artifacts::ArtifactRecord> saved_record(const transaction::FileEngine& engine, std::string_view id) {
  auto record = TVL_TRY(artifacts::for_id(engine, id));
  if (!record) return fail(AppError::not_found("已保存的下载回执").keyed("download.receipt_missing", {}));
  return std::move(*record);
}

// The view points into `text`, so the optional must outlive it. The jobs below call this on their
// captured target, which lives as long as the job.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

}  // namespace

LibraryDownloadReceipt LibraryDownloadReceipt::into_user_paths() const { return *this; }

// `write_fields` adds its keys to the object opened here, so the artifact's keys and the entry's
// share one flat level.
void json_write(json::Writer& w, const LibraryDownloadReceipt& r) {
  w.begin_object();
  download::write_fields(w, r.artifact);
  w.field("artifactId", r.artifact_id)
      .field("gameId", r.game_id)
      .field("gameName", r.game_name)
      .field("projectPage", r.project_page)
      .field("authorHint", r.author_hint);
  w.end_object();
}

void json_write(json::Writer& w, const DownloadTarget& t) {
  w.begin_object().field("gameId", t.game_id).field("gameName", t.game_name);
  if (t.author) w.field("author", *t.author);
  if (t.project_page) w.field("projectPage", *t.project_page);
  w.end_object();
}

bool valid_retry_artifact_id(std::string_view text) { return mod_library::is_canonical_uuid(text); }

Result<LibraryDownloadReceipt> receipt(const transaction::FileEngine& engine, const download::DownloadArtifact& artifact,
                                       const mod_library::LibraryEntry& entry) {
  // Joined before anything is built, so a refused archive path yields no receipt. The result
  // replaces the artifact's own path below: the receipt points at the library's archive, not at
  // where the download was saved.
  auto path = TVL_TRY(paths::safe_join(engine.paths().root(), entry.archive_relative_path));
  LibraryDownloadReceipt out;
  out.artifact = artifact;
  out.artifact.path = std::move(path);
  out.artifact_id = entry.id;
  out.game_id = entry.game_id;
  out.game_name = entry.game_name;
  out.project_page = entry.project_page;
  out.author_hint = entry.author_hint;
  return out;
}

Result<LibraryDownloadReceipt> DownloadTarget::finish(const transaction::FileEngine& engine,
                                                      download::DownloadArtifact artifact,
                                                      const FinishSource& source) && {
  // Read from the target before it is moved into the job; the recorded intent and the first filing
  // use the same values.
  const mod_library::DownloadMetadata metadata{project_page, author};
  auto intent = TVL_TRY(mod_library::NativeDownloadIntent::make(game_name, view(game_id), metadata));
  // The id ties the steps together: the job finds the record by it, and the filing error quotes it
  // for the retry.
  const std::string artifact_id = artifact.id;

  const auto recorded = std::visit(
      [&](const auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        // A resolved mod is recorded with the intent as it stands. The other two sources first
        // pass the address the bytes came from to `without_transport_page`.
        if constexpr (std::is_same_v<S, ResolvedSource>) {
          return artifacts::record_resolved(engine, artifact, s.file, intent);
        } else if constexpr (std::is_same_v<S, WebTransferSource>) {
          artifacts::CatalogMetadata m;
          m.source_id = "web";
          m.name = artifact.filename;
          m.native_library_intent = intent.without_transport_page(s.url);
          return artifacts::record_with_metadata(engine, artifact, m);
        } else {
          return artifacts::record_brennix_file_with_library_intent(
              engine, artifact, s.work_id, s.file_id, intent.without_transport_page(s.transport_url));
        }
      },
      source);
  // Without a record there is nothing to file from, so a recording failure ends here.
  if (!recorded)
    return fail(AppError::other(
        fmt::format("下载文件已保存，但无法记录回执；请勿重复下载。{}", recorded.error().display()))
                    .keyed("download.receipt_not_recorded", {}));

  // Engine, id and metadata are copied and the target is moved, so the job owns what it uses. No
  // field of this target may be read after this line.
  auto filed = on_blocking_pool(engine, [engine, artifact_id, target = std::move(*this),
                                         metadata]() -> Result<LibraryDownloadReceipt> {
    const auto record = TVL_TRY(saved_record(engine, artifact_id));
    const auto entry = TVL_TRY(mod_library::ingest_catalog(engine, record, target.game_name, view(target.game_id),
                                                           mod_library::CatalogIngestMode::fresh(metadata)));
    return receipt(engine, record.artifact, entry);
  });
  // A job that did not complete is turned into an ordinary error, so both kinds of failure get the
  // message with the artifact id below.
  Result<LibraryDownloadReceipt> outcome =
      filed ? std::move(filed->outcome) : Result<LibraryDownloadReceipt>(fail(AppError::other("下载入库任务未完成")));
  if (!outcome)
    return fail(AppError::other(fmt::format(
        "下载文件已保存，但尚未入库（artifactId={}）。请重试该回执（桌面 Agent: retry_mod_library_download），不要重新下载。{}",
        artifact_id, outcome.error().display()))
                    .keyed("download.saved_not_filed", {}));
  return outcome;
}

Result<artifacts::ArtifactRecord> DownloadTarget::saved_for_retry(const transaction::FileEngine& engine,
                                                                  std::string_view receipt_id) const {
  // The form of the id is checked before the catalog is asked.
  if (!valid_retry_artifact_id(receipt_id)) return fail(AppError::invalid("下载回执 ID 无效"));
  auto record = TVL_TRY(saved_record(engine, receipt_id));
  if (!record.native_library_intent)
    return fail(AppError::denied("该回执不是已分类的原生下载，不能用重试入库。"));
  TVL_TRY(record.native_library_intent->check_target(game_name, view(game_id)));
  // Filing again uses the stored intent, so a new author or page would have no effect; it is
  // refused instead of being dropped silently.
  if (author || project_page) return fail(AppError::invalid("重试不能更改原下载的作者或项目页"));
  return record;
}

Result<LibraryDownloadReceipt> DownloadTarget::retry_saved(artifacts::ArtifactRecord record,
                                                           const transaction::FileEngine& engine,
                                                           const runtime::CancellationToken& token) && {
  auto filed = on_blocking_pool(engine, [engine, record = std::move(record), target = std::move(*this),
                                         token]() -> Result<LibraryDownloadReceipt> {
    // Looked at once, as the job starts. A cancel that comes later does not stop the filing,
    // because `ingest_catalog` is not handed the token.
    if (token.is_cancelled()) return fail(AppError::cancelled());
    const auto entry = TVL_TRY(mod_library::ingest_catalog(engine, record, target.game_name, view(target.game_id),
                                                           mod_library::CatalogIngestMode::retry()));
    return receipt(engine, record.artifact, entry);
  });
  if (!filed) return fail(AppError::other("下载入库重试未完成"));
  return std::move(filed->outcome);
}

}  // namespace tvl::download_tasks
