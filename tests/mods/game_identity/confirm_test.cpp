/*
 * Exercises the step that turns stored search evidence into a registered game, and the local
 * folder preview. The Confirm tests get evidence from the fixture's fake search, confirm one
 * candidate of it, then look in the database for what was written. Evidence is sealed by a digest
 * in its id, so a test that needs an unusual record seals it again through store_record, while a
 * test of tampering edits the stored JSON in place. The Preview tests read a folder and need no
 * evidence.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "mods/game_identity/confirm.h"
#include "mods/game_identity/preview.h"

namespace tvl::game_identity {
namespace {

using error::Kind;
using test::IsError;

constexpr std::string_view kNameRule = "游戏名称不能为空、含首尾空白、路径或控制字符";
constexpr std::string_view kGone = "搜索证据不存在或已被替换，请重新搜索";

class Confirm : public testing::IdentityTest {
 protected:
  // The folder starts unregistered.
  void SetUp() override {
    IdentityTest::SetUp();
    // Must follow the base set-up, so that games_at_root counts just what the test itself
    // registers.
    run("DELETE FROM games");
  }
  // The defaults form an acceptable request, so each test overrides just the argument it is about.
  Result<games::Game> confirm_with(std::string_view id, std::size_t index = 0, std::string_view name = "Alpha",
                                   std::string_view phrase = kConfirmationPhrase) {
    return confirm(engine(), id, index, name, phrase);
  }
  std::int64_t games_at_root() {
    return query<std::int64_t>("SELECT count(*) FROM games WHERE root_path=?1", game_.string());
  }
  // Stores a sealed record written here, not by the search.
  std::string store_record(GameIdentitySearch record) {
    // The prefix has 42 characters: 9 for "identity_", 32 hex digits and the second underscore.
    // The 64 digits of the digest follow, which gives the 106 characters of a real search id.
    record.id = "identity_0123456789abcdef0123456789abcdef_";
    // Every other field has to be final by now, because a later change would no longer match the
    // digest.
    record.id += TVL_MUST(seal_digest(record));
    // Serialised after the id is complete, since the stored JSON carries the full id.
    const auto text = TVL_MUST(json::to_text(record));
    // The columns repeat fields of the record, and loading refuses a row whose columns and JSON
    // disagree, so both come from the same object.
    run("INSERT INTO game_identity_searches(id,root_path,fingerprint,query,evidence_json,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6)",
        record.id, record.root_path, record.fingerprint, record.query, text, record.created_at);
    return record.id;
  }
};

TEST_F(Confirm, RegistersOnceWithAnUntrustedIdentity) {
  const auto record = TVL_MUST(search());
  // Index 1 takes the second canned hit, which is why the address below is the wiki page and not
  // the first result.
  const auto game = TVL_MUST(confirm_with(record.id, 1, "Alpha"));
  EXPECT_EQ(game.name, "Alpha");
  EXPECT_EQ(game.slug, "unknown");
  const auto* identity = game.metadata.find("onlineIdentity");
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->find("url")->as_string(), "https://wiki.example.org/alpha");
  EXPECT_EQ(identity->find("source")->as_string(), "bing");
  EXPECT_EQ(identity->find("searchId")->as_string(), record.id);
  EXPECT_TRUE(identity->find("untrusted")->as_bool());
  // Confirming used up the evidence. A second attempt, here with index 0 instead of 1, finds it
  // gone and adds no second row.
  EXPECT_THAT(confirm_with(record.id), IsError(Kind::Invalid, std::string(kGone)));
  EXPECT_EQ(games_at_root(), 1);
}

TEST_F(Confirm, PhraseAndNameRules) {
  const auto record = TVL_MUST(search());
  // The phrase is compared exactly: another letter case or one trailing blank is enough to refuse
  // it.
  EXPECT_THAT(confirm_with(record.id, 0, "Alpha", "ymohzph_uicc_wsnvewzh"),
              IsError(Kind::Invalid, "YMOHZPH_UICC_WSNVEWZH confirmation required"));
  EXPECT_THAT(confirm_with(record.id, 0, "Alpha", "YMOHZPH_UICC_WSNVEWZH "),
              IsError(Kind::Invalid, "YMOHZPH_UICC_WSNVEWZH confirmation required"));
  // A single letter before a colon is fine when a blank follows, as in "X: Rebirth"; "C:" and
  // "C:games" below read as drive paths.
  for (const auto* good : {"Half-Life", "X: Rebirth", "Baldur's Gate 3"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(valid_confirmed_name(good));
  }
  // Covers outer blanks, both path separators, drive prefixes, dot names, a tab, the wide blank
  // U+3000, the invisible U+200B and the empty name.
  for (const auto* bad : {" Alpha", "Alpha ", "Mods/Skyrim", "a\\b", "C:", "C:games", "..", ".", "a\tb",
                          "a\u3000b", "a\u200bb", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_confirmed_name(bad));
    // Phrase and index are valid here, so the name alone causes the refusal.
    EXPECT_THAT(confirm_with(record.id, 0, bad), IsError(Kind::Invalid, std::string(kNameRule)));
  }
  EXPECT_EQ(games_at_root(), 0);
}

TEST_F(Confirm, RefusalsWriteNothing) {
  const auto record = TVL_MUST(search());
  // The fake answers two hits, so 0 and 1 are valid and 2 is the first index past the end.
  EXPECT_THAT(confirm_with(record.id, 2), IsError(Kind::Invalid, "Invalid candidate index"));

  TVL_MUST(test::rows::insert_file_transaction(db(), {.id = "t1", .status = "rolling_back"}));
  EXPECT_THAT(confirm_with(record.id),
              IsError(Kind::Invalid, "Resolve interrupted file transactions before registering a game"));
  // Cleared so that the changed folder is the one remaining reason to refuse.
  run("DELETE FROM file_transactions");

  // A new top-level entry changes the fingerprint, which then differs from the one kept in the
  // evidence.
  test::write_file(game_ / "new.txt", "x");
  EXPECT_THAT(confirm_with(record.id), IsError(Kind::Invalid, "目录内容已变化，请重新检查并搜索"));
  EXPECT_EQ(games_at_root(), 0);
  // A refusal does not use up the evidence: the row is still there and not invalidated.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM game_identity_searches WHERE invalidated=0"), 1);
}

TEST_F(Confirm, EvidenceWrittenDirectly) {
  const auto record = TVL_MUST(search());
  run("DELETE FROM game_identity_searches");
  GameIdentitySearch stored = record;
  // Without a provider in the record, the registered source still reads "bing".
  stored.provider.reset();
  // Five candidates make 4 the last valid index and 5 the first refused one.
  stored.candidates.resize(5, stored.candidates[0]);
  const auto id = store_record(stored);
  EXPECT_THAT(confirm_with(id, 5), IsError(Kind::Invalid, "Invalid candidate index"));
  const auto game = TVL_MUST(confirm_with(id, 4));
  EXPECT_EQ(game.metadata.find("onlineIdentity")->find("source")->as_string(), "bing");

  // A stored search that was not available is never confirmed.
  stored.status = GameIdentityStatus::Unavailable;
  stored.created_at = record.created_at;
  // The changed status gives another digest, so this id differs from the first one although both
  // share the same fixed prefix.
  const auto other = store_record(stored);
  EXPECT_THAT(confirm_with(other), IsError(Kind::Invalid, "Only available search evidence can be confirmed"));
}

TEST_F(Confirm, EditedEvidenceIsRefused) {
  const auto record = TVL_MUST(search());
  auto v = TVL_MUST(json::parse(query<std::string>("SELECT evidence_json FROM game_identity_searches")));
  // The result is still well-formed JSON with the same id and columns, so the digest is what gives
  // the edit away.
  v.find("candidates")->items()[0].set("url", "https://evil.example.com/");
  run("UPDATE game_identity_searches SET evidence_json=?1", TVL_MUST(json::to_text(v)));
  EXPECT_THAT(confirm_with(record.id), IsError(Kind::Invalid, "Search evidence was modified"));
  EXPECT_EQ(games_at_root(), 0);
}

TEST(FingerprintStream, FieldsAreLengthPrefixedLittleEndian) {
  util::Sha256 streamed;
  field(streamed, "game-identity-v1");
  field(streamed, "");
  // Each field is preceded by its length in 8 little-endian bytes: 16 becomes 0x10 and seven
  // zeros, and the empty field is eight zeros alone. The explicit size 8 is needed because a plain
  // C string would end at the first zero byte.
  const std::string bytes = std::string("\x10\0\0\0\0\0\0\0", 8) + "game-identity-v1" + std::string(8, '\0');
  EXPECT_EQ(streamed.finish_hex(), util::sha256_bytes(bytes));
}

class Preview : public testing::IdentityTest {};

TEST_F(Preview, DescribesTheFolderLocally) {
  std::filesystem::create_directories(game_ / "Data");
  const auto p = TVL_MUST(preview(engine(), game_.string()));
  EXPECT_EQ(p.root_path, game_.string());
  EXPECT_EQ(p.fingerprint, fingerprint());
  // Sorted by entry name in byte order, so "Data" comes before the fixture's "alpha.exe".
  EXPECT_EQ(p.signals, (std::vector<std::string>{"directory: Data", "file: alpha.exe"}));
  EXPECT_EQ(p.suggested_query, p.local_candidate.name + " game");
  EXPECT_EQ(p.warnings, std::vector<std::string>{std::string(kPreviewWarning)});
  const auto text = TVL_MUST(json::to_text(p));
  EXPECT_EQ(text.find("{\"rootPath\":"), 0u);
  EXPECT_TRUE(fake_.queries.empty());
}

TEST_F(Preview, SensitiveFolders) {
  const auto config = base_ / "home" / ".config" / "x";
  // Lies outside the home folder, so the credential rule has to catch it and not the user rule.
  const auto credential = base_ / "srv" / "games" / ".ssh" / "x";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(credential);
  // Each rule is refused under its own key, so that the window says which.
  struct Case {
    std::string folder;
    const char* message;
    const char* key;
  } cases[] = {
      {config.string(), "Sensitive user directory", "identity.folder_user"},
      {credential.string(), "Sensitive credential directory", "identity.folder_credentials"},
      {"/usr/share", "Sensitive system directory", "identity.folder_system"},
      {"/home", "Select a specific game directory", "identity.folder_broad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The system paths depend on the host, and one that is missing there is skipped.
    if (!std::filesystem::is_directory(c.folder)) continue;
    const auto refused = preview(engine(), c.folder);
    EXPECT_THAT(refused, IsError(Kind::Invalid, c.message));
    // Stops here on an unexpected success, because error() may be read only on a failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().presentation().key, c.key);
  }
}

}  // namespace
}  // namespace tvl::game_identity
