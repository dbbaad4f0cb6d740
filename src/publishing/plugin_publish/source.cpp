// Publication sources: the two records, the path rule, the read of a
// package folder and the draft proof.
#include "publishing/plugin_publish/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/drafts.h"
#include "store/db/db.h"

namespace tvl::plugin_publish {

namespace fs = std::filesystem;

namespace {

// Converts the record of a package's origin and its two files to and from strict JSON, and proves
// that a draft's folder still holds what was validated. The proof runs in a fixed order: validate
// the draft, take the write lock, confirm in the database that the draft is live, read the folder,
// compare hashes. The folder read sends each path through the managed-path check before it trusts
// the bytes. The lock travels out inside the proof, so the result stays true for as long as the
// caller keeps it.
constexpr std::string_view kKinds[] = {"draft", "installed"};

// The index must agree with the reader below, where variant 0 is the draft; reordering the table
// would swap the meaning of stored records.
std::string_view kind_name(const PublicationSource& s) { return s.draft() ? kKinds[0] : kKinds[1]; }

}  // namespace

// Each variant is filled in a local and moved into `out` only after `finish` succeeds, so a
// refused record leaves `out` as it was.
Result<void> json_read(json::Node in, PublicationSource& out) {
  json::TaggedReader tagged(in, "kind", kKinds, "PublicationSource");
  const auto kind = TVL_TRY(tagged.variant());
  if (kind == 0) {
    DraftSource d;
    auto r = tagged.fields("draft", json::Unknown::Refuse);
    r.required("draftId", d.draft_id).required("writeTransactionId", d.write_transaction_id);
    TVL_TRY(r.finish());
    out.value = std::move(d);
    return {};
  }
  InstalledSource s;
  auto r = tagged.fields("installed", json::Unknown::Refuse);
  r.required("slug", s.slug).required("source", s.source).optional("deploymentTransactionId",
                                                                    s.deployment_transaction_id);
  TVL_TRY(r.finish());
  out.value = std::move(s);
  return {};
}

void json_write(json::Writer& w, const PublicationSource& v) {
  w.begin_object().field("kind", kind_name(v));
  if (const auto* d = v.draft()) {
    w.field("draftId", d->draft_id).field("writeTransactionId", d->write_transaction_id);
  } else {
    // The dereference holds because the variant has only two alternatives and the draft one was
    // ruled out above.
    const auto& s = *v.installed();
    w.field("slug", s.slug).field("source", s.source).field("deploymentTransactionId", s.deployment_transaction_id);
  }
  w.end_object();
}

Result<void> json_read(json::Node in, PublicationFile& out) {
  json::ObjectReader r(in, "PublicationFile");
  r.required("name", out.name).required("size", out.size).required("sha256", out.sha256).required("text", out.text);
  return r.finish();
}

void json_write(json::Writer& w, const PublicationFile& v) {
  w.begin_object().field("name", v.name).field("size", v.size).field("sha256", v.sha256).field("text", v.text).end_object();
}

Result<void> read_file_pair(json::Node in, FilePair& out) {
  std::size_t count = 0;
  TVL_TRY(json::read_items(in, "a sequence of two files", [&](json::Node item) -> Result<void> {
    // Checked before indexing: a third item arrives with count 2 and is refused instead of being
    // written past the end of the array.
    if (count >= out.size()) return std::unexpected(json::custom_error("invalid length, expected 2 files"));
    TVL_TRY(json::read_into(item, out[count]));
    ++count;
    return {};
  }));
  // Catches the short case, which the callback cannot see: a one-item array ends the loop with
  // count 1.
  if (count != out.size()) return std::unexpected(json::custom_error("invalid length, expected 2 files"));
  return {};
}

AppError conflict(std::string message) { return AppError::conflict(std::move(message)); }

Result<void> validate_id(std::string_view id, std::string_view prefix) {
  // The length test comes first and guards the rest: it makes the index of the underscore and the
  // substring valid. With prefix "draft" an id has 5 + 1 + 32 = 38 characters; upper-case
  // hexadecimal digits are refused.
  const bool ok = id.size() == prefix.size() + 1 + 32 && id.starts_with(prefix) && id[prefix.size()] == '_' &&
                  id.substr(prefix.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!ok)
    return std::unexpected(
        AppError::invalid("Publication/provenance ID is invalid").keyed("publication.id_invalid", {}));
  return {};
}

Result<void> checked_path(const storage::AppPaths& paths, const fs::path& path) {
  const fs::path& root = paths.root();
  TVL_TRY(paths.stable_directory(root));
  // fault: the source path is made here from checked ids
  const auto escape = [] { return AppError::path_escape("Publication source is not a managed package path"); };
  if (!path.is_absolute()) return std::unexpected(escape());
  for (const auto& part : path) {
    if (part == "." || part == "..") return std::unexpected(escape());
  }
  // Compares whole components, not text. With root /data/tvl, the path /data/tvl2/x fails at
  // "tvl2", although its text starts with the root. After the loop `p` stands on the first
  // component below the root, where the walk continues.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return std::unexpected(escape());
  }
  // fault: the source path is made here from checked ids
  if (path.lexically_relative(root).empty()) return std::unexpected(AppError::invalid("Invalid source path"));
  fs::path walked = root;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;  // a trailing separator
    walked /= *p;
    struct stat st {};
    // `lstat` reports on the link itself, so a link in a middle component is seen here instead of
    // being followed. A missing component ends the walk with its errno.
    if (::lstat(walked.c_str(), &st) != 0) return std::unexpected(AppError::io_errno(errno, error::op("lstat", walked)));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(
          AppError::denied("Publication source contains a symlink").keyed("publication.source_link", {}));
  }
  std::error_code ec;
  // The walk covers just the components below the root; resolving the whole path also notices a
  // redirection in the root's own part.
  const auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("realpath", path)));
  if (canonical != path)
    return std::unexpected(
        AppError::denied("Publication source was redirected").keyed("publication.source_redirected", {}));
  return {};
}

