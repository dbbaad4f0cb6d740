#pragma once
// tvl::plugin_publish provenance: the proof that an installed adapter
// package is exactly what the application deployed there itself, through a
// reviewed copy plan from one of its own drafts, whose reviewed write plan
// in turn put those bytes into the draft folder.
//
// Places below the data folder: the installed folder "plugins/games/<slug>",
// the draft folder "staging/plugin-drafts/<draft id>/<slug>", the draft's
// scratch folder "staging/plugin-scratch/<draft id>".
//
// Locks: `with_installed_source` holds the write lock from before the
// registry read until the closure has returned (not the workflow lock); the
// database mutex for one statement at a time. Callers hold neither and the
// closure takes neither. Blocking.

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "publishing/plugin_publish/source.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::plugin_publish {

namespace installed_provenance_records {
// What the proof reads of a deployment record; other keys are ignored.
struct Content {
  std::string adapter_json;    // "adapterJson"
  std::string skill_markdown;  // "skillMarkdown"
  plugin_workflow::PackageHashes hashes;
};
Result<void> json_read(json::Node in, Content& out);
struct Deployment {
  std::uint32_t schema_version = 0;  // "schemaVersion"
  Content content;
};
Result<void> json_read(json::Node in, Deployment& out);
}  // namespace installed_provenance_records

// The committed deployment transaction that put exactly `files` into
// `installed_dir` from a registered draft, after both reviewed plans were
// checked against the files.
Result<std::string> installed_provenance(const transaction::FileEngine& engine, std::string_view slug,
                                         const std::filesystem::path& installed_dir, const FilePair& files);

// `plan` is the reviewed two-copy plan of `transaction_id` that copied
// exactly `files` from `source_dir` to `destination_dir`.
Result<void> verify_plan(const transaction::FilePlan& plan, std::string_view transaction_id,
                         const std::filesystem::path& source_dir, const std::filesystem::path& destination_dir,
                         const FilePair& files);

// The installed proof itself: slug rule; registry row (NotFound "Installed
// package"; Denied "Installed package is unverified or has unknown
// ownership"); the folder's files parsed and equal to the registered
// manifest (Conflict "Installed adapter differs from its registry entry");
// then the provenance. The lock is held in the proof.
Result<Proof> prove_installed(const transaction::FileEngine& engine, std::string_view slug);

template <typename F>
auto with_installed_source(const transaction::FileEngine& engine, std::string_view slug, F&& fn)
    -> std::invoke_result_t<F, PublicationSource, std::string, FilePair> {
  auto proof = prove_installed(engine, slug);
  if (!proof) return std::unexpected(std::move(proof).error());
  return std::forward<F>(fn)(std::move(proof->source), std::move(proof->slug), std::move(proof->files));
}

}  // namespace tvl::plugin_publish
