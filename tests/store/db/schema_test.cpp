// The constraints, cascades, views and triggers of the schema, checked on a
// new file and on a file migrated from an old release (which must behave the
// same although its columns stand in another order).

#include <gtest/gtest.h>

#include "store/db/db.h"
#include "fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using tvl::db::Connection;
using tvl::db::Db;

// Sends literal SQL to an open database and sorts it into statements that must succeed and
// statements that a constraint must refuse, then reads rows back to see what defaults, cascades,
// views and triggers did. The test parameter picks the starting file: 0 lets Db::open create it, a
// larger number has a legacy database written first, which Db::open must migrate. GoogleTest
// builds a new fixture for each test and parameter, so no rows pass between tests. Within a test
// they do: later statements often need rows from earlier ones, so their order matters.
class Schema : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const auto path = dir_ / "manager.db";
    if (GetParam() > 0) tvl::db::test::write_legacy_database(path, GetParam());
    auto db = Db::open(path, tvl::db::test::every_hook());
    TVL_ASSERT_OK(db);
    db_.emplace(std::move(*db));
  }

  // Runs SQL that must succeed.
  void ok(std::string_view sql) {
    // The connection is a temporary that lives to the end of this statement, so it is given back
    // before the next helper asks for it. ASSERT_TRUE leaves just this helper: the calling test
    // records the failure and goes on.
    auto r = db_->conn()->exec(sql);
    ASSERT_TRUE(r) << sql << "\n" << r.error().display();
  }
  // Runs SQL that must be refused by a constraint.
  void refused(std::string_view sql) {
    // A plain failure is not enough. The error has to be a constraint violation, so a misspelt
    // column or a syntax error cannot pass for a refusal.
    auto r = db_->conn()->exec(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(tvl::db::is_constraint_violation(r.error())) << r.error().display();
  }
  // The query must succeed and yield a row, since the result is dereferenced directly. It need not
  // be a count: PluginsAndViews reads a generation through it.
  std::int64_t count(std::string_view sql) { return *db_->conn()->query_row<std::int64_t>(sql); }
  std::vector<std::string> strings(std::string_view sql) { return *db_->conn()->query_all<std::string>(sql); }

  // Declared before db_ and therefore destroyed after it: the database closes first, then its
  // directory goes.
  tvl::test::TempDir dir_;
  std::optional<Db> db_;
};

// Leaves out platform and metadata_json so that their defaults can be checked.
constexpr const char* kGame =
    "INSERT INTO games (id, name, slug, root_path, created_at, updated_at) VALUES ('g1', 'G', 'g', '/g1', 't', 't');";
constexpr const char* kInstall =
    "INSERT INTO installs (id, game_id, name, installed_at, updated_at) VALUES ('i1', 'g1', 'M', 't', 't');";
// The head of a statement: each use appends rows in the order id, kind, status, plan, creation
// time.
constexpr const char* kTx = "INSERT INTO file_transactions (id, kind, status, plan_json, created_at) VALUES ";

