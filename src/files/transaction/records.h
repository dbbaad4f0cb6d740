#pragma once
// tvl::transaction records: what a reviewed file plan is, what its
// write-ahead journal looks like, and where displaced objects are parked.
//
// Owns the records `FileOp` (JSON tagged by "op"), `Fingerprint`,
// `PlannedEntry`, `FilePlan`, `JournalEntry`, `JournalRename`,
// `ActiveJournal`, `CopyLayer`, and the trash and snapshot manifest records
// `TrashItem` and `Snapshot`, with their one JSON form (snake_case keys in a
// fixed order; stored rows are read by JSON path elsewhere, so the key names
// are a storage format), and the views of a plan (which paths it may touch).
//
// Locks: none. Threads: any; `read_snapshot_manifest` reads a file, so
// call it from the blocking pool, never from the window thread.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/native_message.h"
#include "files/transaction/states.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::storage {
class AppPaths;
}

namespace tvl::transaction {

namespace fs = std::filesystem;

// The six operations, in declaration order (also the order of their "op"
// texts: copy, move, mkdir, write_text, compress, extract).
enum class Op : std::uint8_t { Copy, Move, Mkdir, WriteText, Compress, Extract };
std::span<const std::string_view> json_variants(Op);
std::string_view op_name(Op op);

// One file operation. Only the fields of its variant are meaningful: copy,
// move, compress and extract use `src` and `dst`; mkdir uses `dst`;
// write_text uses `dst` and `content`. The constructors below leave the
// other fields empty, and equality compares only the variant's fields.
struct FileOp {
  Op op = Op::Mkdir;
  fs::path src;
  fs::path dst;
  std::string content;

  static FileOp copy(fs::path src, fs::path dst) { return {Op::Copy, std::move(src), std::move(dst), {}}; }
  static FileOp move(fs::path src, fs::path dst) { return {Op::Move, std::move(src), std::move(dst), {}}; }
  static FileOp mkdir(fs::path dst) { return {Op::Mkdir, {}, std::move(dst), {}}; }
  static FileOp write_text(fs::path dst, std::string content) {
    return {Op::WriteText, {}, std::move(dst), std::move(content)};
  }
  static FileOp compress(fs::path src, fs::path dst) { return {Op::Compress, std::move(src), std::move(dst), {}}; }
  static FileOp extract(fs::path src, fs::path dst) { return {Op::Extract, std::move(src), std::move(dst), {}}; }

  // Copy, move, compress and extract have a source path.
  bool has_source() const { return op == Op::Copy || op == Op::Move || op == Op::Compress || op == Op::Extract; }
  bool is_archive() const { return op == Op::Compress || op == Op::Extract; }
  friend bool operator==(const FileOp& a, const FileOp& b);
};
// {"op": …, then the variant's keys}; reading accepts "op" anywhere and
// ignores keys of other variants and unknown keys.
Result<void> json_read(json::Node in, FileOp& out);
void json_write(json::Writer& w, const FileOp& op);

// The identity of a file ("file": length and content digest) or a directory
// ("dir": total file size and the tree digest) at one moment.
struct Fingerprint {
  std::string kind;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Fingerprint&) const = default;
};
Result<void> json_read(json::Node in, Fingerprint& out);
void json_write(json::Writer& w, const Fingerprint& f);

struct PlannedEntry {
  FileOp operation;
  std::optional<Fingerprint> before;  // the target at plan time; none: absent
  std::optional<Fingerprint> source;  // the source at plan time (write_text: the text)
  std::string impact;                 // "overwrite", "move" or "add"
  bool operator==(const PlannedEntry&) const = default;
};
Result<void> json_read(json::Node in, PlannedEntry& out);
void json_write(json::Writer& w, const PlannedEntry& e);

struct FilePlan {
  std::string id;  // "txn_" + 32 hex digits; the transaction's id
  std::string summary;
  std::vector<PlannedEntry> entries;
  std::uint64_t total_bytes = 0;
  std::string created_at;
  bool requires_review = false;
  // The summary's catalog key and arguments, so that the window shows it in
  // its own language; `message` equals `summary`. None for a caller's own
  // text and for plans stored before it was kept (written only when set).
  std::optional<error::NativeMessage> summary_message;
  bool operator==(const FilePlan&) const = default;
};
Result<void> json_read(json::Node in, FilePlan& out);
void json_write(json::Writer& w, const FilePlan& p);

// One rename the engine performed for a journal entry.
struct JournalRename {
  fs::path from;
  fs::path to;
  safe_fs::FileIdentity identity;
  std::optional<fs::path> retain_at;  // undo parks the object here instead of moving it back
  bool empty_dir_only = false;        // a directory the engine created empty
  std::optional<Fingerprint> expected_content;
  bool operator==(const JournalRename&) const = default;

  // The rename with `expected_content` replaced by a copy of `content`.
  JournalRename with_content(const Fingerprint& content) const;
};
Result<void> json_read(json::Node in, JournalRename& out);
void json_write(json::Writer& w, const JournalRename& r);

