/*
 * Turns plain row structs into parameterised INSERT statements and runs them. An insert function
 * feeds a struct's fields one by one to detail::Insert, which keeps column names and values in
 * call order; its run() builds the SQL and hands the work to a Target, which supplies the
 * connection. No state is kept between calls, and one call writes to one table only. So a row that
 * refers to another, such as an install to its game, does not create it: where the schema enforces
 * foreign keys, the referred row has to be inserted first.
 */
#pragma once
// Rows that tests put into a real "manager.db" before the code under test
// reads them, one builder per table:
//
//   TVL_ASSERT_OK(rows::insert_game(db, {.id = "game_a", .root_path = "/g/a"}));
//   TVL_MUST(rows::insert_install(conn, {.id = "inst_a", .name = "a"}));
//
// A field left unset (std::nullopt) leaves its column out of the statement,
// so the schema's default applies exactly as it does for the product's own
// inserts. Tests whose point is the SQL itself or a row the builders cannot
// express keep their raw statement. Header-only: only tests that link the
// database module include it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "store/db/db.h"

namespace tvl::test::rows {

// What a row does when its key is taken: fail, keep the row there, or
// replace it.
enum class OnConflict { Fail, Ignore, Replace };

// Callers use designated initializers, which C++20 accepts only in declaration order, so a new
// field should not reorder the ones here. Plain fields are always written, even when the caller
// leaves them alone; only the optional ones can fall back to the schema's default.
struct Game {
  // The same text is the default game_id of the user root, install and snapshot rows, so those
  // belong to a default game without naming it.
  std::string id = "game_1";
  std::string name = "G";
  std::string slug = "g";
  // Not optional: left alone, it is stored as an empty string, not as the column's default.
  std::filesystem::path root_path;
  std::optional<std::string> platform;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  std::optional<double> confidence;
  std::optional<std::string> cover_path;
  std::optional<std::string> metadata_json;
  // A placeholder, not a date. Rows left with it tie when sorted by time, so a test that depends
  // on order or parses the time sets its own value.
  std::string created_at = "t";
  std::string updated_at = "t";
};

// root_id and path have no usable default and are written as empty strings if forgotten.
struct GameUserRoot {
  std::string game_id = "game_1";
  std::string root_id;
  std::filesystem::path path;
  std::string created_at = "t";
};

// By default a transaction that has already been committed; a test of recovery or of a failed
// change sets status, and journal_json or error as needed.
struct FileTransaction {
  std::string id;
  std::string kind = "files";
  std::string status = "committed";
  // Unlike the install's game_id this has no "game_1" default: a transaction is tied to a game
  // only when the test says so.
  std::optional<std::string> game_id;
  // The JSON fields are bound as plain text and not parsed here, so a test can also store text
  // that is not valid JSON.
  std::string plan_json = "{}";
  std::optional<std::string> journal_json;
  std::string created_at = "t";
  std::optional<std::string> finished_at;
  std::optional<std::string> summary;
  std::optional<std::string> error;
};

// status and source are left to the schema unless set, while the game, the name and both times
// always come from this struct.
struct Install {
  std::string id;
  std::string game_id = "game_1";
  std::string name = "m";
  std::optional<std::string> files_json;
  std::optional<std::string> metadata_json;
  std::string installed_at = "t";
  std::string updated_at = "t";
  std::optional<std::string> source;
  std::optional<std::string> status;
  std::optional<std::string> install_root;
};

// A link between two rows by their ids; neither id has a default, and a forgotten one is written
// as an empty string.
struct InstallTransaction {
  std::string install_id;
  std::string transaction_id;
  std::string action = "install";
  std::string created_at = "t";
};

// All three ids are written as they stand, with no check here that the installs differ or that any
// of the rows exist.
struct InstallReplacement {
  std::string transaction_id;
  std::string replaced_install_id;
  std::string replacement_install_id;
};

// Only the database row: nothing is moved or created at original_path or trash_path, so a test
// that needs the files makes them itself.
struct TrashItem {
  std::string id;
  std::filesystem::path original_path;
  std::filesystem::path trash_path;
  std::optional<std::int64_t> size;
  // Three cases: unset leaves the column out, false writes 0 and true writes 1. Setting false is
  // therefore not the same as leaving it unset when the schema's default is something else.
  std::optional<bool> is_dir;
  std::optional<std::string> game_id;
  std::optional<std::string> transaction_id;
  std::optional<std::string> label;
  std::optional<std::string> reason;
  std::string created_at = "t";
};

// slug and name start empty and are written that way, so a test normally gives both; enabled and
// validated keep the schema's defaults unless set.
struct Plugin {
  std::string slug;
  std::string name;
  std::string game_name = "G";
  std::string version = "1.0.0";
  std::optional<std::string> description;
  std::string source = "external";
  std::optional<bool> enabled;
  std::optional<bool> validated;
  std::string install_path = "/p";
  std::string adapter_json = "{}";
  std::string created_at = "t";
  std::string updated_at = "t";
  std::optional<std::string> package_updated_at;
};

struct Setting {
  std::string key;
  std::string value;
};

// Two different paths: root_path and path are separate columns, and each is stored as an empty
// string when not given.
struct Snapshot {
  std::string id;
  std::string game_id = "game_1";
  std::string label = "s";
  std::filesystem::path root_path;
  std::filesystem::path path;
  std::string created_at = "t";
};

struct SnapshotTransaction {
  std::string snapshot_id;
  std::string transaction_id;
};

// Both game links are optional, so a default conversation is written without naming a game.
struct Conversation {
  std::string id;
  std::optional<std::string> game_id;
  std::optional<std::string> workspace_game_ids_json;
  std::string created_at = "t";
  std::string updated_at = "t";
  std::optional<std::string> title;
  std::optional<std::string> category;
  std::optional<bool> auto_title_pending;
  std::optional<std::string> task_summary;
  std::optional<std::string> context_summary_through_message_id;
  std::optional<bool> archived;
};

// Rows keep their insertion order (rowid), which is the conversation order.
struct Message {
  std::string id;
  std::string conversation_id;
  std::string role = "user";
  std::string content;
  std::optional<std::string> reasoning;
  std::optional<std::string> attachments_json;
  std::optional<std::string> origin_json;
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_call_id;
  std::string created_at = "t";
};

// The default status is "running", so a test that wants a finished turn has to say so.
struct AgentTurn {
  std::string id;
  std::string conversation_id;
  std::string status = "running";
  std::string created_at = "t";
};

// Here status and approval_status are left to the schema, in contrast to the turn's status, which
// is always written.
struct ToolCall {
  std::string id;
  std::string conversation_id;
  std::string name = "tool";
  std::optional<std::string> arguments_json;
  std::optional<std::string> status;
  std::optional<std::string> approval_status;
  std::string started_at = "t";
};

// The conversation and tool call are optional, so an approval can be inserted on its own, without
// either row.
struct Approval {
  std::string id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool_call_id;
  std::string kind = "tool";
  std::string title = "审批";
  std::optional<std::string> detail;
  std::optional<std::string> payload_json;
  std::optional<std::string> status;
  std::string created_at = "t";
};

// Where a builder writes: a connection (bare or locked), or a Db whose lock
// is taken while the statement runs (so not while the caller holds it). The
// lock is not taken when the argument is made: the row's own fields may be
// read from the same database.
class Target {
 public:
  // The constructors are not explicit, so a test can pass a connection, a lock or a Db straight to
  // an insert function. Each sets exactly one of the two pointers. The Target owns neither object,
  // so what it was made from must outlive the call.
  Target(db::Connection& conn) : conn_(&conn) {}
  // For a caller that already holds the lock: the statement runs on the connection behind it and
  // no second lock is taken.
  Target(const db::Locked& locked) : conn_(&*locked) {}
  Target(const db::Db& db) : db_(&db) {}

