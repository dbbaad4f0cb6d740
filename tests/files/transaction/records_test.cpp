// JSON forms of the plan, journal, trash and snapshot records: exact bytes
// written, and the reader's refusals with their texts.

#include <gtest/gtest.h>

#include "test_support.h"
#include "files/transaction/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::transaction {
namespace {

// A failed write is recorded and gives an empty string, so the caller's comparison with the
// expected JSON fails as well instead of reading a missing value.
template <typename T>
std::string text_of(const T& v) {
  auto r = to_json(v);
  TVL_EXPECT_OK(r);
  return r ? *r : std::string();
}

// Returns the detail text of a refused read, after checking that the error is of the Json kind. If
// the text is read after all, the result is empty and the caller's prefix check fails too.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_FALSE(r) << "read unexpectedly: " << text;
  if (r) return {};
  EXPECT_TRUE(r.error().is(error::Kind::Json)) << r.error().debug();
  return r.error().detail();
}

TEST(FileOpJson, WritesVariantKeysInOrder) {
  struct Case {
    const char* name;
    FileOp op;
    const char* json;
  } cases[] = {
      {"copy", FileOp::copy("/a", "/b"), R"({"op":"copy","src":"/a","dst":"/b"})"},
      {"move", FileOp::move("/a", "/b"), R"({"op":"move","src":"/a","dst":"/b"})"},
      {"mkdir", FileOp::mkdir("/d"), R"({"op":"mkdir","dst":"/d"})"},
      {"write_text", FileOp::write_text("/t", "hi\n\"x\""), R"({"op":"write_text","dst":"/t","content":"hi\n\"x\""})"},
      {"compress", FileOp::compress("/d", "/d.zip"), R"({"op":"compress","src":"/d","dst":"/d.zip"})"},
      {"extract", FileOp::extract("/a.7z", "/out"), R"({"op":"extract","src":"/a.7z","dst":"/out"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact bytes are checked first, then the same literal is read back, so writer and reader
    // are each held to the fixed text and not merely to one another.
    EXPECT_EQ(text_of(c.op), c.json);
    auto back = from_json<FileOp>(c.json);
    TVL_ASSERT_OK(back);
    EXPECT_EQ(*back, c.op);
  }
}

TEST(FileOpJson, ReadingRules) {
  // "op" after the other keys is accepted; keys of other variants are dropped.
  auto late = from_json<FileOp>(R"({"src":"/a","dst":"/b","op":"copy","content":"zzz"})");
  TVL_ASSERT_OK(late);
  EXPECT_EQ(text_of(*late), R"({"op":"copy","src":"/a","dst":"/b"})");

  struct Case {
    const char* name;
    const char* json;
    const char* error_starts;
  } cases[] = {
      {"capitalised op", R"({"op":"Copy","src":"/a","dst":"/b"})",
       "unknown variant `Copy`, expected one of `copy`, `move`, `mkdir`, `write_text`, `compress`, `extract`"},
      {"missing op", R"({"src":"/a","dst":"/b"})", "missing field `op`"},
      {"missing dst", R"({"op":"mkdir"})", "missing field `dst`"},
      {"missing content", R"({"op":"write_text","dst":"/t"})", "missing field `content`"},
      {"duplicate op", R"({"op":"mkdir","op":"mkdir","dst":"/d"})", "duplicate field `op`"},
      {"duplicate dst", R"({"op":"mkdir","dst":"/d","dst":"/e"})", "duplicate field `dst`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the start of the message is fixed; whatever the reader adds after it is left open.
    EXPECT_TRUE(read_error<FileOp>(c.json).starts_with(c.error_starts)) << read_error<FileOp>(c.json);
  }
}

TEST(FingerprintJson, RequiredKeysAndOrder) {
  Fingerprint f{"file", 3, util::sha256_bytes("abc")};
  EXPECT_EQ(text_of(f), R"({"kind":"file","size":3,"sha256":")" + f.sha256 + R"("})");
  EXPECT_TRUE(read_error<Fingerprint>(R"({"kind":"file","size":3})").starts_with("missing field `sha256`"));
  // A negative size is refused as a value and does not wrap round to a huge one.
  EXPECT_TRUE(read_error<Fingerprint>(R"({"kind":"file","size":-1,"sha256":""})").starts_with("invalid value"));
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_TRUE(read_error<Fingerprint>(R"({"kind":"file","kind":"dir","size":1,"sha256":""})")
                  .starts_with("duplicate field `kind`"));
  auto extra = from_json<Fingerprint>(R"({"kind":"weird","size":1,"sha256":"x","more":true})");
  ASSERT_TRUE(extra);  // kind is free text; unknown keys ignored
  EXPECT_EQ(extra->kind, "weird");
}

TEST(FilePlanJson, DefaultsAndMissingKeys) {
  // This text lacks the entry's "source" and the plan's "requires_review", two keys the reader
  // fills in with defaults.
  const char* stored =
      R"({"id":"txn_1","summary":"s","entries":[{"operation":{"op":"mkdir","dst":"/d"},"before":null,"impact":"add"}],)"
      R"("total_bytes":0,"created_at":"2026-01-01T00:00:00.000Z"})";
  auto plan = from_json<FilePlan>(stored);
  TVL_ASSERT_OK(plan);
  EXPECT_FALSE(plan->requires_review);
  EXPECT_FALSE(plan->entries[0].before);
  EXPECT_FALSE(plan->entries[0].source);
  // Writing makes the defaults explicit: "source" comes out as null and "requires_review" as
  // false. The text therefore grows on the first rewrite although the plan is the same.
  EXPECT_EQ(text_of(*plan),
            R"({"id":"txn_1","summary":"s","entries":[{"operation":{"op":"mkdir","dst":"/d"},"before":null,)"
            R"("source":null,"impact":"add"}],"total_bytes":0,"created_at":"2026-01-01T00:00:00.000Z",)"
            R"("requires_review":false})");

  struct Case {
    const char* name;
    const char* json;
    const char* error_starts;
  } cases[] = {
      // The first missing key in table order is reported.
      {"nothing", "{}", "missing field `id`"},
      {"no entries, no total", R"({"id":"a","summary":"s","created_at":"t"})", "missing field `entries`"},
      {"no created_at", R"({"id":"a","summary":"s","entries":[],"total_bytes":0})", "missing field `created_at`"},
      {"entry without impact", R"({"id":"a","summary":"s","entries":[{"operation":{"op":"mkdir","dst":"/d"}}],)"
                               R"("total_bytes":0,"created_at":"t"})",
       "missing field `impact`"},
      {"duplicate summary", R"({"id":"a","summary":"s","summary":"t"})", "duplicate field `summary`"},
  };
  // The duplicate summary case also lacks entries and other required keys, yet the duplicate is
  // what gets reported: it is met while reading, before missing keys are looked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = read_error<FilePlan>(c.json);
    EXPECT_TRUE(e.starts_with(c.error_starts)) << e;
  }
}

