/*
 * Checks how names, keys and ids become folders in the library. A game name is cleaned into a
 * label, the label becomes a category directory that is stored under its key, and an entry's
 * relative paths must then agree with its id and filename before they are turned into absolute
 * ones. Directory names are compared without regard to case, against stored rows as well as
 * folders on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "library_world.h"
#include "mods/mod_library/records.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

using error::Kind;
using test::IsError;

TEST(SafeLabel, Examples) {
  struct Case {
    std::string label;
    std::string expected;
  };
  // Leading dots and tildes are dropped and forbidden characters become "-", so "..~Skyrim: SE?"
  // ends as "Skyrim- SE-". A label with nothing left takes the fallback, and a reserved Windows
  // device name gets it as a prefix, even with an extension. A tab turns into "-", while the wide
  // space U+3000 becomes a plain space. In the last case "é" takes two bytes, and 79 + 2 is over
  // 80, so it is dropped whole.
  const Case cases[] = {
      {"..~Skyrim: SE?", "Skyrim- SE-"},
      {"   ", "game"},
      {"CON", "game-CON"},
      {"nul.txt", "game-nul.txt"},
      {"a\tb", "a-b"},
      {"a\u3000b", "a b"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"Stardew Valley.", "Stardew Valley"},
      {"a/b\\c<d>e|f\"g", "a-b-c-d-e-f-g"},
      // The cut falls before a character that would pass 80 bytes.
      {std::string(79, 'x') + "é", std::string(79, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(safe_label(c.label, "game"), c.expected);
  }
}

TEST(Ids, Rule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Length runs from 1 to 80. A dash is accepted inside an id but not at its start; upper case and
  // dots are refused.
  const Case cases[] = {{"", false},         {"a", true},    {std::string(80, 'a'), true}, {std::string(81, 'a'), false},
                        {"Abc", false},      {"-a", false},  {"a_b-9", true},              {"a.b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_id(c.id), c.valid);
  }
}

class CategoryDirectory : public test::LibraryFixture {};

TEST_F(CategoryDirectory, RegisteredGameOwnsTheNameAndAnotherKeyGetsTheHashedSuffix) {
  auto conn = db().conn();
  TVL_ASSIGN_OR_FAIL(auto first, category_directory(*conn, layout().mods(), "game:game_1", "Skyrim"));
  EXPECT_EQ(first, "Skyrim");
  // "skyrim" differs from the stored "Skyrim" in case alone and still counts as taken. The suffix
  // is the first 8 hex digits of the hash of the key, not of the label.
  TVL_ASSIGN_OR_FAIL(auto second, category_directory(*conn, layout().mods(), "name:skyrim", "skyrim"));
  EXPECT_EQ(second, "skyrim--3fa6b553");
  EXPECT_EQ(util::sha256_bytes("name:skyrim").substr(0, 8), "3fa6b553");
  // Asked again: the stored name, even with nothing on disk.
  TVL_ASSIGN_OR_FAIL(auto again, category_directory(*conn, layout().mods(), "name:skyrim", "whatever"));
  EXPECT_EQ(again, "skyrim--3fa6b553");
}

TEST_F(CategoryDirectory, AnUnrecordedNameOnDiskStillBlocksTheCandidate) {
  // No row mentions this folder; its presence on disk is enough to push "Skyrim" to the suffixed
  // name.
  std::filesystem::create_directories(layout().mods() / "skyrim");
  auto conn = db().conn();
  TVL_ASSIGN_OR_FAIL(auto dir, category_directory(*conn, layout().mods(), "game:game_1", "Skyrim"));
  EXPECT_EQ(dir, "Skyrim--" + util::sha256_bytes("game:game_1").substr(0, 8));
}

TEST_F(CategoryDirectory, SixteenTakenCandidatesAreAConflict) {
  const auto hash = util::sha256_bytes("name:g");
  std::filesystem::create_directories(layout().mods() / "g");
  // The suffix grows by 4 digits at a time from 8 to the full 64, which makes 15 names. With the
  // plain "g" that is 16, and all are taken.
  for (std::size_t n = 8; n <= 64; n += 4) std::filesystem::create_directories(layout().mods() / ("g--" + hash.substr(0, n)));
  auto conn = db().conn();
  EXPECT_THAT(category_directory(*conn, layout().mods(), "name:g", "g"),
              IsError(Kind::Conflict, "无法创建不冲突的模组库游戏目录"));
}

LibraryEntry entry_of(std::string id, std::string archive, std::string payload, std::string filename = "mod.zip") {
  LibraryEntry e;
  e.id = std::move(id);
  e.filename = std::move(filename);
  e.archive_relative_path = std::move(archive);
  e.payload_relative_path = std::move(payload);
  return e;
}

TEST_F(CategoryDirectory, LayoutCheck) {
  TVL_ASSIGN_OR_FAIL(auto ok, locations(layout(), entry_of("m1", "Mods/G/x--m1/archive/mod.zip", "Mods/G/x--m1/payload")));
  EXPECT_EQ(ok.archive, data() / "Mods/G/x--m1/archive/mod.zip");
  // In turn: a segment too many, a backslash inside a segment, a filename differing in case, a
  // folder ending in another id, and a payload whose folder is not the archive's.
  const LibraryEntry bad[] = {
      entry_of("m1", "Mods/G/x--m1/archive/mod.zip/extra", "Mods/G/x--m1/payload"),
      entry_of("m1", "Mods/G\\H/x--m1/archive/mod.zip", "Mods/G\\H/x--m1/payload"),
      entry_of("m1", "Mods/G/x--m1/archive/MOD.zip", "Mods/G/x--m1/payload"),
      entry_of("m1", "Mods/G/x--m2/archive/mod.zip", "Mods/G/x--m2/payload"),
      entry_of("m1", "Mods/G/x--m1/archive/mod.zip", "Mods/G/y--m1/payload"),
  };
  for (const auto& e : bad) {
    SCOPED_TRACE(e.archive_relative_path);
    EXPECT_THAT(locations(layout(), e), IsError(Kind::Conflict, "模组库相对路径无效"));
  }
}

}  // namespace
}  // namespace tvl::mod_library