  // Whatever f returns must convert to Result<void>, and its result is passed on unchanged.
  template <typename F>
  Result<void> with(const F& f) const {
    if (!db_) return f(*conn_);
    // conn is a local, so the lock is held until f has returned. The statement that run_on
    // prepares is local to it, and so is gone before the lock is released.
    auto conn = db_->conn();
    return f(*conn);
  }

 private:
  db::Connection* conn_ = nullptr;
  const db::Db* db_ = nullptr;
};

namespace detail {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One INSERT of the columns set so far.
class Insert {
 public:
  // The table name goes into the SQL text as it is, since SQL parameters can stand for values
  // only; the same holds for column names. Both should be fixed names from the code.
  explicit Insert(std::string_view table) : table_(table) {}

  // Returns the same object so that calls can be chained on a temporary, which lives until the end
  // of the full expression and so through run().
  Insert& set(std::string_view column, std::string value) {
    columns_.emplace_back(column, Value(std::move(value)));
    return *this;
  }
  Insert& set(std::string_view column, const std::filesystem::path& value) { return set(column, value.string()); }
  Insert& set(std::string_view column, double value) {
    columns_.emplace_back(column, Value(value));
    return *this;
  }
  Insert& set(std::string_view column, std::int64_t value) {
    columns_.emplace_back(column, Value(value));
    return *this;
  }
  // Stored as the integer 0 or 1. The int64_t is spelled out because a plain int would be
  // ambiguous between the double, int64_t and bool overloads. A string literal would also land
  // here, as pointer to bool beats the conversion to std::string, so text is passed as
  // std::string.
  Insert& set(std::string_view column, bool value) { return set(column, std::int64_t{value ? 1 : 0}); }
  // Unset adds nothing, so the column never reaches the statement; an explicit NULL cannot be
  // written this way. When set, the overload for T does the work: an optional<bool> holding false
  // ends up as the integer 0. A new optional type needs a matching set overload.
  template <typename T>
  Insert& set(std::string_view column, const std::optional<T>& value) {
    if (value) set(column, *value);
    return *this;
  }