// A plan keeps its summary's keyed form beside the text, written after the
// other keys and only when there is one, so plans stored before read as
// they were.
TEST(FilePlanJson, KeyedSummaryRoundTripsAndIsOptional) {
  const char* stored =
      R"({"id":"txn_1","summary":"卸载 A","entries":[],"total_bytes":0,"created_at":"t","requires_review":false,)"
      R"("summary_message":{"key":"plan.uninstall","args":{"name":"A"},"message":"卸载 A"}})";
  auto plan = from_json<FilePlan>(stored);
  TVL_ASSERT_OK(plan);
  ASSERT_TRUE(plan->summary_message);
  EXPECT_EQ(*plan->summary_message, tvl::error::NativeMessage::make("plan.uninstall", {{"name", "A"}}));
  // The stored text already holds every default, so rewriting must give back the same bytes.
  EXPECT_EQ(text_of(*plan), stored);
  // Without a keyed form the key disappears altogether, unlike "source", which is written as null.
  plan->summary_message.reset();
  EXPECT_FALSE(text_of(*plan).contains("summary_message"));
  // The message may be left out, but once present it must be complete. The plan is refused rather
  // than read without it.
  const std::string broken = read_error<FilePlan>(
      R"({"id":"a","summary":"s","entries":[],"total_bytes":0,"created_at":"t","summary_message":{"key":"k"}})");
  EXPECT_TRUE(broken.contains("missing field `args`")) << broken;
}