TEST_P(Schema, GamesAndInstalls) {
  ok(kGame);
  EXPECT_EQ(count("SELECT count(*) FROM games WHERE platform = 'unknown' AND metadata_json = '{}'"), 1);
  refused("INSERT INTO games (id, name, slug, root_path, created_at, updated_at) VALUES ('g2', 'G', 'g', '/g1', 't', 't')");

  ok("INSERT INTO removed_mod_items (game_id, kind, item_id) VALUES ('g1', 'install', 'x')");
  refused("INSERT INTO removed_mod_items (game_id, kind, item_id) VALUES ('g1', 'other', 'y')");
  ok("INSERT INTO game_user_roots (game_id, root_id, path, created_at) VALUES ('g1', 'r', '/r', 't')");
  refused("DELETE FROM games WHERE id = 'g1'");  // user roots first
  // Both statements run in order from one string. The removed item needs no such step: the count
  // of 0 below shows that it went with its game.
  ok("DELETE FROM game_user_roots; DELETE FROM games WHERE id = 'g1'");
  EXPECT_EQ(count("SELECT count(*) FROM removed_mod_items"), 0);

  ok(kGame);
  ok(kInstall);
  ok("INSERT INTO installs (id, game_id, name, installed_at, updated_at) VALUES ('i2', 'g1', 'N', 't', 't')");
  ok(std::string(kTx) + "('t1', 'install', 'planned', '{}', 't'), ('t2', 'install', 'planned', '{}', 't')");
  ok("INSERT INTO install_transactions (install_id, transaction_id, action, created_at) VALUES ('i1', 't1', 'install', 't')");
  // The pair of i2 and t1 is new, so t1 alone causes the refusal: a transaction is linked to at
  // most one install.
  refused("INSERT INTO install_transactions (install_id, transaction_id, action, created_at) VALUES ('i2', 't1', 'install', 't')");
  // t2 is still free and i2 exists, which leaves the action as the cause: reinstall is not an
  // accepted value.
  refused("INSERT INTO install_transactions (install_id, transaction_id, action, created_at) VALUES ('i2', 't2', 'reinstall', 't')");
  // An install cannot replace itself. The next row differs just in its replacement, i2, and is
  // accepted.
  refused("INSERT INTO install_replacements (transaction_id, replaced_install_id, replacement_install_id) VALUES ('t2', 'i1', 'i1')");
  ok("INSERT INTO install_replacements (transaction_id, replaced_install_id, replacement_install_id) VALUES ('t2', 'i1', 'i2')");
  refused("DELETE FROM file_transactions WHERE id = 't2'");  // a replacement refers to it
}