  Result<void> run(const Target& to, OnConflict on_conflict) const {
    return to.with([&](db::Connection& conn) { return run_on(conn, on_conflict); });
  }

 private:
  // Names and placeholders are built in step. For table "settings" with key and value set and
  // Replace asked for, the text is INSERT OR REPLACE INTO settings (key,value) VALUES (?1,?2). At
  // least one column must be set, as SQLite rejects an empty column list; the builders here ensure
  // that with their plain fields.
  Result<void> run_on(db::Connection& conn, OnConflict on_conflict) const {
    std::string sql = "INSERT";
    // SQLite reports no error for a row it skips, so success with Ignore does not prove that the
    // row was written.
    if (on_conflict == OnConflict::Ignore) sql += " OR IGNORE";
    // SQLite deletes the conflicting row and inserts a new one. Columns left unset get the
    // schema's default, not the old row's value, and the row can get a new rowid, which for
    // messages can change its place in the conversation.
    if (on_conflict == OnConflict::Replace) sql += " OR REPLACE";
    sql += " INTO " + table_ + " (";
    std::string values;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) {
        sql += ",";
        values += ",";
      }
      sql += columns_[i].first;
      values += "?" + std::to_string(i + 1);
    }
    sql += ") VALUES (" + values + ")";
    // A table or column name that the schema lacks is found here, when SQLite compiles the
    // statement, before any value is bound.
    auto st = TVL_TRY(conn.prepare(sql));
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // SQLite numbers parameters from 1, so columns_[0] goes to ?1, matching the numbers written
      // above.
      const int index = static_cast<int>(i + 1);
      // Each type in Value needs a bind overload, and all of them must return the same type, or
      // std::visit does not compile.
      TVL_TRY(std::visit([&](const auto& v) { return st.bind(index, v); }, columns_[i].second));
    }
    // Broken constraints, such as a taken key under Fail, show up at this step. The bound values
    // are still held in columns_ while it runs.
    return st.run();
  }

  std::string table_;
  // The position here decides both the column's place in the SQL and its parameter number.
  std::vector<std::pair<std::string, Value>> columns_;
};

}  // namespace detail

