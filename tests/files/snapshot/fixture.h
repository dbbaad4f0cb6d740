#pragma once
// A data folder with a real manager.db, one registered game root and an
// engine over them, shared by the snapshot tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "store/db/db.h"
#include "platform/process/process.h"
#include "files/snapshot/snapshot.h"
#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction/records.h"
#include "result_matchers.h"

namespace tvl::snapshot::testing {

namespace fs = std::filesystem;

class SnapshotFixture : public test::EngineFixture {
 public:
  void write(std::string_view relative, std::string_view content) { test::write_file(game_ / relative, content); }

  // A snapshot of the game root, planned and applied.
  Snapshot snapshot(const std::string& label = "before") {
    auto planned = plan_create(*engine_, "game_1", label);
    TVL_EXPECT_OK(planned);
    if (!planned) return {};
    auto applied = apply(planned->plan.id);
    TVL_EXPECT_OK(applied);
    return planned->snapshot;
  }

  // `files` small files, "d<i / 100>/f<i>.txt" holding "file <i>", in the
  // emptied root.
  void fill_numbered(int files) {
    fs::remove_all(game_);
    fs::create_directories(game_);
    for (int i = 0; i < files; ++i) write(fmt::format("d{}/f{:03}.txt", i / 100, i), fmt::format("file {:03}", i));
  }

  // A plan that copies the root's files, planned with `probe`: a create, or
  // (restore) a restore into the emptied root from a snapshot of it. Its id
  // and where it reads `relative` from.
  std::pair<std::string, fs::path> planned_copies(bool restore, const fs::path& relative,
                                                  const InventoryProbe& probe) {
    if (!restore) {
      auto planned = plan_create(*engine_, "game_1", "changed", probe);
      TVL_EXPECT_OK(planned);
      if (!planned) return {};
      return {planned->plan.id, game_ / relative};
    }
    const Snapshot snap = snapshot("stored");
    fs::remove_all(game_);
    fs::create_directories(game_);
    auto plan = plan_restore(*engine_, "game_1", snap.id, probe);
    TVL_EXPECT_OK(plan);
    if (!plan) return {};
    return {plan->id, snap.path / "files" / relative};
  }

  // `sha256sum` over every file below `root` (the engine's retention
  // directory left out), sorted by path: the tree as another program sees it.
  static std::string sha256_tree(const fs::path& root) {
    process::Command cmd("/bin/sh");
    cmd.arg("-c")
        .arg("find . -path ./.tvl-retained -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum")
        .current_dir(root);
    auto out = process::run(cmd);
    TVL_EXPECT_OK(out);
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << out->err;
    return out->out;
  }
};

}  // namespace tvl::snapshot::testing