TEST_P(Schema, LibraryOrganizationAndDownloads) {
  ok("INSERT INTO mod_library_categories (key, directory) VALUES ('a', 'A')");
  refused("INSERT INTO mod_library_categories (key, directory) VALUES ('b', 'A')");
  const std::string entry =
      "INSERT INTO mod_library_entries (id, category_key, game_name, game_name_key, name, filename, "
      "archive_relative_path, payload_relative_path, size, sha256, source_id, project_id, version_id, version, "
      "integrity_verified, created_at, state) VALUES ";
  // The two accepted rows mark the allowed ground: size 0 is valid, project and version ids are
  // both set or both NULL, and the state may be ready or pending.
  ok(entry + "('e1', 'a', 'G', 'g', 'n', 'f', 'a1', 'p1', 0, 'h', 's', 'p', 'v', '1', 1, 't', 'ready')");
  ok(entry + "('e2', 'a', 'G', 'g', 'n', 'f', 'a2', 'p2', 5, 'h', 's', NULL, NULL, '1', 1, 't', 'pending')");
  // Each refused row breaks one rule: a project without a version, size -1, archive path a1 taken,
  // payload path p1 taken, an unknown state, a missing category. They can all use the id e3
  // because a refused insert stores nothing.
  refused(entry + "('e3', 'a', 'G', 'g', 'n', 'f', 'a3', 'p3', 1, 'h', 's', 'p', NULL, '1', 1, 't', 'ready')");
  refused(entry + "('e3', 'a', 'G', 'g', 'n', 'f', 'a3', 'p3', -1, 'h', 's', NULL, NULL, '1', 1, 't', 'ready')");
  refused(entry + "('e3', 'a', 'G', 'g', 'n', 'f', 'a1', 'p3', 1, 'h', 's', NULL, NULL, '1', 1, 't', 'ready')");
  refused(entry + "('e3', 'a', 'G', 'g', 'n', 'f', 'a3', 'p1', 1, 'h', 's', NULL, NULL, '1', 1, 't', 'ready')");
  refused(entry + "('e3', 'a', 'G', 'g', 'n', 'f', 'a3', 'p3', 1, 'h', 's', NULL, NULL, '1', 1, 't', 'done')");
  refused(entry + "('e3', 'zz', 'G', 'g', 'n', 'f', 'a3', 'p3', 1, 'h', 's', NULL, NULL, '1', 1, 't', 'ready')");

  ok(kGame);
  ok("INSERT INTO games (id, name, slug, root_path, created_at, updated_at) VALUES ('g2', 'H', 'h', '/g2', 't', 't')");
  ok("INSERT INTO mod_tags (id, game_id, name, name_key, color) VALUES ('tag1', 'g1', 'A', 'a', 'red')");
  // tag1 and tag2 differ in id and spelling, A against a, but share the game and the name_key. In
  // g2 the same name_key is free again, as tag3 shows.
  refused("INSERT INTO mod_tags (id, game_id, name, name_key, color) VALUES ('tag2', 'g1', 'a', 'a', 'red')");
  ok("INSERT INTO mod_tags (id, game_id, name, name_key, color) VALUES ('tag3', 'g2', 'A', 'a', 'red')");
  ok(kInstall);
  ok("INSERT INTO install_organizations (install_id) VALUES ('i1')");
  // i1 is an install of g1 and tag3 a tag of g2; the schema accepts the mix. The cascade check
  // needs it, because tag3 must survive the deletion of g1.
  ok("INSERT INTO install_mod_tags (install_id, tag_id) VALUES ('i1', 'tag1'), ('i1', 'tag3')");
  ok("INSERT INTO mod_organization_jobs (install_id, locale) VALUES ('i1', 'en')");
  refused("UPDATE mod_organization_jobs SET status = 'running'");
  // Deleting a game deletes its tags and with them their install tags.
  ok("DELETE FROM games WHERE id = 'g1'");
  EXPECT_EQ(strings("SELECT tag_id FROM install_mod_tags"), std::vector<std::string>{"tag3"});
  // The install outlived its game: its link to tag3 was still there after g1 went, and disappears
  // when the install itself is deleted.
  ok("DELETE FROM installs WHERE id = 'i1'");
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM install_organizations) + (SELECT count(*) FROM install_mod_tags) + "
                  "(SELECT count(*) FROM mod_organization_jobs)"),
            0);

  ok(std::string(kTx) + "('t1', 'import', 'committed', '{}', 't'), ('t2', 'import', 'committed', '{}', 't')");
  ok("INSERT INTO desktop_archive_imports (transaction_id, artifact_id, filename, size, sha256) VALUES ('t1', 'a', 'f', 1, 'h')");
  // t2 has no import yet, so the repeated artifact id is what gets refused.
  refused("INSERT INTO desktop_archive_imports (transaction_id, artifact_id, filename, size, sha256) VALUES ('t2', 'a', 'f', 1, 'h')");
}

TEST_P(Schema, FileTransactionsCascadeAndRefuse) {
  // The kind column takes arbitrary text such as k. t1 gets dependents that are deleted with it,
  // t2 one that blocks its deletion.
  ok(std::string(kTx) + "('t1', 'k', 'committed', '{}', 't'), ('t2', 'k', 'committed', '{}', 't')");
  ok("INSERT INTO file_transaction_entries (transaction_id, seq, op, dst) VALUES ('t1', 0, 'copy', '/d')");
  ok("INSERT INTO file_transaction_journal (transaction_id, seq, entry_json) VALUES ('t1', 0, '{}')");
  refused("INSERT INTO file_transaction_journal (transaction_id, seq, entry_json) VALUES ('t1', 0, '{}')");
  ok("INSERT INTO desktop_archive_imports (transaction_id, artifact_id, filename, size, sha256) VALUES ('t1', 'a', 'f', 1, 'h')");
  ok("DELETE FROM file_transactions WHERE id = 't1'");
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM file_transaction_entries) + (SELECT count(*) FROM "
                  "file_transaction_journal) + (SELECT count(*) FROM desktop_archive_imports)"),
            0);
  ok("INSERT INTO skills_deployments (transaction_id, name, record_json, install_path, created_at) VALUES ('t2', 's', '{}', '/p', 't')");
  refused("INSERT INTO skills_deployments (transaction_id, name, record_json, install_path, desired_enabled, created_at) VALUES ('t9', 's', '{}', '/p', 1, 't')");
  // Unlike entries, journal and imports, a skill deployment holds on to its transaction: the
  // deletion is refused instead of cascading.
  refused("DELETE FROM file_transactions WHERE id = 't2'");
  // This needs the deployment of t2 from above, since an UPDATE that matches no row cannot break a
  // constraint.
  refused("UPDATE skills_deployments SET desired_enabled = 2");
  refused("INSERT INTO system_skill_preferences (name, enabled) VALUES ('s', 3)");
}