struct CopyLayer;

// The write-ahead record of one plan entry.
struct JournalEntry {
  PlannedEntry entry;
  fs::path backup;  // <data>/backups/<txn>/<i>.original
  fs::path undo;    // retention location of the target, "<i>-undone"
  std::optional<fs::path> source_park;     // moves: "<i>-source"
  std::optional<fs::path> overwrite_park;  // entries with `before`: "<i>-original"
  std::vector<fs::path> created_dirs;      // missing ancestors of the target, nearest first
  JournalState state = JournalState::Pending;
  std::optional<std::vector<JournalRename>> renames = std::vector<JournalRename>{};
  bool operator==(const JournalEntry&) const = default;

  // Interprets the record of a copy entry that wrote `path`, whose placed
  // file must hold `expected_output`; Conflict
  // "安装清单、复制计划与事务日志无法对应" when the renames do not fit.
  Result<CopyLayer> copy_layer(const fs::path& path, const Fingerprint& expected_output) const;
};
Result<void> json_read(json::Node in, JournalEntry& out);
void json_write(json::Writer& w, const JournalEntry& e);

// The header kept in `journal_json` while the records live in
// `file_transaction_journal`.
struct ActiveJournal {
  std::uint64_t entry_count = 0;
  bool operator==(const ActiveJournal&) const = default;
};
Result<void> json_read(json::Node in, ActiveJournal& out);
void json_write(json::Writer& w, const ActiveJournal& a);

// What one copy entry placed at a path, and what it displaced there.
struct CopyLayer {
  struct Previous {
    safe_fs::FileIdentity identity;
    Fingerprint content;
    bool operator==(const Previous&) const = default;
  };
  safe_fs::FileIdentity identity;
  Fingerprint content;
  std::optional<Previous> previous;
  bool operator==(const CopyLayer&) const = default;
};

// One object moved to the trash (its "manifest.json" and listing form).
struct TrashItem {
  std::string id;  // "trash_" + 32 hex digits
  std::string original_path;
  std::string trash_path;
  std::string transaction_id;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::string> game_id;
  std::string label;
  std::string reason;
  std::string created_at;
  std::optional<std::string> restored_at;
  bool exists = false;
  bool restore_requires_rollback = false;
  // A change not fully undone still puts its bytes back, and they are in
  // the trash now: kept, neither restored nor purged alone. Written only
  // when set.
  bool kept_for_rollback = false;
  // The undo of a change not fully undone moved its bytes back to their
  // place: no longer in the trash, it reads as restored. Written only when
  // set.
  bool returned_by_undo = false;
  bool operator==(const TrashItem&) const = default;
};
Result<void> json_read(json::Node in, TrashItem& out);
void json_write(json::Writer& w, const TrashItem& t);

// Orders relative paths component by component ("a/y" before "a-b").
struct ComponentLess {
  bool operator()(const fs::path& a, const fs::path& b) const;
};

// One snapshot of a game root (its "manifest.json" and listing form).
struct Snapshot {
  std::string id;  // "snapshot_" + 32 hex digits
  std::string game_id;
  std::string label;
  fs::path root_path;
  fs::path path;  // <data>/backups/snapshots/<id>
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::string created_at;
  std::string transaction_id;
  std::map<fs::path, Fingerprint, ComponentLess> files;  // relative path -> fingerprint
  bool operator==(const Snapshot&) const = default;

  // The record with its paths in the form shown to users (unchanged here).
  Snapshot into_user_paths() &&;
};
Result<void> json_read(json::Node in, Snapshot& out);
void json_write(json::Writer& w, const Snapshot& s);
// Reads a "manifest.json" file: a regular file reached without links, proven
// to be the same file before and after it is read.
Result<Snapshot> read_snapshot_manifest(const fs::path& path);

// Compact JSON of a record (stored rows, listings) and pretty JSON
// (two-space indent; manifests). Paths that are not UTF-8 fail the write.
template <typename T>
Result<std::string> to_json(const T& record) {
  return json::to_text(record);
}
template <typename T>
Result<std::string> to_pretty_json(const T& record) {
  return json::to_text(record, json::Style::Pretty);
}
// Reads a record from JSON text; failures are AppError Json.
template <typename T>
Result<T> from_json(std::string_view text) {
  return json::from_text<T>(text);
}

// ---- Views of a plan -----------------------------------------------------------

// Each entry's target, then its source for copy, move, compress and extract.
std::vector<fs::path> entry_paths(const FilePlan& plan);
// The agent file tools' containment test: every target under one of
// `roots`, every move source too, and no copy source in the data folder's
// "downloads" or "staging". No entries: true; entries and no roots: false.
bool plan_within_roots(const FilePlan& plan, std::span<const fs::path> roots, const storage::AppPaths& paths);

}  // namespace tvl::transaction