// The pattern for all the builders: a field added to a struct is written only if a set line is
// added here too, and nothing warns when it is missing. The column name must match the schema.
inline Result<void> insert_game(Target to, const Game& g, OnConflict c = OnConflict::Fail) {
  return detail::Insert("games")
      .set("id", g.id)
      .set("name", g.name)
      .set("slug", g.slug)
      .set("root_path", g.root_path)
      .set("platform", g.platform)
      .set("adapter_slug", g.adapter_slug)
      .set("adapter_version", g.adapter_version)
      .set("confidence", g.confidence)
      .set("cover_path", g.cover_path)
      .set("metadata_json", g.metadata_json)
      .set("created_at", g.created_at)
      .set("updated_at", g.updated_at)
      .run(to, c);
}

inline Result<void> insert_game_user_root(Target to, const GameUserRoot& r,
                                          OnConflict c = OnConflict::Fail) {
  return detail::Insert("game_user_roots")
      .set("game_id", r.game_id)
      .set("root_id", r.root_id)
      .set("path", r.path)
      .set("created_at", r.created_at)
      .run(to, c);
}

inline Result<void> insert_file_transaction(Target to, const FileTransaction& t,
                                            OnConflict c = OnConflict::Fail) {
  return detail::Insert("file_transactions")
      .set("id", t.id)
      .set("kind", t.kind)
      .set("status", t.status)
      .set("game_id", t.game_id)
      .set("plan_json", t.plan_json)
      .set("journal_json", t.journal_json)
      .set("created_at", t.created_at)
      .set("finished_at", t.finished_at)
      .set("summary", t.summary)
      .set("error", t.error)
      .run(to, c);
}

inline Result<void> insert_install(Target to, const Install& i, OnConflict c = OnConflict::Fail) {
  return detail::Insert("installs")
      .set("id", i.id)
      .set("game_id", i.game_id)
      .set("name", i.name)
      .set("files_json", i.files_json)
      .set("metadata_json", i.metadata_json)
      .set("installed_at", i.installed_at)
      .set("updated_at", i.updated_at)
      .set("source", i.source)
      .set("status", i.status)
      .set("install_root", i.install_root)
      .run(to, c);
}

inline Result<void> insert_install_transaction(Target to, const InstallTransaction& t,
                                               OnConflict c = OnConflict::Fail) {
  return detail::Insert("install_transactions")
      .set("install_id", t.install_id)
      .set("transaction_id", t.transaction_id)
      .set("action", t.action)
      .set("created_at", t.created_at)
      .run(to, c);
}

inline Result<void> insert_install_replacement(Target to, const InstallReplacement& r,
                                               OnConflict c = OnConflict::Fail) {
  return detail::Insert("install_replacements")
      .set("transaction_id", r.transaction_id)
      .set("replaced_install_id", r.replaced_install_id)
      .set("replacement_install_id", r.replacement_install_id)
      .run(to, c);
}

// size and is_dir take the integer route, the two paths are stored as text, and unset optionals
// drop out of the column list.
inline Result<void> insert_trash_item(Target to, const TrashItem& t, OnConflict c = OnConflict::Fail) {
  return detail::Insert("trash_items")
      .set("id", t.id)
      .set("original_path", t.original_path)
      .set("trash_path", t.trash_path)
      .set("size", t.size)
      .set("is_dir", t.is_dir)
      .set("game_id", t.game_id)
      .set("transaction_id", t.transaction_id)
      .set("label", t.label)
      .set("reason", t.reason)
      .set("created_at", t.created_at)
      .run(to, c);
}