TEST(JournalJson, NullsAreWrittenAndAbsentRenamesStayAbsent) {
  // Fields not set here show their defaults in the expected text: both parks null, no created
  // directories and the state "pending".
  JournalEntry e;
  e.entry = PlannedEntry{FileOp::mkdir("/g/d"), std::nullopt, std::nullopt, "add"};
  e.backup = "/data/backups/txn_1/0.original";
  e.undo = "/g/.tvl-retained/txn_1/0-undone";
  e.renames = std::nullopt;
  const std::string text = text_of(e);
  EXPECT_EQ(text,
            R"({"entry":{"operation":{"op":"mkdir","dst":"/g/d"},"before":null,"source":null,"impact":"add"},)"
            R"("backup":"/data/backups/txn_1/0.original","undo":"/g/.tvl-retained/txn_1/0-undone",)"
            R"("source_park":null,"overwrite_park":null,"created_dirs":[],"state":"pending","renames":null})");
  auto back = from_json<JournalEntry>(text);
  TVL_ASSERT_OK(back);
  EXPECT_EQ(*back, e);

  // A missing "renames" reads as no list (not an empty one).
  std::string without = text.substr(0, text.find(R"(,"renames")")) + "}";
  // "renames" is the last key, so cutting the text there and closing the brace leaves valid JSON.
  auto old = from_json<JournalEntry>(without);
  TVL_ASSERT_OK(old);
  EXPECT_FALSE(old->renames);

  // The piece removed includes its trailing comma, which keeps the rest valid. In contrast to
  // "renames", "created_dirs" has no default, so the entry is refused.
  std::string no_dirs = text;
  no_dirs.replace(no_dirs.find(R"("created_dirs":[],)"), std::string(R"("created_dirs":[],)").size(), "");
  EXPECT_TRUE(read_error<JournalEntry>(no_dirs).starts_with("missing field `created_dirs`"));

  // The values go by position: two paths, the identity of the object, then retain_at,
  // empty_dir_only and expected_content, in the order the JSON shows.
  JournalRename r{"/a", "/b", safe_fs::FileIdentity{7, {1}, std::nullopt}, std::nullopt, false, std::nullopt};
  const std::string rtext = text_of(r);
  EXPECT_NE(rtext.find(R"("retain_at":null,"empty_dir_only":false,"expected_content":null})"), std::string::npos)
      << rtext;
  auto rback = from_json<JournalRename>(rtext);
  ASSERT_TRUE(rback);
  EXPECT_EQ(*rback, r);
  // The call returns the rename with expected_content filled in, so it can be chained onto a
  // temporary, as the copy layer test does.
  EXPECT_EQ(r.with_content(Fingerprint{"file", 1, "x"}).expected_content, (Fingerprint{"file", 1, "x"}));

  EXPECT_EQ(text_of(ActiveJournal{2}), R"({"entry_count":2})");
  EXPECT_TRUE(read_error<ActiveJournal>("{}").starts_with("missing field `entry_count`"));
}

TEST(CopyLayer, InterpretsPlacingRenames) {
  // The two identities differ only in their second part, so a layer that mixed up the placed
  // object and the replaced one would fail the comparisons below.
  const safe_fs::FileIdentity placed{1, {2}, std::nullopt};
  const safe_fs::FileIdentity old{1, {3}, std::nullopt};
  const Fingerprint out{"file", 3, "o"};
  const Fingerprint before{"file", 5, "b"};

  // A copy onto a free path: there is no fingerprint from before, and the one expected at the
  // target is out. Its placing rename ends at /g/f and names the undo path as the place to retain
  // it.
  JournalEntry fresh;
  fresh.entry = PlannedEntry{FileOp::copy("/s", "/g/f"), std::nullopt, out, "add"};
  fresh.backup = "/data/backups/t/0.original";
  fresh.undo = "/g/.tvl-retained/t/0-undone";
  fresh.renames = std::vector<JournalRename>{
      {"/g", "/g/x", placed, std::nullopt, true, std::nullopt},  // created parent: skipped
      {"/staged", "/g/f", placed, fresh.undo, false, std::nullopt},
  };
  // The first rename is marked empty_dir_only and passed over. The second leads to the target, so
  // its identity, {1, {2}}, becomes the layer's. With nothing moved aside, previous stays empty.
  auto layer = fresh.copy_layer("/g/f", out);
  TVL_ASSERT_OK(layer);
  EXPECT_EQ(layer->identity, placed);
  EXPECT_FALSE(layer->previous);

  JournalEntry extra = fresh;
  // One more rename, leading away from the target, no longer fits the pattern of a copy. The whole
  // entry is refused rather than the surplus rename being ignored.
  extra.renames->push_back({"/g/f", "/elsewhere", placed, std::nullopt, false, std::nullopt});
  EXPECT_EQ(extra.copy_layer("/g/f", out).error().detail(), "安装清单、复制计划与事务日志无法对应");

  JournalEntry over = fresh;
  over.entry.before = before;
  // Overwriting takes two renames in this order: the old file goes from /g/f to the backup, then
  // the staged file takes its place. The first supplies previous, with identity {1, {3}} and the
  // 5-byte fingerprint.
  over.renames = std::vector<JournalRename>{
      JournalRename{"/g/f", over.backup, old, std::nullopt, false, std::nullopt}.with_content(before),
      {"/staged", "/g/f", placed, over.undo, false, std::nullopt},
  };
  auto replaced = over.copy_layer("/g/f", out);
  TVL_ASSERT_OK(replaced);
  ASSERT_TRUE(replaced->previous);
  EXPECT_EQ(replaced->previous->identity, old);
  EXPECT_EQ(replaced->previous->content, before);

  JournalEntry none = fresh;
  // With no list, nothing tells which object was placed, so there is an error and not a layer with
  // a blank identity.
  none.renames = std::nullopt;
  EXPECT_FALSE(none.copy_layer("/g/f", out));
}

