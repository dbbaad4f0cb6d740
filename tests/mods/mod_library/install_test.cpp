/*
 * Exercises the path from a stored archive to an install: an archive is filed under a game name,
 * listed for games whose name gives the same key, bound to one of them, then verified by entry id
 * or by file path. The fixture stages the source file and ingests it through the engine, so rows
 * and files are both real, and tests then alter one or the other directly to reach a refusal. Name
 * matching serves unbound entries; once an entry has a game id, that id decides who may use it.
 * Refusals are checked by kind and full message, so rewording a message breaks these tests.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library_world.h"
#include "mods/artifacts/catalog.h"
#include "mods/mod_library/catalog_ingest.h"
#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_library/listing.h"
#include "mods/mod_library/received.h"
#include "store/db/db.h"

namespace tvl::mod_library {
namespace {

namespace fs = std::filesystem;

using error::Kind;
using test::IsError;

class LibraryUse : public test::LibraryFixture {
 protected:
  // Leaving game_id out gives an unbound entry, known by its game name alone, which is the state
  // the listing and binding tests start from. Each call stages its own source under a fresh random
  // id.
  LibraryEntry stored(const std::string& content, const std::string& game_name,
                      std::optional<std::string_view> game_id = std::nullopt) {
    auto d = staged_import(content);
    auto r = ingest_import(engine(), d, game_name, game_id);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return *r;
  }
  // Writes the removal row directly, without the managed list's own checks. The row names one
  // game, and the entry with its file stays in place.
  void hide(const std::string& game_id, const std::string& entry_id) {
    run("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES (?1,'archive',?2)", game_id, entry_id);
  }
};

TEST_F(LibraryUse, AnUnboundArchiveIsListedForTheSameKeyAndBindingClaimsIt) {
  // The doubled space and the lower case are deliberate: "the  witcher 3" and "The Witcher 3" must
  // fold to the same key for game_a to see an archive filed under the other spelling.
  add_game("game_a", "the  witcher 3");
  add_game("game_b", "The Witcher 3");
  const auto entry = stored("w3", "The Witcher 3");
  TVL_ASSIGN_OR_FAIL(auto for_a, list_for_game(db(), "game_a"));
  ASSERT_EQ(for_a.size(), 1u);
  EXPECT_EQ(for_a[0], entry);

  TVL_ASSIGN_OR_FAIL(auto bound, bind_entry(engine(), "game_a", entry.id));
  EXPECT_EQ(bound.game_id, "game_a");
  // game_b has the matching name too, yet loses the entry as soon as game_a is bound to it.
  TVL_ASSIGN_OR_FAIL(auto for_b, list_for_game(db(), "game_b"));
  EXPECT_TRUE(for_b.empty());
  EXPECT_THAT(bind_entry(engine(), "game_b", entry.id), IsError(Kind::Denied, "归档已绑定到另一已登记游戏"));
  // Binding again to the same game changes nothing but still reads the file.
  TVL_ASSIGN_OR_FAIL(auto again, bind_entry(engine(), "game_a", entry.id));
  EXPECT_EQ(again, bound);
  // "w4" is as long as "w3", so a size comparison alone would pass; the bind has to look at the
  // content or the identity of the file.
  test::write_file(data() / entry.archive_relative_path, "w4");
  EXPECT_THAT(bind_entry(engine(), "game_a", entry.id), IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
}

TEST_F(LibraryUse, HiddenPendingAndOtherNamesAreNeitherListedNorBound) {
  add_game("game_a", "Skyrim");
  const auto hidden = stored("h", "Skyrim");
  hide("game_a", hidden.id);
  EXPECT_THAT(bind_entry(engine(), "game_a", hidden.id), IsError(Kind::NotFound, "此归档已从游戏的管理列表删除"));
  const auto other = stored("o", "Fallout 4");
  EXPECT_THAT(bind_entry(engine(), "game_a", other.id), IsError(Kind::Denied, "归档与此游戏名称不匹配"));
  // The entry was refused for its name a moment ago. Once pending it is reported as not found, so
  // the state is checked before the name.
  run("UPDATE mod_library_entries SET state='pending' WHERE id=?1", other.id);
  EXPECT_THAT(bind_entry(engine(), "game_a", other.id), IsError(Kind::NotFound, "模组库归档: " + other.id));
  TVL_ASSIGN_OR_FAIL(auto list, list_for_game(db(), "game_a"));
  EXPECT_TRUE(list.empty());
}

TEST_F(LibraryUse, EqualTimesAreListedById) {
  add_game("game_a", "G");
  // With the clock stopped both entries get the same creation time, which leaves the id to decide.
  // Ids are random, so the expected first one is worked out with min rather than assumed to be the
  // first stored.
  env_.freeze();
  const auto a = stored("one", "G");
  const auto b = stored("two", "G");
  TVL_ASSIGN_OR_FAIL(auto list, list_for_game(db(), "game_a"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, std::min(a.id, b.id));
}

TEST_F(LibraryUse, TheStoredPathGivesTheVerifiedEntry) {
  add_game("game_a", "G");
  const auto entry = stored("content", "G", std::string_view("game_a"));
  const auto archive = data() / entry.archive_relative_path;
  TVL_ASSIGN_OR_FAIL(auto verified, for_install_path(engine(), "game_a", archive));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->archive, archive);
  EXPECT_EQ(verified->entry, entry);
  // An imported archive has no download behind it, so origin stays empty; the download case
  // further down fills it.
  EXPECT_FALSE(verified->origin);
}

TEST_F(LibraryUse, LinksAndAliasesIntoTheLibraryAreRefused) {
  add_game("game_a", "G");
  const auto entry = stored("content", "G", std::string_view("game_a"));
  const auto archive = data() / entry.archive_relative_path;
  // One link sits inside the library folder and one outside it, and both resolve to the real
  // archive. The dotted path reaches the same file through "archive/../archive". Since the direct
  // path is accepted for this game, it is the way the file is named that gets refused.
  fs::create_symlink(archive, layout().mods() / "link.zip");
  fs::create_symlink(archive, base_ / "outside.zip");
  const fs::path dotted = archive.parent_path() / ".." / "archive" / archive.filename();
  for (const auto& path : {layout().mods() / "link.zip", base_ / "outside.zip", dotted}) {
    SCOPED_TRACE(path.string());
    EXPECT_THAT(for_install_path(engine(), "game_a", path),
                IsError(Kind::Denied, "不接受经链接或别名引用的模组库归档"));
  }
  // These are direct paths inside the library folder that are not an entry's archive: its payload
  // and a file no entry names. Whichever is absent is created first, so the refusal cannot come
  // from a missing file.
  for (const auto& path : {data() / entry.payload_relative_path, layout().mods() / "stray.zip"}) {
    SCOPED_TRACE(path.string());
    if (!fs::exists(path)) test::write_file(path, "x");
    EXPECT_THAT(for_install_path(engine(), "game_a", path),
                IsError(Kind::Denied, "路径不对应已准备好的模组库归档"));
  }
  // Nothing in the library was touched by the refusals.
  EXPECT_EQ(test::read_file(archive), "content");
}

TEST_F(LibraryUse, ScopeOfUnboundArchivesAndDownloads) {
  add_game("game_a", "Skyrim");
  add_game("game_b", "skyrim");
  const auto entry = stored("dup", "Skyrim");
  // "Skyrim" and "skyrim" share a key, so an unbound entry fits both games. Neither may install it
  // until a bind settles the owner, not even game_a, whose spelling matches exactly.
  for (const char* game : {"game_a", "game_b"}) {
    SCOPED_TRACE(game);
    EXPECT_THAT(verify_for_install(engine(), game, entry.id),
                IsError(Kind::Conflict, "存在同名的游戏登记，请先明确绑定模组归档"));
  }
  TVL_ASSERT_OK(bind_entry(engine(), "game_a", entry.id));
  TVL_ASSERT_OK(verify_for_install(engine(), "game_a", entry.id));
  EXPECT_THAT(verify_for_install(engine(), "game_b", entry.id), IsError(Kind::Denied, "归档属于另一已登记游戏"));

  // A file in "downloads" whose catalogued download was filed for game_a.
  download::DownloadArtifact a;
  a.id = util::random_uuid();
  a.filename = "mod.zip";
  a.path = layout().downloads() / (a.id + "-mod.zip");
  test::write_file(a.path, "dl");
  // Size and digest describe the two bytes "dl" written above and have to change together with
  // them.
  a.size = 2;
  a.sha256 = util::sha256_bytes("dl");
  artifacts::CatalogMetadata m;
  m.source_id = "modrinth";
  m.project_id = "p";
  m.version_id = "v";
  TVL_ASSERT_OK(artifacts::record_with_metadata(engine(), a, m));
  auto record = TVL_MUST(artifacts::for_id(engine(), a.id));
  // Stopped after its pending row: the catalog still names the file in
  // "downloads", and its library entry belongs to game_a.
  auto exit = in_killed_child(1 << 30, [&](transaction::FileEngine& child) {
    // The hook is set inside the child, so the parent's later ingest of the same record runs
    // without it.
    crash_points::ScopedHook hook(&test::exit_after_pending);
    (void)ingest_catalog(child, *record, "Skyrim", std::string_view("game_a"), CatalogIngestMode::fresh({}));
  });
  // Status 42 proves that the child stopped at the chosen point, rather than finishing the ingest
  // or failing earlier.
  ASSERT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 42);
  EXPECT_THAT(for_install_path(engine(), "game_b", a.path), IsError(Kind::Denied, "归档属于另一已登记游戏"));
  // Success with an empty result, unlike the refusal for game_b: the owner may use the path, but
  // there is no verified library entry to hand back yet.
  TVL_ASSIGN_OR_FAIL(auto fine, for_install_path(engine(), "game_a", a.path));
  EXPECT_FALSE(fine);
  // Finished, the entry carries the download's origin.
  TVL_ASSIGN_OR_FAIL(auto filed, ingest_catalog(engine(), *record, "Skyrim", std::string_view("game_a"),
                                                CatalogIngestMode::fresh({})));
  TVL_ASSIGN_OR_FAIL(auto via_id, verify_for_install(engine(), "game_a", filed.id));
  ASSERT_TRUE(via_id.origin);
  EXPECT_EQ(via_id.origin->artifact_id, a.id);
  EXPECT_EQ(via_id.origin->project_id, "p");
  // A file in "downloads" the catalog does not know is an ordinary file.
  test::write_file(layout().downloads() / "other.zip", "x");
  TVL_ASSIGN_OR_FAIL(auto plain, for_install_path(engine(), "game_b", layout().downloads() / "other.zip"));
  EXPECT_FALSE(plain);
}

}  // namespace
}  // namespace tvl::mod_library