inline Result<void> insert_plugin(Target to, const Plugin& p, OnConflict c = OnConflict::Fail) {
  return detail::Insert("plugins")
      .set("slug", p.slug)
      .set("name", p.name)
      .set("game_name", p.game_name)
      .set("version", p.version)
      .set("description", p.description)
      .set("source", p.source)
      .set("enabled", p.enabled)
      .set("validated", p.validated)
      .set("install_path", p.install_path)
      .set("adapter_json", p.adapter_json)
      .set("created_at", p.created_at)
      .set("updated_at", p.updated_at)
      .set("package_updated_at", p.package_updated_at)
      .run(to, c);
}

inline Result<void> insert_snapshot(Target to, const Snapshot& s, OnConflict c = OnConflict::Fail) {
  return detail::Insert("snapshots")
      .set("id", s.id)
      .set("game_id", s.game_id)
      .set("label", s.label)
      .set("root_path", s.root_path)
      .set("path", s.path)
      .set("created_at", s.created_at)
      .run(to, c);
}

inline Result<void> insert_snapshot_transaction(Target to, const SnapshotTransaction& s,
                                                OnConflict c = OnConflict::Fail) {
  return detail::Insert("snapshot_transactions")
      .set("snapshot_id", s.snapshot_id)
      .set("transaction_id", s.transaction_id)
      .run(to, c);
}

inline Result<void> insert_conversation(Target to, const Conversation& v, OnConflict c = OnConflict::Fail) {
  return detail::Insert("conversations")
      .set("id", v.id)
      .set("game_id", v.game_id)
      .set("workspace_game_ids_json", v.workspace_game_ids_json)
      .set("created_at", v.created_at)
      .set("updated_at", v.updated_at)
      .set("title", v.title)
      .set("category", v.category)
      .set("auto_title_pending", v.auto_title_pending)
      .set("task_summary", v.task_summary)
      .set("context_summary_through_message_id", v.context_summary_through_message_id)
      .set("archived", v.archived)
      .run(to, c);
}

// Call it in the order the messages should appear, since the rowid given at insertion sets that
// order.
inline Result<void> insert_message(Target to, const Message& m, OnConflict c = OnConflict::Fail) {
  return detail::Insert("messages")
      .set("id", m.id)
      .set("conversation_id", m.conversation_id)
      .set("role", m.role)
      .set("content", m.content)
      .set("reasoning", m.reasoning)
      .set("attachments_json", m.attachments_json)
      .set("origin_json", m.origin_json)
      .set("tool_calls_json", m.tool_calls_json)
      .set("tool_call_id", m.tool_call_id)
      .set("created_at", m.created_at)
      .run(to, c);
}

inline Result<void> insert_agent_turn(Target to, const AgentTurn& t, OnConflict c = OnConflict::Fail) {
  return detail::Insert("agent_turns")
      .set("id", t.id)
      .set("conversation_id", t.conversation_id)
      .set("status", t.status)
      .set("created_at", t.created_at)
      .run(to, c);
}

inline Result<void> insert_tool_call(Target to, const ToolCall& t, OnConflict c = OnConflict::Fail) {
  return detail::Insert("tool_calls")
      .set("id", t.id)
      .set("conversation_id", t.conversation_id)
      .set("name", t.name)
      .set("arguments_json", t.arguments_json)
      .set("status", t.status)
      .set("approval_status", t.approval_status)
      .set("started_at", t.started_at)
      .run(to, c);
}

inline Result<void> insert_approval(Target to, const Approval& a, OnConflict c = OnConflict::Fail) {
  return detail::Insert("approvals")
      .set("id", a.id)
      .set("conversation_id", a.conversation_id)
      .set("tool_call_id", a.tool_call_id)
      .set("kind", a.kind)
      .set("title", a.title)
      .set("detail", a.detail)
      .set("payload_json", a.payload_json)
      .set("status", a.status)
      .set("created_at", a.created_at)
      .run(to, c);
}

// A setting is one key's value: a second write replaces the first.
inline Result<void> put_setting(Target to, const Setting& s) {
  // Replace is fixed here, so unlike the other builders this offers no choice of conflict
  // handling.
  return detail::Insert("settings").set("key", s.key).set("value", s.value).run(to, OnConflict::Replace);
}

}  // namespace tvl::test::rows
