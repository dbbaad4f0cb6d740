#pragma once
// A data folder with a real manager.db, one registered game root and an
// engine over them, shared by the snapshot tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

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