TEST(TrashItemJson, DefaultsAndRequiredKeys) {
  // The values go by position and follow the key order of the JSON below. The two nullopt values
  // are game_id and restored_at.
  TrashItem t{"trash_1", "/g/a", "/data/trash/trash_1/payload", "txn_1", 4, false, std::nullopt, "a", "r",
              "2026-01-01T00:00:00.000Z", std::nullopt, false, false};
  const std::string text = text_of(t);
  EXPECT_EQ(text,
            R"({"id":"trash_1","original_path":"/g/a","trash_path":"/data/trash/trash_1/payload",)"
            R"("transaction_id":"txn_1","size":4,"is_dir":false,"game_id":null,"label":"a","reason":"r",)"
            R"("created_at":"2026-01-01T00:00:00.000Z","restored_at":null,"exists":false,)"
            R"("restore_requires_rollback":false})");
  auto back = from_json<TrashItem>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  std::string lean = text;
  // A key in the middle is cut with the comma after it, the last key with the comma before it, so
  // the text stays valid JSON.
  lean.replace(lean.find(R"("game_id":null,)"), std::string(R"("game_id":null,)").size(), "");
  lean.replace(lean.find(R"(,"restore_requires_rollback":false)"),
               std::string(R"(,"restore_requires_rollback":false)").size(), "");
  auto lean_back = from_json<TrashItem>(lean);
  TVL_ASSERT_OK(lean_back);
  // Both keys have defaults: no game, and no rollback required.
  EXPECT_FALSE(lean_back->game_id);
  EXPECT_FALSE(lean_back->restore_requires_rollback);

  // "exists" is written like any other key but has no default, so a record without it is refused.
  std::string no_exists = text;
  no_exists.replace(no_exists.find(R"("exists":false,)"), std::string(R"("exists":false,)").size(), "");
  EXPECT_TRUE(read_error<TrashItem>(no_exists).starts_with("missing field `exists`"));
  // The text must end with the object; anything but white space after it is an error.
  EXPECT_TRUE(read_error<TrashItem>(text + " x").starts_with("trailing characters"));
}

TEST(SnapshotJson, FilesInComponentOrder) {
  // The 3 and 6 agree with the three files added below and their 1 + 2 + 3 bytes.
  Snapshot s{"snapshot_1", "game_1", "l", "/g", "/data/backups/snapshots/snapshot_1", 3, 6,
             "2026-01-01T00:00:00.000Z", "txn_1", {}};
  // The files go in out of order, so the order found in the text must come from the map and not
  // from insertion.
  s.files.emplace("b/x", Fingerprint{"file", 1, "1"});
  s.files.emplace("a-b", Fingerprint{"file", 2, "2"});
  s.files.emplace("a/y", Fingerprint{"file", 3, "3"});
  const std::string text = text_of(s);
  const auto ay = text.find("\"a/y\""), ab = text.find("\"a-b\""), bx = text.find("\"b/x\"");
  // As bytes, "-" sorts before "/", which would put a-b ahead of a/y. By component, "a" is
  // compared with "a-b" and is the shorter, so a/y comes first.
  EXPECT_LT(ay, ab);  // component order, not byte order
  EXPECT_LT(ab, bx);
  auto back = from_json<Snapshot>(text);
  TVL_ASSERT_OK(back);
  EXPECT_EQ(*back, s);

  std::string newer = text;
  // Position 1 is just after the opening brace, and the inserted piece brings its own comma. An
  // unknown key is skipped even when its value is an array.
  newer.insert(1, R"("added_later":[1,2],)");
  EXPECT_TRUE(from_json<Snapshot>(newer));

  // "files" is the last key, so both variants cut the text there. An empty map is a valid
  // snapshot, while a missing one is refused.
  std::string empty_files = text.substr(0, text.find(R"("files":)")) + R"("files":{}})";
  EXPECT_TRUE(from_json<Snapshot>(empty_files));
  std::string no_files = text.substr(0, text.find(R"(,"files":)")) + "}";
  EXPECT_TRUE(read_error<Snapshot>(no_files).starts_with("missing field `files`"));

  test::TempDir dir;
  // The manifest is written in the indented form, so this also shows that the reader does not
  // depend on the compact layout.
  test::write_file(dir / "manifest.json", *to_pretty_json(s));
  auto manifest = read_snapshot_manifest(dir / "manifest.json");
  TVL_ASSERT_OK(manifest);
  // The conversion consumes the manifest, hence the move. The result must equal the snapshot it
  // was written from.
  EXPECT_EQ(std::move(*manifest).into_user_paths(), s);
}

}  // namespace
}  // namespace tvl::transaction
