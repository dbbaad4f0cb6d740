// The building blocks of library installs: entries, mod types and roots.

#include <functional>

#include <gtest/gtest.h>

#include "games/games/games.h"
#include "library_world.h"
#include "mods/install/installer.h"
#include "mods/install_library/entry.h"
#include "mods/mod_library/install_archives.h"

namespace tvl::install::library {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

using Layout = plugins::ArchiveLayout;

// Checks the steps a library install is built from: choosing a mod type, deciding whether FOMOD
// selection is allowed, loading a library entry from its database row and archive, and resolving
// the folder to install into. The type test works on plain values, while the others use the
// LibraryWorld fixture with a database and a game folder on disk. The loading tests file a small
// pak, alter its row or its bytes, and load the entry again. The root test swaps a folder for a
// link instead.
plugins::ArchiveRule rule(Layout layout) { return {"fomod", layout, std::nullopt, {}, ""}; }

TEST(LibraryTypes, FomodNeedsAManualRuleAndNoSingleFileRule) {
  const std::vector<plugins::ArchiveRule> manual = {rule(Layout::Manual)};
  // A manual rule is not enough alone: a SingleFile rule for the same type turns the answer to
  // false.
  const std::vector<plugins::ArchiveRule> mixed = {rule(Layout::Manual), rule(Layout::SingleFile)};
  EXPECT_TRUE(allows_fomod("fomod", manual));
  // The type name is compared with its case, so "FOMOD" does not find the rule declared for
  // "fomod".
  EXPECT_FALSE(allows_fomod("FOMOD", manual));
  EXPECT_FALSE(allows_fomod("fomod", mixed));
  EXPECT_FALSE(allows_fomod("fomod", {}));
  const auto adapter = std::optional<plugins::GameAdapter>(test_world::library_adapter());
  // Asking for no type succeeds with an empty optional, so a caller has to test the value as well
  // as the result.
  TVL_ASSIGN_OR_FAIL(auto none, select_type(adapter, std::nullopt));
  EXPECT_FALSE(none);
  TVL_ASSIGN_OR_FAIL(auto data, select_type(adapter, std::string("data")));
  EXPECT_EQ(data->root, "data");
  EXPECT_THAT(select_type(adapter, std::string("x")), IsError(Kind::Invalid, "适配包未声明该模组类型"));
  EXPECT_THAT(select_type(std::nullopt, std::string("data")),
              IsError(Kind::Invalid, "此游戏没有适配包；不得指定适配包模组类型"));
}

class LibraryEntries : public test_world::LibraryWorld {};

TEST_F(LibraryEntries, VersionsAreKeptOnlyWhenTheyShowSafely) {
  const fs::path pak = base_ / "a.pak";
  test::write_file(pak, "pak");
  const auto filed = file(pak, "a.pak");
  struct Case {
    std::string version;
    std::optional<std::string> kept;
  } cases[] = {{"1.2", "1.2"}, {"   ", std::nullopt}, {std::string(257, 'v'), std::nullopt}, {"1\t2", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Written straight into the row, because the filter under test runs when the entry is loaded.
    // An unfit version loads as no version and does not make the load fail.
    run("UPDATE mod_library_entries SET version=?1 WHERE id=?2", c.version, filed.id);
    TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id));
    EXPECT_EQ(entry.version, c.kept);
  }
}

// An archive carried from one load to the next stands on the first hash only
// while it is the same file with the same times; any write, also one that
// keeps the size and puts the modification time back, makes it read again.
TEST_F(LibraryEntries, AHeldArchiveIsTrustedOnlyWhileUnchanged) {
  const fs::path pak = base_ / "a.pak";
  test::write_file(pak, "pak1");
  const auto filed = file(pak, "a.pak");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool loads;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"same bytes in place", [](const fs::path& p) { test::write_file(p, "pak1"); }, true},
      {"other bytes in place", [](const fs::path& p) { test::write_file(p, "pak2"); }, false},
      {"other bytes, time put back",
       [](const fs::path& p) {
         // Read before the write, which would move it.
         const auto when = fs::last_write_time(p);
         test::write_file(p, "pak3");
         fs::last_write_time(p, when);
       },
       false},
      {"replaced by a copy",
       [](const fs::path& p) {
         // fs::path(p) makes a temporary, so += leaves p itself alone. The rename then puts a
         // different file with equal bytes under the old name.
         test::write_file(fs::path(p) += ".new", "pak1");
         fs::rename(fs::path(p) += ".new", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVL_ASSIGN_OR_FAIL(auto first, load_entry(engine(), "game_1", filed.id));
    // Past the clock tick of the archive's last change, so that it is held.
    ASSERT_TRUE(past_last_change(first.archive));
    mod_library::HeldArchive held;
    TVL_ASSERT_OK(load_entry(engine(), "game_1", filed.id, &held));
    // Without a held file the next load would have nothing to reuse, and the cases would not
    // exercise the held path.
    ASSERT_TRUE(held.file);
    c.change(first.archive);
    auto again = load_entry(engine(), "game_1", filed.id, &held);
    if (c.loads) {
      ASSERT_TRUE(again.has_value()) << again.error().debug();
      EXPECT_EQ(*again, first);
    } else {
      EXPECT_THAT(again, IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
      // The record still has the digest of "pak1", so the bytes go back before the next case does
      // its first load.
      test::write_file(first.archive, "pak1");
    }
  }
}

TEST_F(LibraryEntries, InstallRootsOfTheAdapterAndTheirRefusals) {
  TVL_ASSIGN_OR_FAIL(auto game, games::get_game(db(), "game_1"));
  const auto adapter = std::optional<plugins::GameAdapter>(test_world::library_adapter());
  // mod_types[1] is "data", whose root the adapter places at the game's Data folder.
  TVL_ASSIGN_OR_FAIL(auto data_root, resolve_root(engine(), game, adapter, adapter->mod_types[1]));
  EXPECT_EQ(data_root, game_ / "Data");
  TVL_ASSIGN_OR_FAIL(auto game_root, resolve_root(engine(), game, std::nullopt, std::nullopt));
  EXPECT_EQ(game_root, game_);
  plugins::ModType profile{"saves", "Saves", "profile", {}, ""};
  EXPECT_THAT(resolve_root(engine(), game, adapter, profile), IsError(Kind::Denied, "适配包的用户管理根尚未登记"));
  plugins::ModType undeclared{"x", "X", "nowhere", {}, ""};
  EXPECT_THAT(resolve_root(engine(), game, adapter, undeclared), IsError(Kind::Invalid, "适配包的模组类型未声明安装根"));
  // A root through a link.
  fs::rename(game_ / "Data", game_ / "RealData");
  // The link leads to a folder inside the same game, so the refusal rests on the link itself and
  // not on where it ends.
  fs::create_directory_symlink(game_ / "RealData", game_ / "Data");
  EXPECT_THAT(resolve_root(engine(), game, adapter, adapter->mod_types[1]), test::IsErrorKind(Kind::Denied));
}

}  // namespace
}  // namespace tvl::install::library
