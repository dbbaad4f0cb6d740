#pragma once
// tvl::plugin_publish sources: which package a publication comes from, the
// two files as read from disk, and the proof that the application produced
// them itself (a committed, validated draft here; an installed package in
// provenance.h).
//
// A proof is never handed out to be trusted later: the proving call runs
// the caller's closure with (source, slug, files) while the file engine's
// write lock that keeps the proof true is still held, and returns what the
// closure returns. The closure must not take the write lock or the workflow
// lock; it may lock the database and open its own transaction.
//
// Records are read strictly (unknown, repeated and missing keys refused) and
// written compact in field order; a pair of files is always "adapter.json"
// then "SKILL.md".
//
// Locks: `with_draft_source` takes the workflow lock and the write lock for
// the validation, then the write lock again for the read and the closure.
// Callers hold neither. Blocking; the blocking pool, never the window thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "store/storage/storage.h"

namespace tvl::plugin_publish {

struct DraftSource {
  std::string draft_id;              // "draftId"
  std::string write_transaction_id;  // "writeTransactionId"
  bool operator==(const DraftSource&) const = default;
};
struct InstalledSource {
  std::string slug;
  std::string source;                                    // the registry row's source
  std::optional<std::string> deployment_transaction_id;  // "deploymentTransactionId", null when absent
  bool operator==(const InstalledSource&) const = default;
};

// Tagged by "kind" ("draft" or "installed").
struct PublicationSource {
  std::variant<DraftSource, InstalledSource> value;
  const DraftSource* draft() const { return std::get_if<DraftSource>(&value); }
  const InstalledSource* installed() const { return std::get_if<InstalledSource>(&value); }
  bool operator==(const PublicationSource&) const = default;
};
Result<void> json_read(json::Node in, PublicationSource& out);
void json_write(json::Writer& w, const PublicationSource& v);

struct PublicationFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string text;
  bool operator==(const PublicationFile&) const = default;
};
Result<void> json_read(json::Node in, PublicationFile& out);
void json_write(json::Writer& w, const PublicationFile& v);

// "adapter.json" first, "SKILL.md" second; exactly two in JSON.
using FilePair = std::array<PublicationFile, 2>;
Result<void> read_file_pair(json::Node in, FilePair& out);

inline constexpr std::string_view kAdapterFile = "adapter.json";
inline constexpr std::string_view kSkillFile = "SKILL.md";

// The Conflict error carrying `message`.
AppError conflict(std::string message);

// prefix, "_" and 32 lower-case hexadecimal digits; else Invalid
// "Publication/provenance ID is invalid".
Result<void> validate_id(std::string_view id, std::string_view prefix);

// A safe, managed, link-free path under the data folder: the data folder is
// still stable (its error passes through); the path is absolute, below it and
// free of "." and ".." (PathEscape "Publication source is not a managed
// package path"); no component on the way is a link (Denied "Publication
// source contains a symlink"; metadata errors, a missing component included,
// are Io); its canonical form is the path itself (Denied "Publication source
// was redirected").
Result<void> checked_path(const storage::AppPaths& paths, const std::filesystem::path& path);

// The pair read from a directory holding exactly the two files (Denied
// "Publication package must contain exactly adapter.json and SKILL.md";
// Invalid "Publication source is not a directory"). No size limit.
Result<FilePair> read_files(const transaction::FileEngine& engine, const std::filesystem::path& directory);

// For a draft source: the held write lock once the draft is not deleted
// (the workflow's conflict) and its write transaction is still committed
// (else Conflict "插件草稿写入事务不再处于已提交状态"). For an installed one:
// no lock.
Result<std::optional<transaction::WriteGuard>> lock_live_draft_source(const transaction::FileEngine& engine,
                                                                      const PublicationSource& source);

// A proven source with the write lock that keeps it true.
struct Proof {
  PublicationSource source;
  std::string slug;
  FilePair files;
  std::optional<transaction::WriteGuard> lock;
};
// The draft proof itself: the draft validated, valid and committed (else
// Denied "Only a valid committed draft can be published"), live under the
// lock, its files read under it and equal to the validated hashes (Invalid
// "Draft provenance has no hashes"; Conflict "Draft changed after
// validation").
Result<Proof> prove_draft(const transaction::FileEngine& engine, std::string_view draft_id);

// Runs `fn(source, slug, files)` under the proof; `fn` returns a Result.
template <typename F>
auto with_draft_source(const transaction::FileEngine& engine, std::string_view draft_id, F&& fn)
    -> std::invoke_result_t<F, PublicationSource, std::string, FilePair> {
  auto proof = prove_draft(engine, draft_id);
  if (!proof) return std::unexpected(std::move(proof).error());
  return std::forward<F>(fn)(std::move(proof->source), std::move(proof->slug), std::move(proof->files));
}

}  // namespace tvl::plugin_publish