TEST_P(Schema, PluginsAndViews) {
  ok("INSERT INTO plugins (slug, name, game_name, version, source, install_path, adapter_json, created_at, updated_at) "
     "VALUES ('p', 'P', 'G', '1', 'local', '/p', '{}', 't', 't')");
  ok("INSERT INTO mcp_servers (id, name, transport, plugin_slug, created_at) VALUES ('m1', 'M', 'stdio', 'p', 't'), "
     "('m2', 'M', 'stdio', NULL, 't')");
  // m1 names the plugin and goes with it; m2 has a NULL plugin_slug and stays.
  ok("DELETE FROM plugins WHERE slug = 'p'");
  EXPECT_EQ(strings("SELECT id FROM mcp_servers"), std::vector<std::string>{"m2"});

  ok(std::string(kTx) + "('d1', 'k', 'committed', '{}', 't'), ('r1', 'k', 'committed', '{}', 't'), "
                        "('d2', 'k', 'committed', '{}', 't')");
  ok("INSERT INTO plugin_deployments (transaction_id, slug, package_json, install_path, created_at) VALUES ('d1', 's', '{}', '/p', 't')");
  ok("INSERT INTO plugin_removals (transaction_id, slug, last_deployment_id, package_json, removed) VALUES ('r1', 's', 'd1', '{}', 0)");
  ok("INSERT INTO plugin_deployments (transaction_id, slug, package_json, install_path, created_at) VALUES ('d2', 's', '{}', '/p', 't')");
  // The removal r1 exists but still has removed = 0, so it hides nothing and both deployments
  // count as active.
  EXPECT_EQ(strings("SELECT transaction_id FROM active_plugin_deployments ORDER BY generation"),
            (std::vector<std::string>{"d1", "d2"}));
  ok("UPDATE plugin_removals SET removed = 1");
  // With removed = 1, d1, which the removal names as the last deployment, drops out. d2 has the
  // same slug but came later and stays.
  EXPECT_EQ(strings("SELECT transaction_id FROM active_plugin_deployments"), std::vector<std::string>{"d2"});
  // One active row is left, so count can read its generation, which must equal the rowid of d2.
  EXPECT_EQ(count("SELECT generation FROM active_plugin_deployments"),
            count("SELECT rowid FROM plugin_deployments WHERE transaction_id = 'd2'"));

  // Draft availability follows the deletion's and the restore's status.
  ok("INSERT INTO plugin_drafts (id, slug, path, write_transaction_id, created_at) VALUES ('dr', 's', '/d', 'w', 't')");
  ok("INSERT INTO trash_items (id, original_path, trash_path, created_at) VALUES ('ti', '/d', '/t', 't')");
  // The restore res starts as applying and without a link to the trash item, so that the steps can
  // add the link and the commit one at a time.
  ok(std::string(kTx) + "('del', 'k', 'planned', '{}', 't'), ('res', 'k', 'applying', '{}', 't')");
  ok("INSERT INTO plugin_draft_deletions (draft_id, transaction_id, trash_item_id) VALUES ('dr', 'del', 'ti')");
  struct Step {
    const char* sql;
    bool unavailable;
  };
  // The steps build on each other and cannot be reordered. The draft is unavailable while its
  // deletion is applying or committed, unless a linked restore is committed. So linking res while
  // it is applying changes nothing, committing it brings the draft back, dropping the link hides
  // the draft again, and rolling back the deletion frees it.
  const Step steps[] = {
      {"UPDATE file_transactions SET status = 'planned' WHERE id = 'del'", false},
      {"UPDATE file_transactions SET status = 'failed' WHERE id = 'del'", false},
      {"UPDATE file_transactions SET status = 'applying' WHERE id = 'del'", true},
      {"UPDATE file_transactions SET status = 'committed' WHERE id = 'del'", true},
      {"INSERT INTO trash_restore_links (item_id, transaction_id) VALUES ('ti', 'res')", true},
      {"UPDATE file_transactions SET status = 'committed' WHERE id = 'res'", false},
      {"DELETE FROM trash_restore_links", true},
      {"UPDATE file_transactions SET status = 'rolled_back' WHERE id = 'del'", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    ok(s.sql);
    EXPECT_EQ(count("SELECT count(*) FROM unavailable_plugin_drafts WHERE draft_id = 'dr'"), s.unavailable ? 1 : 0);
  }
  refused("INSERT INTO agent_plugin_drafts (draft_id) VALUES ('nope')");
}

TEST_P(Schema, Publications) {
  const std::string pub =
      "INSERT INTO plugin_publications (id, preview_json, digest, approved_digest, state, phase, file_id, created_at, "
      "updated_at) VALUES ";
  ok(pub + "('a', '{}', 'd1', NULL, 's', 'p', NULL, 't', 't')");
  ok(pub + "('b', '{}', 'd2', 'd2', 's', 'p', 3, 't', 't')");
  // An approval holds for one exact digest: approved_digest is NULL as in a, or equal to digest as
  // in b, where both are d2. Here d4 stands against d3.
  refused(pub + "('c', '{}', 'd3', 'd4', 's', 'p', NULL, 't', 't')");
  // A file_id of 3 and a NULL passed above; 0 is refused.
  refused(pub + "('c', '{}', 'd3', NULL, 's', 'p', 0, 't', 't')");
  refused(pub + "('c', '{}', 'd1', NULL, 's', 'p', NULL, 't', 't')");
  ok("INSERT INTO plugin_publication_events (publication_id, state, phase, created_at) VALUES ('a', 's', 'p', 't')");
  refused("INSERT INTO plugin_publication_events (publication_id, state, phase, created_at) VALUES ('zz', 's', 'p', 't')");
  const std::string mp =
      "INSERT INTO manager_publications (id, preview_json, digest, slug, version, state, created_at, updated_at) VALUES ";
  ok(mp + "('m1', '{}', 'd', 's', '1', 'intended', 't', 't')");
  refused(mp + "('m2', '{}', 'd', 's', '1', 'done', 't', 't')");
}

TEST_P(Schema, ConversationsAndMessages) {
  ok("INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 't', 't')");
  // The insert gave no title, so this is the column's default.
  EXPECT_EQ(strings("SELECT title FROM conversations"), std::vector<std::string>{"新对话"});
  refused("UPDATE conversations SET category = 'other'");
  ok("UPDATE conversations SET category = 'adapter'");
  ok("UPDATE conversations SET category = NULL");
  // The value must be valid JSON and also an array: an object is refused just like plain text,
  // while [] is accepted.
  refused("UPDATE conversations SET workspace_game_ids_json = '{}'");
  refused("UPDATE conversations SET workspace_game_ids_json = 'not json'");
  ok("UPDATE conversations SET workspace_game_ids_json = '[]'");
  ok("INSERT INTO messages (id, conversation_id, role, created_at) VALUES ('m1', 'c1', 'user', 't')");
  refused("INSERT INTO messages (id, conversation_id, role, created_at) VALUES ('m2', 'nope', 'user', 't')");
  ok("INSERT INTO tool_calls (id, conversation_id, name, started_at) VALUES ('tc', 'c1', 'x', 't')");
  ok("DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tool_calls"), 1);  // no foreign key: removed explicitly
}

