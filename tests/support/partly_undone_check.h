#pragma once
// What the list of a change not fully undone says, held against the game
// root as it was before the change: each file it names is a path in the
// root, the listed files (and the folders it names) account for every
// difference between the root now and then, and every place it says an
// earlier version is kept holds exactly that version's bytes. A list that
// only names paths in the root, or names a file whose earlier version is
// nowhere, fails it.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "test_support.h"

namespace tvl::test {

// One file of the list: its path, where its earlier version is kept (none:
// nowhere), the folder to put back (none: no folder moved away), and
// whether the list says its earlier version is nowhere any more (the user
// removed the one the undo had put back).
struct ListedFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> kept;
  std::optional<std::filesystem::path> folder;
  bool earlier_missing = false;
};

// `before`: tree_of(root) before the change. `removed_by_user`: the files
// whose earlier version the user removed after the undo had put it back:
// only there may the list say that version is nowhere any more. Any other
// file that was there before and is kept nowhere is one whose track the
// engine lost, unless the list names the folder it went with.
inline void expect_list_accounts_for_root(const std::filesystem::path& root,
                                          const std::map<std::string, std::string>& before,
                                          std::span<const ListedFile> listed,
                                          std::span<const std::filesystem::path> removed_by_user = {}) {
  namespace fs = std::filesystem;
  const auto now = tree_of(root);
  const auto below = [](const fs::path& path, const fs::path& top) {
    const auto [t, p] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
    return t == top.end();
  };
  std::vector<fs::path> named;
  for (const auto& l : listed) {
    SCOPED_TRACE(l.path.string());
    ASSERT_TRUE(below(l.path, root) && l.path != root) << "the list names a file outside the game root";
    const std::string rel = fs::relative(l.path, root).string();
    named.push_back(rel);
    if (l.folder) {
      EXPECT_TRUE(below(l.path, *l.folder)) << "the folder named is not the file's: " << l.folder->string();
      named.push_back(fs::relative(*l.folder, root));
    }
    const auto earlier = before.find(rel);
    if (l.kept) {
      EXPECT_NE(*l.kept, l.path) << "the earlier version is said to be kept at the file's own path";
      ASSERT_NE(earlier, before.end()) << "an earlier version is said to be kept of a file that was not there";
      EXPECT_EQ(read_file(*l.kept), earlier->second) << "the place kept does not hold the earlier bytes: "
                                                      << l.kept->string();
    } else if (earlier != before.end() && earlier->second != "<dir>") {
      const bool removed = std::ranges::find(removed_by_user, l.path) != removed_by_user.end();
      EXPECT_TRUE(l.folder || (l.earlier_missing && removed))
          << (l.earlier_missing ? "the earlier version is said to be missing where the user removed nothing"
                                : "the file was there before and its earlier version is said to be kept nowhere, "
                                  "and not missing");
    }
  }
  // A difference at a listed path, inside a listed folder, or a folder
  // above a listed path (made again or left by the change) is accounted
  // for; any other is not.
  const auto accounted = [&](const std::string& rel) {
    for (const auto& n : named)
      if (below(fs::path(rel), n) || below(n, fs::path(rel))) return true;
    return false;
  };
  for (const auto& [rel, content] : before) {
    const auto at = now.find(rel);
    if ((at == now.end() || at->second != content) && !accounted(rel))
      ADD_FAILURE() << rel << " differs from before the change and the list does not name it";
  }
  for (const auto& [rel, content] : now)
    if (!before.contains(rel) && !accounted(rel))
      ADD_FAILURE() << rel << " is new since before the change and the list does not name it";
}

}  // namespace tvl::test