Result<FilePair> read_files(const transaction::FileEngine& engine, const fs::path& directory) {
  const auto& paths = engine.paths();
  TVL_TRY(checked_path(paths, directory));
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return std::unexpected(AppError::io_errno(errno, error::op("lstat", directory)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        AppError::invalid("Publication source is not a directory").keyed("publication.source_not_folder", {}));
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // Three names are enough to refuse the folder, so a folder with thousands of entries is not
  // listed to its end. Both the constructor and `increment` report through `ec`, which is tested
  // after the loop, before the names are judged.
  for (; !ec && it != fs::directory_iterator() && names.size() < 3; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  if (ec) return std::unexpected(AppError::io(ec, error::op("readdir", directory)));
  if (names != std::set<std::string>{std::string(kAdapterFile), std::string(kSkillFile)}) {
    return std::unexpected(AppError::denied("Publication package must contain exactly adapter.json and SKILL.md")
                               .keyed("publication.source_two_files", {}));
  }
  FilePair files;
  // Callers rely on this order by index: `prove_draft` compares element 0 with the adapter hash
  // and element 1 with the skill hash.
  const std::string_view order[] = {kAdapterFile, kSkillFile};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto file = directory / std::string(order[i]);
    TVL_TRY(checked_path(paths, file));
    auto text = TVL_TRY(plugins::read_local_text(file, std::nullopt));
    // The path is checked again after the read, so a component replaced by a link in the meantime
    // makes the read fail instead of returning its text.
    TVL_TRY(checked_path(paths, file));
    files[i].name = std::string(order[i]);
    // Size and hash come from the bytes just read, not from file metadata, so the three fields
    // describe the same content. Both must be taken before the text is moved away below.
    files[i].size = text.size();
    files[i].sha256 = util::sha256_bytes(text);
    files[i].text = std::move(text);
  }
  return files;
}

Result<std::optional<transaction::WriteGuard>> lock_live_draft_source(const transaction::FileEngine& engine,
                                                                      const PublicationSource& source) {
  const auto* draft = source.draft();
  if (!draft) return std::optional<transaction::WriteGuard>{};
  // Taken before the query, so that the answer still holds when the guard reaches the caller. An
  // early return drops the guard.
  auto guard = transaction::write_lock();
  bool live = false;
  {
    // The inner block gives the connection back before the guard is returned; the caller goes on
    // with the write lock alone and can use the database itself.
    auto conn = engine.db().conn();
    TVL_TRY(plugin_workflow::ensure_draft_not_deleted(*conn, draft->draft_id));
    // Both ids must match the same row. If a draft recorded with transaction A now points to
    // transaction B, the join finds nothing for A, even when B is committed.
    live = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM plugin_drafts d JOIN file_transactions f\n"
        "         ON f.id=d.write_transaction_id WHERE d.id=?1 AND f.id=?2 AND f.status='committed')",
        draft->draft_id, draft->write_transaction_id));
  }
  if (!live)
    return std::unexpected(conflict("插件草稿写入事务不再处于已提交状态").keyed("publication.draft_not_live", {}));
  return std::optional<transaction::WriteGuard>(std::move(guard));
}

// Validation runs before the lock is taken, because it takes the write lock itself. The draft may
// change in that gap, so its state and its hashes are both checked again under the lock.
Result<Proof> prove_draft(const transaction::FileEngine& engine, std::string_view draft_id) {
  auto validation = TVL_TRY(plugin_workflow::validate_draft(engine, draft_id));
  if (!validation.valid || validation.transaction_status != "committed") {
    return std::unexpected(
        AppError::denied("Only a valid committed draft can be published").keyed("publication.draft_not_valid", {}));
  }
  Proof proof;
  // Pins the transaction id seen by the validation; the liveness query then fails if the draft has
  // moved on to another one.
  proof.source.value = DraftSource{std::string(draft_id), validation.draft.write_transaction_id};
  proof.lock = TVL_TRY(lock_live_draft_source(engine, proof.source));
  proof.files = TVL_TRY(read_files(engine, validation.draft.path));
  // fault: a valid draft always has its hashes
  if (!validation.hashes) return std::unexpected(AppError::invalid("Draft provenance has no hashes"));
  if (proof.files[0].sha256 != validation.hashes->adapter_sha256 ||
      proof.files[1].sha256 != validation.hashes->skill_sha256) {
    return std::unexpected(conflict("Draft changed after validation").keyed("publication.draft_changed", {}));
  }
  proof.slug = validation.draft.slug;
  return proof;
}

}  // namespace tvl::plugin_publish