TEST_P(Schema, ContextCheckpointTriggers) {
  // Messages m1 < m2 (checkpoint) < m3 in c1; m9 in c2 after all of them.
  const char* setup =
      "DELETE FROM messages; DELETE FROM conversations;"
      "INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 't', 't'), ('c2', 't', 't');"
      "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
      "('m1', 'c1', 'user', 'a', 't'), ('m2', 'c1', 'assistant', 'b', 't'), ('m3', 'c1', 'user', 'c', 't'),"
      "('m9', 'c2', 'user', 'z', 't');"
      "UPDATE conversations SET task_summary = 'sum', context_summary_through_message_id = 'm2';";
  struct Case {
    const char* name;
    const char* change;
    bool cleared_c1;
  };
  // c1 is cleared when a change reaches content, role, tool_calls_json or tool_call_id of m1 or
  // m2, or deletes one of them. Writing b over b is no change, m3 lies after the checkpoint, and
  // columns such as reasoning or token_count do not matter.
  const Case cases[] = {
      {"content of the checkpoint", "UPDATE messages SET content = 'x' WHERE id = 'm2'", true},
      {"content of an earlier message", "UPDATE messages SET content = 'x' WHERE id = 'm1'", true},
      {"role of an earlier message", "UPDATE messages SET role = 'system' WHERE id = 'm1'", true},
      {"tool calls from NULL", "UPDATE messages SET tool_calls_json = '[]' WHERE id = 'm1'", true},
      {"tool call id", "UPDATE messages SET tool_call_id = 'k' WHERE id = 'm2'", true},
      {"same content", "UPDATE messages SET content = 'b' WHERE id = 'm2'", false},
      {"later message", "UPDATE messages SET content = 'x' WHERE id = 'm3'", false},
      {"other columns", "UPDATE messages SET reasoning = 'r', token_count = 5, name = 'n', attachments_json = '[]', "
                        "origin_json = '{}' WHERE id = 'm1'", false},
      {"delete later message", "DELETE FROM messages WHERE id = 'm3'", false},
      {"delete checkpoint", "DELETE FROM messages WHERE id = 'm2'", true},
      {"delete earlier message", "DELETE FROM messages WHERE id = 'm1'", true},
      {"other conversation", "UPDATE messages SET content = 'y' WHERE id = 'm9'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the rows, so the cases do not depend on one another and a cleared summary is set
    // again. Both conversations get m2 as checkpoint, which makes c2 the control.
    ok(setup);
    ok(c.change);
    // The optional types keep a cleared column, read as NULL, apart from text. Sorted by id, c1 is
    // rows[0] and c2 is rows[1].
    auto rows = *db_->conn()->query_all<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>(
        "SELECT id, task_summary, context_summary_through_message_id FROM conversations ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<1>(rows[0]).has_value(), !c.cleared_c1);
    EXPECT_EQ(std::get<2>(rows[0]).has_value(), !c.cleared_c1);
    EXPECT_EQ(std::get<2>(rows[1]), std::optional<std::string>("m2"));  // c2's points elsewhere: untouched
  }
  // Deleting the conversation with its checkpoint cascades cleanly.
  ok(setup);
  // The cascade deletes m2 while the conversation that points to it is going too, so the delete
  // trigger must not make this fail. The one message left is m9 of c2.
  ok("DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
}

// Runs each test above three times. The generator turns the parameter into the suffix new, from_v3
// or from_v13, so a failure names its starting file.
INSTANTIATE_TEST_SUITE_P(NewAndMigrated, Schema, ::testing::Values(0, 3, 13),
                         [](const auto& info) { return info.param == 0 ? std::string("new")
                                                                       : "from_v" + std::to_string(info.param); });

}  // namespace
