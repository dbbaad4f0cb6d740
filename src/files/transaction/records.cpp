// JSON forms of the plan, journal, trash and snapshot records. Key order on
// writing is fixed (stored rows are read by JSON path and digests run over
// the written bytes); every key is always written, absent values as null.

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/paths/paths.h"
#include "files/transaction/records.h"
#include "store/storage/storage.h"

namespace tvl::transaction {

namespace {

// Turns each plan, journal, trash and snapshot record into JSON and back through json_read and
// json_write pairs, and derives a few views from records already in memory. A writer emits its
// keys in a fixed sequence, while its reader looks them up by name and reports the outcome through
// finish(). The records nest: a plan holds entries, an entry holds an operation and fingerprints,
// and a journal entry repeats the planned entry beside its renames, so a changed key shows up in
// every record that contains it. JournalEntry::copy_layer interprets a stored journal entry, and
// read_snapshot_manifest feeds a file's text to the snapshot reader.
constexpr std::array<std::string_view, 6> kOpNames = {"copy", "move", "mkdir", "write_text", "compress", "extract"};
// Indexed in step with kOpNames and Op: index 1 is "move", "Move" and Op::Move. A new operation
// needs its place in all three.
constexpr std::array<std::string_view, 6> kVariantNames = {"Copy", "Move", "Mkdir", "WriteText", "Compress",
                                                           "Extract"};

}  // namespace

// The argument only selects the overload; its value is not looked at.
std::span<const std::string_view> json_variants(Op) { return kOpNames; }
// Indexes without a range check, so `op` must be one of the six enumerators.
std::string_view op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

// Fields the variant does not use are skipped: two Mkdir operations with the same `dst` are equal
// even if their `src` differ.
bool operator==(const FileOp& a, const FileOp& b) {
  if (a.op != b.op || a.dst != b.dst) return false;
  if (a.has_source() && a.src != b.src) return false;
  if (a.op == Op::WriteText && a.content != b.content) return false;
  return true;
}

// The "op" text decides which further keys are required, so it is resolved before the fields are
// read. The record is built in a local and moved to `out` last, so a failed read leaves `out` as
// it was.
Result<void> json_read(json::Node in, FileOp& out) {
  json::TaggedReader tagged(in, "op", kOpNames, "FileOp");
  const std::size_t index = TVL_TRY(tagged.variant());
  FileOp op;
  // The position in kOpNames becomes the enum value directly: "write_text" is found at index 3,
  // which is Op::WriteText. This has to be set before has_source() is asked below.
  op.op = static_cast<Op>(index);
  auto r = tagged.fields(kVariantNames[index]);
  if (op.has_source()) r.required("src", op.src);
  r.required("dst", op.dst);
  if (op.op == Op::WriteText) r.required("content", op.content);
  TVL_TRY(r.finish());
  out = std::move(op);
  return {};
}

// Keys the variant does not use are left out rather than written as null: a Mkdir gives only "op"
// and "dst".
void json_write(json::Writer& w, const FileOp& op) {
  w.begin_object().field("op", op_name(op.op));
  if (op.has_source()) w.field("src", op.src);
  w.field("dst", op.dst);
  if (op.op == Op::WriteText) w.field("content", op.content);
  w.end_object();
}

// Reads straight into `out`, unlike the FileOp reader, so after a failure `out` may be partly
// filled and should not be used. The outcome of the chained calls comes from finish(), which is
// why it must be returned.
Result<void> json_read(json::Node in, Fingerprint& out) {
  json::ObjectReader r(in, "Fingerprint", json::Unknown::Ignore);
  r.required("kind", out.kind).required("size", out.size).required("sha256", out.sha256);
  return r.finish();
}

void json_write(json::Writer& w, const Fingerprint& f) {
  w.begin_object().field("kind", f.kind).field("size", f.size).field("sha256", f.sha256).end_object();
}

// Both fingerprints are cleared first, so a reused `out` cannot keep one from an earlier read. A
// leftover `before` would claim that the target existed at plan time.
Result<void> json_read(json::Node in, PlannedEntry& out) {
  out.before.reset();
  out.source.reset();
  json::ObjectReader r(in, "PlannedEntry", json::Unknown::Ignore);
  r.required("operation", out.operation)
      .optional("before", out.before)
      .optional("source", out.source)
      .required("impact", out.impact);
  return r.finish();
}

void json_write(json::Writer& w, const PlannedEntry& e) {
  w.begin_object()
      .field("operation", e.operation)
      .field("before", e.before)
      .field("source", e.source)
      .field("impact", e.impact)
      .end_object();
}

Result<void> json_read(json::Node in, FilePlan& out) {
  // A plan stored without this key reads as false, whatever `out` held.
  out.requires_review = false;
  json::ObjectReader r(in, "FilePlan", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("summary", out.summary)
      .required("entries", out.entries)
      .required("total_bytes", out.total_bytes)
      .required("created_at", out.created_at)
      .optional("requires_review", out.requires_review)
      .optional("summary_message", out.summary_message);
  return r.finish();
}

void json_write(json::Writer& w, const FilePlan& p) {
  w.begin_object()
      .field("id", p.id)
      .field("summary", p.summary)
      .field("entries", p.entries)
      .field("total_bytes", p.total_bytes)
      .field("created_at", p.created_at)
      .field("requires_review", p.requires_review);
  // Left out when unset instead of written as null: a null key would change the bytes, and so the
  // digest, of a plan that was stored without it.
  if (p.summary_message) w.field("summary_message", *p.summary_message);
  w.end_object();
}

JournalRename JournalRename::with_content(const Fingerprint& content) const {
  JournalRename out = *this;
  out.expected_content = content;
  return out;
}

Result<void> json_read(json::Node in, JournalRename& out) {
  // A leftover `retain_at` would change what an undo does, parking the object instead of moving it
  // back, so it is cleared before the read.
  out.retain_at.reset();
  out.expected_content.reset();
  json::ObjectReader r(in, "JournalRename", json::Unknown::Ignore);
  r.required("from", out.from)
      .required("to", out.to)
      .required("identity", out.identity)
      .optional("retain_at", out.retain_at)
      .required("empty_dir_only", out.empty_dir_only)
      .optional("expected_content", out.expected_content);
  return r.finish();
}

void json_write(json::Writer& w, const JournalRename& r) {
  w.begin_object()
      .field("from", r.from)
      .field("to", r.to)
      .field("identity", r.identity)
      .field("retain_at", r.retain_at)
      .field("empty_dir_only", r.empty_dir_only)
      .field("expected_content", r.expected_content)
      .end_object();
}

Result<void> json_read(json::Node in, JournalEntry& out) {
  // Journals written before renames were recorded have no list at all;
  // that must stay distinguishable from an empty one.
  out.source_park.reset();
  out.overwrite_park.reset();
  // A new JournalEntry starts with an empty list, not with none, so without this reset a missing
  // key would read as "no renames were made".
  out.renames.reset();
  json::ObjectReader r(in, "JournalEntry", json::Unknown::Ignore);
  r.required("entry", out.entry)
      .required("backup", out.backup)
      .required("undo", out.undo)
      .optional("source_park", out.source_park)
      .optional("overwrite_park", out.overwrite_park)
      .required("created_dirs", out.created_dirs)
      .required_with("state",
                     [&out](json::Node n) -> Result<void> {
                       // The state was only ever stored as its text: any
                       // other form is refused as a string would refuse it.
                       if (!n->is_string()) {
                         std::string text;
                         return json::read_into(n, text);
                       }
                       return json::read_into(n, out.state);
                     })
      .optional("renames", out.renames);
  return r.finish();
}

void json_write(json::Writer& w, const JournalEntry& e) {
  w.begin_object()
      .field("entry", e.entry)
      .field("backup", e.backup)
      .field("undo", e.undo)
      .field("source_park", e.source_park)
      .field("overwrite_park", e.overwrite_park)
      .field("created_dirs", e.created_dirs)
      .field("state", e.state)
      .field("renames", e.renames)
      .end_object();
}

Result<void> json_read(json::Node in, ActiveJournal& out) {
  json::ObjectReader r(in, "ActiveJournal", json::Unknown::Ignore);
  r.required("entry_count", out.entry_count);
  return r.finish();
}

void json_write(json::Writer& w, const ActiveJournal& a) {
  w.begin_object().field("entry_count", a.entry_count).end_object();
}

// Matches the renames against the only shapes a copy can have. With `before` set there are two:
// `path` to the backup or overwrite park, then something to `path`. Without it there is just the
// second. Nothing is read from the disk, and the content returned is the caller's
// `expected_output`.
Result<CopyLayer> JournalEntry::copy_layer(const fs::path& path, const Fingerprint& expected_output) const {
  // fault: an install's records are written together with its journal
  const auto mismatch = [] { return fail(AppError::conflict("安装清单、复制计划与事务日志无法对应")); };
  if (!renames) return mismatch();
  // Created parent directories are bookkeeping, not layers.
  std::vector<const JournalRename*> relevant;
  // Only created directories without a `retain_at` are dropped. One that has it stays in the list
  // and is refused below as a placing or parked rename. The pointers refer into `renames`, which
  // does not change here.
  for (const auto& r : *renames)
    if (!(r.empty_dir_only && !r.retain_at)) relevant.push_back(&r);

  std::size_t next = 0;
  std::optional<CopyLayer::Previous> previous;
  if (entry.before) {
    if (relevant.empty()) return mismatch();
    const JournalRename& parked = *relevant[0];
    // The displaced file may have gone to either of two places, and both count as parked.
    const bool to_park = parked.to == backup || (overwrite_park && parked.to == *overwrite_park);
    if (parked.from != path || parked.retain_at || parked.empty_dir_only || !to_park ||
        parked.expected_content != entry.before)
      return mismatch();
    // The comparison above also refuses a rename with no recorded content, since an empty optional
    // never equals the set `before`.
    previous = CopyLayer::Previous{parked.identity, *entry.before};
    next = 1;
  }
  // Exactly one rename must remain. With `before` set, `next` is 1, so two relevant renames pass
  // while one or three are refused.
  if (next >= relevant.size() || next + 1 != relevant.size()) return mismatch();
  const JournalRename& placing = *relevant[next];
  // An absent `retain_at` differs from `undo` as well, so a placing rename without a retention
  // place is refused.
  if (placing.to != path || placing.retain_at != undo || placing.empty_dir_only) return mismatch();
  return CopyLayer{placing.identity, expected_output, std::move(previous)};
}

// ---- trash and snapshot records -------------------------------------------------

Result<void> json_read(json::Node in, TrashItem& out) {
  out.game_id.reset();
  out.restored_at.reset();
  // The flags default to false because the writer leaves two of them out when they are not set.
  out.restore_requires_rollback = false;
  out.kept_for_rollback = false;
  out.returned_by_undo = false;
  json::ObjectReader r(in, "TrashItem", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("original_path", out.original_path)
      .required("trash_path", out.trash_path)
      .required("transaction_id", out.transaction_id)
      .required("size", out.size)
      .required("is_dir", out.is_dir)
      .optional("game_id", out.game_id)
      .required("label", out.label)
      .required("reason", out.reason)
      .required("created_at", out.created_at)
      .optional("restored_at", out.restored_at)
      .required("exists", out.exists)
      .optional("restore_requires_rollback", out.restore_requires_rollback)
      .optional("kept_for_rollback", out.kept_for_rollback)
      .optional("returned_by_undo", out.returned_by_undo);
  return r.finish();
}

void json_write(json::Writer& w, const TrashItem& t) {
  w.begin_object()
      .field("id", t.id)
      .field("original_path", t.original_path)
      .field("trash_path", t.trash_path)
      .field("transaction_id", t.transaction_id)
      .field("size", t.size)
      .field("is_dir", t.is_dir)
      .field("game_id", t.game_id)
      .field("label", t.label)
      .field("reason", t.reason)
      .field("created_at", t.created_at)
      .field("restored_at", t.restored_at)
      .field("exists", t.exists)
      .field("restore_requires_rollback", t.restore_requires_rollback);
  if (t.kept_for_rollback) w.field("kept_for_rollback", true);
  if (t.returned_by_undo) w.field("returned_by_undo", true);
  w.end_object();
}

// Compares bytes one component at a time. For "a/y" and "a-b" the first components are "a" and
// "a-b", so "a/y" comes first; as whole strings "a-b" would, since '-' sorts before '/'.
bool ComponentLess::operator()(const fs::path& a, const fs::path& b) const {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // With all shared components equal, the shorter path comes first: "a" before "a/b". Equal paths
  // give false, as std::map requires of its ordering.
  return ia == a.end() && ib != b.end();
}

Snapshot Snapshot::into_user_paths() && { return std::move(*this); }

Result<void> json_read(json::Node in, Snapshot& out) {
  json::ObjectReader r(in, "Snapshot", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("game_id", out.game_id)
      .required("label", out.label)
      .required("root_path", out.root_path)
      .required("path", out.path)
      .required("file_count", out.file_count)
      .required("total_size", out.total_size)
      .required("created_at", out.created_at)
      .required("transaction_id", out.transaction_id)
      .required_with("files", [&out](json::Node files) -> Result<void> {
        // Collected apart, so `out.files` is replaced only once every entry has been read.
        decltype(out.files) map;
        TVL_TRY(json::read_entries(files, "a map", [&map](const std::string& key, json::Node value) -> Result<void> {
          Fingerprint f;
          TVL_TRY(json::read_into(value, f));
          // Keys with equal components share one slot: "a//b" after "a/b" replaces its fingerprint
          // instead of adding a second entry.
          map.insert_or_assign(fs::path(key), std::move(f));
          return {};
        }));
        out.files = std::move(map);
        return {};
      });
  return r.finish();
}

void json_write(json::Writer& w, const Snapshot& s) {
  w.begin_object()
      .field("id", s.id)
      .field("game_id", s.game_id)
      .field("label", s.label)
      .field("root_path", s.root_path)
      .field("path", s.path)
      .field("file_count", s.file_count)
      .field("total_size", s.total_size)
      .field("created_at", s.created_at)
      .field("transaction_id", s.transaction_id)
      .key("files")
      .begin_object();
  // The map's component order fixes the order of the keys, so equal snapshots give the same bytes.
  for (const auto& [relative, fingerprint] : s.files) {
    // A key that is not UTF-8 fails the writer, as any path would.
    w.key(relative.native());
    w.value(fingerprint);
  }
  w.end_object().end_object();
}

Result<Snapshot> read_snapshot_manifest(const fs::path& path) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(path));
  // Checked before the first read too, so that the bytes come from the file that stands at `path`.
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  std::string text;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, and the read
      // is repeated.
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path), paths::display_path(path)).about(path));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  Snapshot snapshot = TVL_TRY(json::from_text<Snapshot>(text));
  // Still the file that was opened: a manifest swapped while it was read is
  // not taken for the snapshot's.
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  return snapshot;
}

// ---- views -------------------------------------------------------------------------

std::vector<fs::path> entry_paths(const FilePlan& plan) {
  // Nothing is merged: a path named by two entries appears twice.
  std::vector<fs::path> out;
  for (const auto& e : plan.entries) {
    out.push_back(e.operation.dst);
    if (e.operation.has_source()) out.push_back(e.operation.src);
  }
  return out;
}

bool plan_within_roots(const FilePlan& plan, std::span<const fs::path> roots, const storage::AppPaths& paths) {
  const auto under_root = [&](const fs::path& p) {
    for (const auto& root : roots)
      if (paths::starts_with(p, root)) return true;
    return false;
  };
  for (const auto& e : plan.entries) {
    const auto& op = e.operation;
    if (!under_root(op.dst)) return false;
    // A move takes its source away, so the source is changed as much as the target and must lie
    // under a root too.
    if (op.op == Op::Move && !under_root(op.src)) return false;
    // A copy only reads its source, so one outside the roots is accepted unless it lies in these
    // two folders.
    if (op.op == Op::Copy &&
        (paths::starts_with(op.src, paths.downloads()) || paths::starts_with(op.src, paths.staging())))
      return false;
  }
  return true;
}

}  // namespace tvl::transaction
